// The operator's debug log as the server core sees it: an append-only list of lines.
#pragma once

#include <string>

// Lines are 8-bit text (bytes kept as they are), with no level and no time stamp.
// append() may be called from any thread; the lines of one thread keep their order.
class DebugLog {
public:
    virtual ~DebugLog() = default;
    virtual void append(std::string line) = 0;
};
