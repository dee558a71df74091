/*
 * Delivers named notifications within the process: blocks are registered under a name and an
 * optional object, and a post calls the matching ones synchronously on the posting thread, in
 * registration order. The mutex guards the entry list and the token counter, not the calls.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Allocated and never deleted, so code that runs during static destruction can still use it.
    static NotificationCenter& center = *new NotificationCenter;
    return center;
}

ObserverToken NotificationCenter::addObserverForName(std::string name, const Object* object,
                                                     std::function<void(const Notification&)> block)
{
    std::lock_guard lock(m_mutex);
    ObserverToken token = m_nextToken++;
    m_entries.push_back({ token, std::move(name), object,
                          std::make_shared<std::function<void(const Notification&)>>(std::move(block)) });
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [token](const Entry& entry) { return entry.token == token; });
}

void NotificationCenter::postNotification(std::string_view name, const Object* object)
{
    // Handlers run outside the lock, so they may post, register or remove.
    std::vector<std::shared_ptr<std::function<void(const Notification&)>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        // The copied pointers keep the blocks alive, so one removed after this point still runs
        // for this post. An entry with a null object matches any sender.
        for (const Entry& entry : m_entries) {
            if (entry.name == name && (entry.object == nullptr || entry.object == object))
                handlers.push_back(entry.block);
        }
    }
    Notification notification { std::string(name), object };
    for (auto& handler : handlers)
        (*handler)(notification);
}

} // namespace platform
