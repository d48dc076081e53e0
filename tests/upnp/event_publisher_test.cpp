// The subscription table's rules and bounds, and NOTIFYs to real loopback listeners that answer, fail or stall.
#include "upnp/event_publisher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/recording.h"
#include "tests/support/test_platform.h"

namespace {

using namespace std::chrono_literals;
using test_platform::waitUntil;

// Drives an EventPublisher through subscribe, answered, publish and unsubscribe, and checks both
// the answers it returns and the NOTIFYs that reach loopback sockets. The table and limit tests
// never call answered(), so their made-up addresses are not contacted. The delivery tests start a
// NotifySink, subscribe with its URL, pass the returned SID to answered() to let the queued events
// go, and then wait for the sink's count. Delivery runs alongside the test, so its results are
// polled for with a deadline.
const std::string kService = "/event/ContentDirectory";

// A callback listener on 127.0.0.1: records each NOTIFY and answers it with
// `status`, or (status 0) reads it and never answers.
class NotifySink {
public:
    struct Notify {
        std::string sid;
        std::string seq;
        std::string path;
        std::string body;
    };

    // Binds to port 0 so that the kernel picks a free port, which getsockname then reads back for
    // url(). The socket is listening before the thread starts, so a NOTIFY sent right after
    // construction waits in the backlog instead of being refused.
    explicit NotifySink(int status = 200) : status_(status)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("notify sink");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Joins before closing anything: until run() has returned, the thread may still use fd_ and
    // append to held_.
    ~NotifySink()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        for (int held : held_)
            ::close(held);
    }

    std::string url(const std::string& path = "/cb") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, so a test can walk through it while the thread goes on
    // appending.
    std::vector<Notify> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Holds for `count` or more and gives up after 5 s; a test that needs an exact number checks
    // the size afterwards.
    bool waitForCount(std::size_t count) const
    {
        return waitUntil([&] { return received().size() >= count; }, 5s);
    }

private:
    // Serves one connection at a time: accept, read to the end of the body, record, answer.
    // Recording comes before answering, so a NOTIFY is already visible in received() when the
    // publisher gets its response.
    void run()
    {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_ even when nobody connects; a plain
            // accept would block and the destructor's join with it.
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string data;
            char buffer[4096];
            // npos means that the header block is not complete yet. Afterwards this is the body's
            // length and reading goes on to bodyAt + length: with 150 bytes of headers and
            // CONTENT-LENGTH: 20, the loop ends at 170 bytes.
            std::size_t length = std::string::npos;
            std::size_t bodyAt = 0;
            while (length == std::string::npos || data.size() < bodyAt + length) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                data.append(buffer, static_cast<std::size_t>(n));
                // Searches everything read so far, not just the last piece, because the blank line
                // can be split between two recv calls.
                if (length == std::string::npos && (bodyAt = data.find("\r\n\r\n")) != std::string::npos) {
                    bodyAt += 4;
                    std::smatch match;
                    const std::string head = data.substr(0, bodyAt);
                    length = std::regex_search(head, match, std::regex("CONTENT-LENGTH: (\\d+)"))
                        ? std::stoul(match[1])
                        : 0;
                }
            }
            Notify notify;
            std::smatch match;
            if (std::regex_search(data, match, std::regex("^NOTIFY (\\S+) HTTP/1.1\r\n")))
                notify.path = match[1];
            if (std::regex_search(data, match, std::regex("\r\nSID: (\\S+)\r\n")))
                notify.sid = match[1];
            if (std::regex_search(data, match, std::regex("\r\nSEQ: (\\d+)\r\n")))
                notify.seq = match[1];
            // When the peer closes before the blank line, bodyAt is npos and thus beyond
            // data.size(); the body is then left empty, where substr would throw.
            notify.body = bodyAt <= data.size() ? data.substr(bodyAt) : "";
            {
                std::lock_guard lock(mutex_);
                received_.push_back(notify);
            }
            // The connection stays open in held_, so that the publisher meets silence and has to
            // run into its own time limit; a close would tell it at once.
            if (status_ == 0) {
                held_.push_back(connection);
                continue;
            }
            const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a publisher that has already hung up into an error
            // return; without it SIGPIPE would end the test process.
            [[maybe_unused]] const ssize_t sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    int status_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Notify> received_;
    // Used by the listener thread alone until the destructor has joined it, which is why the mutex
    // does not cover it.
    std::vector<int> held_;
};

