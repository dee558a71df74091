#pragma once

namespace platform {

// The root of everything that can be a sender, an outlet or the object of a notification.
class Object {
public:
    virtual ~Object() = default;
};

} // namespace platform
