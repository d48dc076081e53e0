// Event subscriptions of the device's services: the table, its bounds, and NOTIFYs sent from a worker of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "upnp/log_throttle.h"

class DebugLog;

// The headers of a SUBSCRIBE or UNSUBSCRIBE as they came (absent: nullopt).
struct EventRequest {
    std::optional<std::string> sid = std::nullopt;
    std::optional<std::string> callback = std::nullopt; // "<http://...>" one or more
    std::optional<std::string> nt = std::nullopt;
    std::optional<std::string> timeout = std::nullopt; // "Second-N" or "Second-infinite"
};

// The network a SUBSCRIBE came in on: callbacks outside it (other than the
// subscriber's own address) are not used, so a subscriber cannot have events
// sent to hosts of another network (mask 0: anywhere).
struct CallbackNetwork {
    std::uint32_t address = 0; // IPv4, host order
    std::uint32_t mask = 0;    // host order: 0xFFFFFF00 for a /24

    bool contains(std::uint32_t host) const { return (host & mask) == (address & mask); }
};

// How to answer one: 200 with `sid` and `timeout` (seconds) for a
// subscription made or renewed; 400, 412 or 503 with `reason` for the log.
struct EventAnswer {
    int status = 200;
    std::string sid;
    std::int64_t timeout = 0;
    std::string reason;
};

// A service is named by its event path ("/event/ContentDirectory").
//
// SUBSCRIBE without SID makes a subscription: NT must be "upnp:event" and
// CALLBACK must hold at least one "<http://IPv4[:port]/path>" (host names
// are never looked up; the first 4 such URLs inside `network`, or on the
// client's own address, are kept), else 412. The
// timeout granted is the one asked for, at most kMaxTimeout, which is also
// what "Second-infinite", no TIMEOUT or one that does not parse get. A
// client address holds at most kPerAddress live subscriptions and all hold
// kInAll; beyond either, 503. SUBSCRIBE with SID renews that subscription
// (412 when it is not a live one of this service); UNSUBSCRIBE ends it (412
// likewise, and when SID is missing). SID together with NT or CALLBACK is
// 400.
//
// Every event of a subscription goes in order, SEQ 0 first (all the
// service's variables as published so far), then one per publish(), with
// SEQ counting up (after 4294967295 comes 1). The first event waits until
// answered() says the SUBSCRIBE's answer is out, and firstEventDelay more:
// a control point that reads the answer on the same loop as it serves its
// callback (GUPnP's) would otherwise take the event before it knows its
// SID, and drop it. A worker thread sends them, up to kInFlight
// exchanges at once, each a connection of its own ("Connection: close"):
// connect within connectWait, the status line back within exchangeWait, or
// the next callback URL is tried. A status other than 2xx fails too. When
// every URL has failed, the subscription is dropped there and then, never
// tried again; so is one with kPendingPerSubscription events waiting when
// another comes. Nothing here waits on the network on the caller's thread.
//
// Any thread may call any member; the destructor stops the worker, dropping
// what it had still to send.
class EventPublisher {
public:
    static constexpr std::size_t kPerAddress = 32;
    static constexpr std::size_t kInAll = 1024;
    static constexpr std::size_t kPendingPerSubscription = 8;
    static constexpr std::size_t kInFlight = 64;
    static constexpr std::size_t kCallbacksKept = 4;
    static constexpr std::chrono::seconds kMaxTimeout{1800};

    struct Options {
        std::chrono::milliseconds connectWait{2000};
        std::chrono::milliseconds exchangeWait{5000};
        std::chrono::milliseconds firstEventDelay{100};
    };
    using Variables = std::vector<std::pair<std::string, std::string>>; // name, value (bytes)

    explicit EventPublisher(std::shared_ptr<DebugLog> log);
    EventPublisher(std::shared_ptr<DebugLog> log, Options options);
    ~EventPublisher();
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    [[nodiscard]] EventAnswer subscribe(const std::string& service, const std::string& client,
                                        const EventRequest& request, CallbackNetwork network = {});
    [[nodiscard]] EventAnswer unsubscribe(const std::string& service, const EventRequest& request);
    // The answer that made `sid` is out (or will never be): its first event may go.
    void answered(const std::string& sid);
    // Sets `changes` among the service's variables and sends them, in one
    // event, to every subscriber of the service. Called before any
    // subscription, it sets what the first events say.
    void publish(const std::string& service, const Variables& changes);

    std::size_t subscriptions() const; // live ones

    // A property set as NOTIFY carries it, the values escaped.
    static std::string PropertySet(const Variables& variables);

private:
    struct Callback {
        std::uint32_t address = 0; // IPv4, network order
        std::uint16_t port = 80;
        std::string host; // "a.b.c.d:port" for HOST
        std::string path; // with its query
    };
    struct Event {
        std::uint32_t seq = 0;
        std::shared_ptr<const std::string> body;
    };
    struct Subscription {
        std::string service;
        std::string client;
        std::vector<Callback> callbacks;
        std::chrono::steady_clock::time_point expires;
        std::uint32_t nextSeq = 0;
        std::deque<Event> pending;
        bool held = true;     // its answer is not out yet
        bool sending = false; // an exchange of its front event is under way
        bool queued = false;  // in ready_
    };
    struct Exchange;

    void run();
    void startReady(std::list<Exchange>& exchanges); // under mutex_
    void finish(const Exchange& exchange, bool delivered, const std::string& failure);
    void drop(std::unordered_map<std::string, Subscription>::iterator found, const std::string& why);
    void schedule(const std::string& sid, Subscription& subscription);
    void pruneExpired(std::chrono::steady_clock::time_point now);
    void note(const std::string& client, const std::string& line);
    void wake();

    std::shared_ptr<DebugLog> log_;
    Options options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Subscription> subscriptions_; // by SID
    std::unordered_map<std::string, std::size_t> perClient_;
    std::unordered_map<std::string, Variables> state_; // by service: every variable published
    std::deque<std::string> ready_;                    // SIDs with an event to start
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_; // first events, by when due
    LogThrottle throttle_; // taken alone, or inside mutex_
    bool stopping_ = false;
    int wakeFd_ = -1; // an eventfd the worker polls beside its exchanges
    std::thread worker_;
};