// A loopback port nothing listens on.
std::string deadUrl()
{
    // The port is bound only to learn a free number and never listens, so a connection to it after
    // the close is refused at once and no timeout is needed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/gone";
}

// Without a SID the request asks for a new subscription. The callback is passed with its angle
// brackets, several URLs being written one after the other.
EventRequest fresh(const std::string& callback)
{
    EventRequest request;
    request.callback = callback;
    request.nt = "upnp:event";
    return request;
}

// A SID alone means renewal to subscribe() and the end of the subscription to unsubscribe(); a
// callback added to it turns either answer into 400.
EventRequest withSid(const std::string& sid)
{
    EventRequest request;
    request.sid = sid;
    return request;
}

// Short enough that a sink which never answers is given up after about half a second, well inside
// the 3 s in which the failure test expects the drop.
EventPublisher::Options quick()
{
    return {.connectWait = 300ms, .exchangeWait = 500ms};
}

TEST(EventPublisher, RequestsAreAnsweredAsTheHeadersSay)
{
    auto log = std::make_shared<RecordingLog>();
    EventPublisher publisher(log);
    // Made before the table because its rows copy this SID into their requests.
    const std::string sid = publisher.subscribe(kService, "10.0.0.1", fresh("<http://10.0.0.1:9/cb>")).sid;
    ASSERT_FALSE(sid.empty());
    const std::string url = "<http://10.0.0.1/cb>";
    const std::string event = "upnp:event";
    struct Case {
        const char* name;
        bool subscribe;
        EventRequest request;
        int status;
        std::int64_t timeout; // when 200
    };
    // The rows share one publisher and their order matters: the SID is renewed, then ended, and
    // only after that do the same requests get 412. Lifetimes are capped at 1800 s, so Second-300
    // stays 300 while second-99999 becomes 1800; a missing, infinite or unreadable TIMEOUT gets
    // 1800 as well.
    const Case cases[] = {
        {"new, no TIMEOUT", true, {.callback = "<http://10.0.0.1:9/cb>", .nt = event}, 200, 1800},
        {"new, Second-300", true, {.callback = url, .nt = event, .timeout = "Second-300"}, 200, 300},
        {"new, Second-infinite", true, {.callback = url, .nt = event, .timeout = "Second-infinite"}, 200, 1800},
        {"new, over the most", true, {.callback = url, .nt = event, .timeout = "second-99999"}, 200, 1800},
        {"new, garbage TIMEOUT", true, {.callback = url, .nt = event, .timeout = "soon"}, 200, 1800},
        {"new, a host name, then a usable URL", true,
         {.callback = "<http://player.local/cb><http://10.0.0.1:80/cb>", .nt = event}, 200, 1800},
        {"new, no NT", true, {.callback = url}, 412, 0},
        {"new, another NT", true, {.callback = url, .nt = "upnp:other"}, 412, 0},
        {"new, no CALLBACK", true, {.nt = event}, 412, 0},
        {"new, CALLBACK without brackets", true, {.callback = "http://10.0.0.1/cb", .nt = event}, 412, 0},
        {"new, a host name only", true, {.callback = "<http://player.local/cb>", .nt = event}, 412, 0},
        {"new, https", true, {.callback = "<https://10.0.0.1/cb>", .nt = event}, 412, 0},
        {"new, port 0", true, {.callback = "<http://10.0.0.1:0/cb>", .nt = event}, 412, 0},
        {"new, space in the path", true, {.callback = "<http://10.0.0.1/a b>", .nt = event}, 412, 0},
        {"renewal", true, {.sid = sid}, 200, 1800},
        {"renewal, Second-60", true, {.sid = sid, .timeout = "Second-60"}, 200, 60},
        {"renewal with NT", true, {.sid = sid, .nt = event}, 400, 0},
        {"renewal with CALLBACK", true, {.sid = sid, .callback = url}, 400, 0},
        {"renewal of an unknown SID", true, {.sid = "uuid:00000000-0000-4000-8000-000000000000"}, 412, 0},
        {"UNSUBSCRIBE without SID", false, {}, 412, 0},
        {"UNSUBSCRIBE with CALLBACK", false, {.sid = sid, .callback = url}, 400, 0},
        {"UNSUBSCRIBE of an unknown SID", false, {.sid = "uuid:nope"}, 412, 0},
        {"UNSUBSCRIBE", false, {.sid = sid}, 200, 0},
        {"UNSUBSCRIBE again", false, {.sid = sid}, 412, 0},
        {"renewal once ended", true, {.sid = sid}, 412, 0},
    };
    // The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    // Renewals are matched too, since their answers also carry a SID.
    const std::regex uuid("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EventAnswer answer = c.subscribe ? publisher.subscribe(kService, "10.0.0.1", c.request)
                                               : publisher.unsubscribe(kService, c.request);
        EXPECT_EQ(answer.status, c.status) << answer.reason;
        if (c.subscribe && c.status == 200) {
            EXPECT_EQ(answer.timeout, c.timeout);
            EXPECT_TRUE(std::regex_match(answer.sid, uuid)) << answer.sid;
        }
    }
    // A SID is one service's: another's event path does not know it.
    const std::string other = publisher.subscribe(kService, "10.0.0.1", fresh("<http://10.0.0.1/>")).sid;
    EXPECT_EQ(publisher.subscribe("/event/ConnectionManager", "10.0.0.1", withSid(other)).status, 412);
    EXPECT_EQ(publisher.unsubscribe("/event/ConnectionManager", withSid(other)).status, 412);
}

