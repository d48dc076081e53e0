// The requests the server turned away, kept for the operator: refused OPENs, refused player requests and connections over the per-client cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// What the server reports. Both calls may come from any thread (connection
// threads, the listener) and must not block for long: an implementation only
// records. Addresses are dotted IPv4 text; paths are bytes as the client sent
// them; `protocol` names the port or protocol it came in on ("port 1400",
// "HTTP").
class RefusalLog {
public:
    virtual ~RefusalLog() = default;
    // An "OPEN" answered "-1 UNABLE TO OPEN".
    virtual void refusedOpen(std::string protocol, std::string clientAddress, std::string path) = 0;
    // A connection closed (or told to come back) straight after accept
    // because its address already holds as many connections as it may.
    virtual void closedAtCap(std::string protocol, std::string clientAddress) = 0;
    // A player's request answered with an error status: `request` is what the
    // log line says of it ("GET /media/k/a.avi: 404").
    virtual void refusedRequest(std::string protocol, std::string clientAddress, std::string request) = 0;
};

struct Refusal {
    enum class Kind { Open, ConnectionCap, Request };

    Kind kind = Kind::Open;
    std::chrono::system_clock::time_point time;
    std::string clientAddress;
    std::string path;     // the path asked for (Open), the request and its status (Request); empty for ConnectionCap
    std::string protocol; // "port 1400", "HTTP": where the request came in
};

// The log the window shows: the latest `capacity` refusals (500 by default),
// newest first. Thread-safe; readers copy out what they show.
class RefusalRecord : public RefusalLog {
public:
    static constexpr std::size_t kDefaultCapacity = 500;

    explicit RefusalRecord(std::size_t capacity = kDefaultCapacity);

    void refusedOpen(std::string protocol, std::string clientAddress, std::string path) override;
    void closedAtCap(std::string protocol, std::string clientAddress) override;
    void refusedRequest(std::string protocol, std::string clientAddress, std::string request) override;

    // Newest first.
    std::vector<Refusal> newestFirst() const;
    // Counts every refusal ever recorded, so a reader can tell whether there is
    // anything new since it last looked.
    std::uint64_t recorded() const;

private:
    void add(Refusal refusal);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Refusal> entries_; // oldest first
    std::uint64_t recorded_ = 0;
};
