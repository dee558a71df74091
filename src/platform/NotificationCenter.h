#pragma once

#include "platform/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    const Object* object = nullptr;
};

// Identifies one registration.
using ObserverToken = std::uint64_t;

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    // Registers a handler for notifications of that name from that object. With no queue the
    // handler runs at once on the thread that posts. Any thread.
    ObserverToken addObserverForName(std::string name, const Object* object,
                                     std::function<void(const Notification&)> block);
    void removeObserver(ObserverToken token);
    // Runs the matching handlers on the calling thread, in the order of registration. A
    // handler may register or remove observers. Any thread.
    void postNotification(std::string_view name, const Object* object);

private:
    struct Entry {
        ObserverToken token;
        std::string name;
        const Object* object;
        std::shared_ptr<std::function<void(const Notification&)>> block;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    ObserverToken m_nextToken = 1;
};

} // namespace platform