TEST(EventPublisher, CallbacksOutsideTheSubscribersNetworkAreNotUsed)
{
    auto log = std::make_shared<RecordingLog>();
    EventPublisher publisher(log);
    const CallbackNetwork lan{.address = 0xC0A80100, .mask = 0xFFFFFF00}; // 192.168.1.0/24
    struct Case {
        const char* callback;
        int status;
    };
    const Case cases[] = {
        {"<http://192.168.1.20:49152/cb>", 200},
        {"<http://10.0.0.1/cb>", 412},
        {"<http://192.168.2.20/cb>", 412},
        {"<http://127.0.0.1/cb>", 412},
        {"<http://10.0.0.1/cb><http://192.168.1.255/cb>", 200}, // the one inside is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        const EventAnswer answer = publisher.subscribe(kService, "192.168.1.20", fresh(c.callback), lan);
        EXPECT_EQ(answer.status, c.status) << answer.reason;
        // A 412 has other causes too, such as a missing NT, so the reason is what shows that the
        // network rule refused the URL.
        if (c.status == 412) {
            EXPECT_EQ(answer.reason, "no callback URL on the network it came from");
        }
    }
    // The subscriber's own address is always its own, whatever the network's mask.
    const CallbackNetwork host{.address = 0xC0A80114, .mask = 0xFFFFFFFF};
    EXPECT_EQ(publisher.subscribe(kService, "10.8.0.5", fresh("<http://10.8.0.5:1234/cb>"), host).status, 200);
    EXPECT_EQ(publisher.subscribe(kService, "10.8.0.5", fresh("<http://10.8.0.6/cb>"), host).status, 412);
}

TEST(EventPublisher, SubscriptionsAreBoundedPerAddressAndInAll)
{
    auto log = std::make_shared<RecordingLog>();
    EventPublisher publisher(log);
    std::vector<std::string> first;
    // Identical requests are not merged: each one makes a subscription of its own, so one address
    // with one URL can reach the limit.
    for (std::size_t i = 0; i < EventPublisher::kPerAddress; ++i)
        first.push_back(publisher.subscribe(kService, "10.0.0.1", fresh("<http://10.0.0.1/>")).sid);
    const EventAnswer over = publisher.subscribe(kService, "10.0.0.1", fresh("<http://10.0.0.1/>"));
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.reason, "32 subscriptions from this address already");
    EXPECT_TRUE(log->waitFor(
        "UPnP 10.0.0.1 SUBSCRIBE /event/ContentDirectory: 503, 32 subscriptions from this address already"));
    // Renewing is not subscribing again, and an ended subscription frees its place.
    EXPECT_EQ(publisher.subscribe(kService, "10.0.0.1", withSid(first[0])).status, 200);
    EXPECT_EQ(publisher.unsubscribe(kService, withSid(first[0])).status, 200);
    EXPECT_EQ(publisher.subscribe(kService, "10.0.0.1", fresh("<http://10.0.0.1/>")).status, 200);

    for (int address = 2; publisher.subscriptions() < EventPublisher::kInAll; ++address) {
        const std::string client = "10.0.0." + std::to_string(address);
        for (std::size_t i = 0; i < EventPublisher::kPerAddress && publisher.subscriptions() < EventPublisher::kInAll;
             ++i)
            ASSERT_EQ(publisher.subscribe(kService, client, fresh("<http://" + client + "/>")).status, 200);
    }
    // An address not used before, so that the limit per address cannot be what refuses it.
    const EventAnswer full = publisher.subscribe(kService, "10.0.1.1", fresh("<http://10.0.1.1/>"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.reason, "1024 subscriptions in all already");
    EXPECT_EQ(publisher.subscriptions(), EventPublisher::kInAll);
}

