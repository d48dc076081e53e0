// How many connections one client address may hold at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// Counts open connections per peer address. acquire() fails once an address
// holds `limit` (the limit of the moment, so a changed setting applies to the
// next connection); each successful acquire() is paired with one release().
// Any thread may call either.
class ClientCap {
public:
    bool acquire(const std::string& address, std::size_t limit)
    {
        std::lock_guard lock(mutex_);
        std::size_t& held = held_[address];
        if (held >= std::max<std::size_t>(limit, 1))
            return false;
        ++held;
        return true;
    }

    void release(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(address);
        if (found != held_.end() && --found->second == 0)
            held_.erase(found);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> held_;
};
