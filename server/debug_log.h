// The operator's debug log as the server core sees it: an append-only list of lines.
#pragma once

#include <span>
#include <string>
#include <utility>

// Lines are 8-bit text (bytes kept as they are), with no level and no time stamp.
// append() may be called from any thread; the lines of one thread keep their order.
class DebugLog {
public:
    virtual ~DebugLog() = default;
    virtual void append(std::string line) = 0;
    // Several lines in order, as appending each would give them (it may take
    // them from `lines`). A log that takes a lock per call takes it once.
    virtual void appendLines(std::span<std::string> lines)
    {
        for (std::string& line : lines)
            append(std::move(line));
    }
};