TEST(EventPublisher, ExpiredSubscriptionsAreGoneAndFreeTheirPlaces)
{
    EventPublisher publisher(std::make_shared<RecordingLog>());
    EventRequest request = fresh("<http://10.0.0.1/>");
    request.timeout = "Second-1";
    std::string sid;
    for (std::size_t i = 0; i < EventPublisher::kPerAddress; ++i)
        sid = publisher.subscribe(kService, "10.0.0.1", request).sid;
    // No request is made while waiting, so the count must fall by the passing of time alone,
    // without a later SUBSCRIBE to clear the expired ones out.
    ASSERT_TRUE(waitUntil([&] { return publisher.subscriptions() == 0; }, 3s));
    EXPECT_EQ(publisher.subscribe(kService, "10.0.0.1", withSid(sid)).status, 412);
    EXPECT_EQ(publisher.subscribe(kService, "10.0.0.1", request).status, 200);
}

TEST(EventPublisher, EventsGoInOrderOnceTheAnswerIsOut)
{
    NotifySink sink;
    EventPublisher publisher(std::make_shared<RecordingLog>());
    // Nobody is subscribed yet, but the values are kept and make up the first event of the next
    // subscription.
    publisher.publish(kService, {{"SystemUpdateID", "7"}, {"ContainerUpdateIDs", ""}});
    const std::string sid = publisher.subscribe(kService, "127.0.0.1", fresh("<" + sink.url("/cb?x=1") + ">")).sid;
    // Falls between subscribe() and answered(), so it queues behind the first event. That one must
    // still say 7 when it goes out, although the current value is now 8.
    publisher.publish(kService, {{"SystemUpdateID", "8"}, {"ContainerUpdateIDs", "0,8"}});
    publisher.publish("/event/ConnectionManager", {{"CurrentConnectionIDs", "0"}}); // not this subscription's
    // That nothing comes can only be shown by giving it time; 100 ms is ample for a NOTIFY over
    // loopback.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sink.received().empty()) << "sent before the SUBSCRIBE was answered";

    // Releases what has queued up: the first event with SystemUpdateID 7 as SEQ 0, then the one
    // with 8 as SEQ 1.
    publisher.answered(sid);
    ASSERT_TRUE(sink.waitForCount(2));
    // Sent without another answered(), which is needed once per subscription. The characters
    // special to XML must arrive escaped, as the last body check shows.
    publisher.publish(kService, {{"SystemUpdateID", "9"}, {"ContainerUpdateIDs", "a&b<c>,9"}});
    ASSERT_TRUE(sink.waitForCount(3));
    const std::vector<NotifySink::Notify> got = sink.received();
    ASSERT_EQ(got.size(), 3u);
    const char* const seqs[] = {"0", "1", "2"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sid, sid);
        EXPECT_EQ(got[i].seq, seqs[i]);
        EXPECT_EQ(got[i].path, "/cb?x=1");
    }
    // The first event holds every variable as it was when it was made.
    EXPECT_NE(got[0].body.find("<e:property><SystemUpdateID>7</SystemUpdateID></e:property>"
                               "<e:property><ContainerUpdateIDs></ContainerUpdateIDs></e:property>"),
              std::string::npos)
        << got[0].body;
    EXPECT_NE(got[1].body.find("<ContainerUpdateIDs>0,8</ContainerUpdateIDs>"), std::string::npos);
    EXPECT_NE(got[2].body.find("<ContainerUpdateIDs>a&amp;b&lt;c&gt;,9</ContainerUpdateIDs>"), std::string::npos);
    EXPECT_EQ(publisher.subscriptions(), 1u);

    // A new subscription's first event carries what was published since.
    NotifySink later;
    const std::string next = publisher.subscribe(kService, "127.0.0.1", fresh("<" + later.url() + ">")).sid;
    publisher.answered(next);
    ASSERT_TRUE(later.waitForCount(1));
    EXPECT_NE(later.received()[0].body.find("<SystemUpdateID>9</SystemUpdateID>"), std::string::npos);
}

