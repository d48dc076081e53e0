// The once-a-second-per-address rule of the players' side's log lines.
#include "upnp/log_throttle.h"

#include <chrono>

// Allows a client one log line per whole second of the steady clock, which wall clock changes do
// not affect. The mutex covers pruning, lookup and update together, so two threads cannot both win
// the same second.
bool LogThrottle::due(const std::string& client)
{
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    std::lock_guard lock(mutex_);
    if (lastLogged_.size() >= kPruneAt)
        std::erase_if(lastLogged_, [&](const auto& entry) { return entry.second < second; });
    auto [entry, added] = lastLogged_.try_emplace(client, second);
    if (!added && entry->second == second)
        return false;
    entry->second = second;
    return true;
}
