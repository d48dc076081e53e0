// At most one log line a second about each client address, as every refusal of the players' side is logged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Any thread may ask. The table forgets addresses whose last line is older
// than a second once it holds kPruneAt of them, so its size stays bounded by
// one second's clients.
class LogThrottle {
public:
    static constexpr std::size_t kPruneAt = 1024;

    // Whether a line about `client` may go now; if so, it counts as gone.
    bool due(const std::string& client);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> lastLogged_; // client -> second of its last line
};
