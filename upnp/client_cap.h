// How many connections one client address may hold at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// Counts open connections per peer address. acquire() fails once an address
// holds `limit`; each successful acquire() is paired with one release().
// Any thread may call either.
class ClientCap {
public:
    static constexpr std::size_t kPerAddress = 32;

    explicit ClientCap(std::size_t limit = kPerAddress) : limit_(limit) {}

    bool acquire(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        std::size_t& held = held_[address];
        if (held >= limit_)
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
    std::size_t limit_;
};