TEST(EventPublisher, AFailingCallbackCostsOnlyItsOwnSubscriptionAtItsFirstFailure)
{
    struct Case {
        const char* name;
        int status; // of the sink; -1: nothing listens
    };
    const Case cases[] = {
        {"connection refused", -1}, {"answered 412", 412}, {"answered 500", 500}, {"never answers", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the refused case this sink still exists but its URL is not given out, so its count
        // stays at zero and the last check holds for that row too.
        NotifySink bad(c.status < 0 ? 200 : c.status);
        NotifySink good;
        auto log = std::make_shared<RecordingLog>();
        EventPublisher publisher(log, quick());
        // The two subscribers come from different addresses so that the log line can be tied to
        // the failing one, although both callbacks point to 127.0.0.1.
        const std::string badSid
            = publisher.subscribe(kService, "127.0.0.2", fresh("<" + (c.status < 0 ? deadUrl() : bad.url()) + ">")).sid;
        const std::string goodSid = publisher.subscribe(kService, "127.0.0.3", fresh("<" + good.url() + ">")).sid;
        publisher.answered(badSid);
        publisher.answered(goodSid);
        // Nothing has been published in this test, so the count is reached only because a first
        // event goes out even without variables.
        ASSERT_TRUE(good.waitForCount(1));
        // The row that never answers takes longest, as the exchange has to run out its 500 ms
        // first.
        ASSERT_TRUE(waitUntil([&] { return publisher.subscriptions() == 1; }, 3s));
        EXPECT_EQ(publisher.subscribe(kService, "127.0.0.2", withSid(badSid)).status, 412);
        const std::vector<std::string> lines = log->lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("UPnP 127.0.0.2 subscription " + badSid
                                    + " to /event/ContentDirectory dropped: http://127.0.0.1:");
        }));
        // Dropped, it is never tried again; the good one goes on.
        publisher.publish(kService, {{"SystemUpdateID", "2"}});
        // Waiting for the good sink gives the publisher time to have handled the new event before
        // the bad sink's count is read.
        ASSERT_TRUE(good.waitForCount(2));
        EXPECT_LE(bad.received().size(), 1u);
    }
}

TEST(EventPublisher, TheNextCallbackUrlIsTriedWhenOneFails)
{
    NotifySink good;
    EventPublisher publisher(std::make_shared<RecordingLog>(), quick());
    // Both URLs belong to one subscription. The first is refused, and the event then goes to the
    // second instead of the subscription being dropped, as it is when its only URL fails.
    const std::string sid
        = publisher.subscribe(kService, "127.0.0.1", fresh("<" + deadUrl() + "><" + good.url("/second") + ">")).sid;
    publisher.answered(sid);
    ASSERT_TRUE(good.waitForCount(1));
    EXPECT_EQ(good.received()[0].path, "/second");
    EXPECT_EQ(publisher.subscriptions(), 1u);
}

TEST(EventPublisher, ASubscriberTooSlowForItsEventsIsDropped)
{
    NotifySink stalled(0);
    // The exchange waits long enough for more events than a subscription may have waiting.
    EventPublisher publisher(std::make_shared<RecordingLog>(), {.connectWait = 5000ms, .exchangeWait = 5000ms});
    const std::string sid = publisher.subscribe(kService, "127.0.0.1", fresh("<" + stalled.url() + ">")).sid;
    publisher.answered(sid);
    // The sink has read the first event but will not answer it, so that event still takes one of
    // the waiting places.
    ASSERT_TRUE(stalled.waitForCount(1));
    // Starts at 1 because of that place: one event under way and kPendingPerSubscription - 1
    // published here fill the queue exactly, and the subscription survives.
    for (std::size_t i = 1; i < EventPublisher::kPendingPerSubscription; ++i)
        publisher.publish(kService, {{"SystemUpdateID", std::to_string(i)}});
    EXPECT_EQ(publisher.subscriptions(), 1u);
    publisher.publish(kService, {{"SystemUpdateID", "last"}});
    // Read without waiting: publish() itself drops the subscription when the queue overflows, long
    // before the 5 s exchange could time out.
    EXPECT_EQ(publisher.subscriptions(), 0u);
}

} // namespace
