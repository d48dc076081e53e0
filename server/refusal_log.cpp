// The requests the server turned away, kept for the operator: refused OPENs, refused player requests and connections over the per-client cap.
#include "server/refusal_log.h"

// Stamps each refusal with the current time and passes it to add(), which keeps the latest ones in
// a queue under the mutex the readers also take. A capacity of 0 becomes 1, or the first add()
// would pop an empty deque.
RefusalRecord::RefusalRecord(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void RefusalRecord::refusedOpen(std::string protocol, std::string clientAddress, std::string path)
{
    // The time is taken before add() locks, so entries from two threads may be queued slightly out
    // of time order.
    add(Refusal{Refusal::Kind::Open, std::chrono::system_clock::now(), std::move(clientAddress), std::move(path),
                std::move(protocol)});
}

void RefusalRecord::closedAtCap(std::string protocol, std::string clientAddress)
{
    add(Refusal{Refusal::Kind::ConnectionCap, std::chrono::system_clock::now(), std::move(clientAddress), {},
                std::move(protocol)});
}

void RefusalRecord::refusedRequest(std::string protocol, std::string clientAddress, std::string request)
{
    add(Refusal{Refusal::Kind::Request, std::chrono::system_clock::now(), std::move(clientAddress),
                std::move(request), std::move(protocol)});
}

void RefusalRecord::add(Refusal refusal)
{
    std::lock_guard lock(mutex_);
    // With a capacity of 500, the 501st refusal drops the first, while recorded_ goes on to 501.
    if (entries_.size() == capacity_)
        entries_.pop_front();
    entries_.push_back(std::move(refusal));
    ++recorded_;
}

std::vector<Refusal> RefusalRecord::newestFirst() const
{
    std::lock_guard lock(mutex_);
    return std::vector<Refusal>(entries_.rbegin(), entries_.rend());
}

std::uint64_t RefusalRecord::recorded() const
{
    std::lock_guard lock(mutex_);
    return recorded_;
}
