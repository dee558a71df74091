#pragma once

// The trace lines written while it lives, those that start with `prefix` (all by default).
// Any thread may trace meanwhile.

#include "platform/Trace.h"
#include "platform/testing/TestHooks.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class TraceRecorder {
public:
    explicit TraceRecorder(std::string prefix = {})
        : m_prefix(std::move(prefix))
    {
        platform::testhooks::setTraceSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            if (line.starts_with(m_prefix))
                m_lines.emplace_back(line);
        });
    }
    ~TraceRecorder() { platform::testhooks::setTraceSink(nullptr); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    const std::string m_prefix;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
