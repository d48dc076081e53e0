// The subscription table and the NOTIFY worker: non-blocking exchanges under one poll, each bounded in time.
#include "upnp/event_publisher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/debug_log.h"
#include "upnp/didl_lite.h"
#include "upnp/http_request.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reply's status line is in its first bytes; no more of it is read.
constexpr std::size_t kReplyRead = 1024;

// `prefix` has to be given in lower case, since only the bytes of `text` are lowered before they
// are compared.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// "Second-300" grants 300 and "Second-9999" is cut to 1800. "Second-0" is raised to 1, so a
// subscription made or renewed never starts out expired.
std::int64_t grantedTimeout(const std::optional<std::string>& asked)
{
    const std::int64_t most = EventPublisher::kMaxTimeout.count();
    if (!asked)
        return most;
    const std::string_view text = TrimSpaces(*asked);
    if (!startsWithNoCase(text, "second-"))
        return most;
    const std::string_view number = text.substr(7);
    // Ten digits at most keep std::stoll far from overflow, so it cannot throw here. A longer
    // number gets the maximum like other text that does not parse.
    if (number.empty() || number.size() > 10
        || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return most; // "infinite" among them
    return std::clamp<std::int64_t>(std::stoll(std::string(number)), 1, most);
}

// Sixteen random bytes, drawn as four 32-bit words, are printed as a UUID after "uuid:".
std::string newSid()
{
    std::random_device random;
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = random();
        std::memcpy(bytes + i, &word, 4);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // The top two bits become 10, the variant that goes with the version above: 0xFF turns into
    // 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // Exactly what is needed: 5 for "uuid:", 36 for the UUID and 1 for the terminating null.
    char text[42];
    std::snprintf(text, sizeof text, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

} // namespace

// One NOTIFY on its way: its callback URLs tried in turn.
struct EventPublisher::Exchange {
    // A URL goes through Connecting, Sending and Reading in that order. A failure goes back to the
    // start with the next URL, and Done is final: run() then hands the exchange to finish() and
    // erases it.
    enum class Stage { Connecting, Sending, Reading, Done };

    // The SID, callbacks and event are copies taken under the publisher's mutex_, so the worker
    // can go on with the exchange without the lock, even after the subscription itself has been
    // erased.
    std::string sid;
    std::vector<Callback> callbacks;
    std::size_t next = 0; // the URL being tried
    Event event;
    int fd = -1;
    Stage stage = Stage::Connecting;
    std::string request;
    std::size_t sent = 0;
    std::string reply;
    Clock::time_point connectBy;
    Clock::time_point doneBy;
    bool delivered = false;
    std::string failure; // what the last URL tried did

    std::string url() const
    {
        // `next` equals the number of callbacks once the last one has failed, so the index is held
        // to the last. There has to be at least one callback, which subscribe() sees to.
        const Callback& callback = callbacks[std::min(next, callbacks.size() - 1)];
        return "http://" + callback.host + callback.path;
    }

    // Setting fd to -1 makes a second call do nothing, so the descriptor is not closed twice.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The URL failed: the next one is tried, or the exchange is over.
    void fail(std::string why, const Options& options)
    {
        close();
        // The text is built before `next` moves on, so it names the URL that failed. Each failure
        // overwrites the one before, and the last is what drop() logs.
        failure = url() + ": " + std::move(why);
        ++next;
        // begin() may fail at once and come back here. The recursion ends because `next` grows
        // each time, and subscribe() keeps at most kCallbacksKept URLs.
        if (next < callbacks.size())
            begin(options);
        else
            stage = Stage::Done;
    }

    // Starts on callbacks[next] from scratch. The request is built again for each URL because the
    // path and HOST differ, while SID, SEQ and body stay the same.
    void begin(const Options& options)
    {
        const Callback& callback = callbacks[next];
        request = "NOTIFY " + callback.path + " HTTP/1.1\r\nHOST: " + callback.host
            + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " + std::to_string(event.body->size())
            + "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + sid + "\r\nSEQ: " + std::to_string(event.seq)
            + "\r\nConnection: close\r\n\r\n" + *event.body;
        sent = 0;
        reply.clear();
        const Clock::time_point now = Clock::now();
        // Both limits count from here and start again with each URL. With the default 5000 ms for
        // an exchange, four silent URLs can keep one event under way for about 20 seconds.
        connectBy = now + options.connectWait;
        doneBy = now + options.exchangeWait;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail("socket: " + errorText(errno), options);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = callback.address;
        to.sin_port = htons(callback.port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            stage = Stage::Sending;
        } else if (errno == EINPROGRESS) {
            // The usual outcome on a non-blocking socket: the poll reports it writable when the
            // connection is made or has failed, and step() finds out which.
            stage = Stage::Connecting;
        } else {
            fail("connect: " + errorText(errno), options);
        }
    }

    short events() const { return stage == Stage::Reading ? POLLIN : POLLOUT; }

    // Moves the exchange on as far as it can go without blocking. Called when the poll reports
    // something for its descriptor; errors and hang-ups have no branch of their own but show up in
    // the calls below.
    void step(const Options& options)
    {
        if (stage == Stage::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            // Writable does not mean connected: SO_ERROR holds the result of the connect, with 0
            // for success. On success the code goes straight on to send in the same call.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            if (error != 0)
                return fail("connect: " + errorText(error), options);
            stage = Stage::Sending;
        }
        if (stage == Stage::Sending) {
            // The socket may take only part of the request, so `sent` remembers where to go on at
            // the next step. MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE
            // error, where SIGPIPE would by default end the process.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return fail("send: " + errorText(errno), options);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            if (sent == request.size())
                stage = Stage::Reading;
            return;
        }
        if (stage == Stage::Reading) {
            char buffer[kReplyRead];
            // Asking only for the room left keeps `reply` within kReplyRead. The room is never 0,
            // as a full reply is judged below in the same step.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer - reply.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n < 0)
                return fail("receive: " + errorText(errno), options);
            reply.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = reply.find("\r\n");
            // Waits for more only while the line is unfinished, the peer has not closed (n is 0
            // then) and there is room left. Otherwise what has come is judged as it stands.
            if (end == std::string::npos && n > 0 && reply.size() < kReplyRead)
                return;
            const std::string line = reply.substr(0, std::min(end, reply.size()));
            // In "HTTP/1.1 200" the space is at index 8 and the first digit of the status at 9,
            // and the whole is the 12 bytes asked for. The rest of the reply is not read.
            if (line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' && line[9] == '2') {
                close();
                delivered = true;
                stage = Stage::Done;
                return;
            }
            fail(line.empty() ? "closed without an answer" : "answered \"" + line.substr(0, 60) + "\"", options);
        }
    }

    // Checks the connect limit first, so a URL that never connects is reported as such. The
    // overall limit runs from begin() and so includes the time spent connecting.
    void expireIfDue(Clock::time_point now, const Options& options)
    {
        if (stage == Stage::Connecting && now >= connectBy)
            fail("no connection within " + std::to_string(options.connectWait.count()) + " ms", options);
        else if (stage != Stage::Done && now >= doneBy)
            fail("no answer within " + std::to_string(options.exchangeWait.count()) + " ms", options);
    }
};

EventPublisher::EventPublisher(std::shared_ptr<DebugLog> log) : EventPublisher(std::move(log), Options{}) {}

EventPublisher::EventPublisher(std::shared_ptr<DebugLog> log, Options options)
    : log_(std::move(log)), options_(options), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wakeFd_ < 0)
        throw std::runtime_error("eventfd for the event worker: " + errorText(errno));
    // Started last, when the descriptor is known to be good and every member is built, because
    // run() uses them at once.
    worker_ = std::thread([this] { run(); });
}

EventPublisher::~EventPublisher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    // The worker polls wakeFd_, so it must have ended before the descriptor is closed.
    worker_.join();
    ::close(wakeFd_);
}

// Makes the worker's poll return. The eventfd counts the writes and stays readable until it is
// read, so a wake that comes before the poll is not lost, and several before one read count as
// one.
void EventPublisher::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::string EventPublisher::PropertySet(const Variables& variables)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    // Only the values are escaped. The names become element names as they are, so they must be
    // valid ones. No variables at all give an empty property set.
    for (const auto& [name, value] : variables)
        xml += "<e:property><" + name + ">" + XmlText(value) + "</" + name + "></e:property>";
    xml += "</e:propertyset>\n";
    return xml;
}

namespace {

// The callback URLs of CALLBACK that can be used as they are: "http://", a
// dotted IPv4 host inside `network` or the subscriber's own, an optional
// port, a path of printable bytes. `outside` counts those left out for their
// host alone.
template <typename Callback>
std::vector<Callback> parseCallbacks(std::string_view header, std::size_t most, CallbackNetwork network,
                                     const std::string& subscriber, std::size_t& outside)
{
    in_addr own{};
    // When the client's address is not a dotted IPv4 one, there is no own address to match and
    // only `network` decides.
    const bool ownKnown = ::inet_pton(AF_INET, subscriber.c_str(), &own) == 1;
    std::vector<Callback> kept;
    outside = 0;
    // Only URLs that were kept count towards `most`; those skipped do not use up a place.
    while (kept.size() < most) {
        const std::size_t open = header.find('<');
        const std::size_t close = header.find('>', open == std::string_view::npos ? 0 : open);
        if (open == std::string_view::npos || close == std::string_view::npos)
            break;
        std::string_view url = header.substr(open + 1, close - open - 1);
        // Cut off before any check, so each `continue` below goes on with the next URL and the
        // loop comes to an end.
        header.remove_prefix(close + 1);
        if (!startsWithNoCase(url, "http://"))
            continue;
        url.remove_prefix(7);
        const std::size_t slash = url.find('/');
        const std::string_view authority = url.substr(0, slash);
        const std::string path(slash == std::string_view::npos ? "/" : url.substr(slash));
        // The path goes into the request line as it is, where a space or a line break would end it
        // early. Bytes from 0x80 up are let through.
        if (std::any_of(path.begin(), path.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
            continue;
        const std::size_t colon = authority.find(':');
        const std::string host(authority.substr(0, colon));
        long port = 80;
        if (colon != std::string_view::npos) {
            const std::string_view digits = authority.substr(colon + 1);
            // Five digits at most keep std::stol in range; values such as 99999 still pass here
            // and are turned down by the port check below.
            if (digits.empty() || digits.size() > 5
                || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            port = std::stol(std::string(digits));
        }
        in_addr address{};
        if (port < 1 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address) != 1)
            continue;
        if (!network.contains(ntohl(address.s_addr)) && !(ownKnown && address.s_addr == own.s_addr)) {
            ++outside;
            continue;
        }
        Callback callback;
        callback.address = address.s_addr;
        callback.port = static_cast<std::uint16_t>(port);
        callback.host = host + ":" + std::to_string(port);
        callback.path = path;
        kept.push_back(std::move(callback));
    }
    return kept;
}

} // namespace

EventAnswer EventPublisher::subscribe(const std::string& service, const std::string& client,
                                      const EventRequest& request, CallbackNetwork network)
{
    EventAnswer answer;
    // Fills in the answer and logs it. Callers that hold mutex_ release it first, so the log is
    // not written under the lock.
    auto refuse = [&](int status, std::string reason) {
        answer.status = status;
        answer.reason = std::move(reason);
        note(client, "UPnP " + client + " SUBSCRIBE " + service + ": " + std::to_string(status) + ", "
                         + answer.reason);
        return answer;
    };
    if (request.sid && (request.nt || request.callback))
        return refuse(400, "SID together with NT or CALLBACK");
    const std::int64_t timeout = grantedTimeout(request.timeout);
    const Clock::time_point now = Clock::now();
    std::unique_lock lock(mutex_);
    // Comes before the lookup and the limits: an expired subscription can no longer be renewed,
    // and it does not take up a place.
    pruneExpired(now);
    if (request.sid) {
        const auto found = subscriptions_.find(*request.sid);
        if (found == subscriptions_.end() || found->second.service != service) {
            lock.unlock();
            return refuse(412, "no such subscription");
        }
        // Counted from now and not added to what was left: a renewal for 300 seconds with 1000
        // still to run leaves 300. The callbacks, waiting events and SEQ stay as they are.
        found->second.expires = now + std::chrono::seconds(timeout);
        answer.sid = *request.sid;
        answer.timeout = timeout;
        return answer;
    }
    if (!request.nt || TrimSpaces(*request.nt) != "upnp:event") {
        lock.unlock();
        return refuse(412, "NT is not upnp:event");
    }
    std::size_t outside = 0;
    std::vector<Callback> callbacks
        = parseCallbacks<Callback>(request.callback.value_or(""), kCallbacksKept, network, client, outside);
    if (callbacks.empty()) {
        lock.unlock();
        return refuse(412, outside ? "no callback URL on the network it came from" : "no usable callback URL");
    }
    // This creates an entry of 0 for a new client, which is taken out again below if the
    // subscription is refused, so that perClient_ holds only clients with subscriptions.
    std::size_t& held = perClient_[client];
    if (held >= kPerAddress || subscriptions_.size() >= kInAll) {
        // Worked out now because `held` refers into perClient_ and is no longer valid after the
        // erase.
        const bool ownLimit = held >= kPerAddress;
        if (held == 0)
            perClient_.erase(client);
        lock.unlock();
        return refuse(503, ownLimit ? std::to_string(kPerAddress) + " subscriptions from this address already"
                                    : std::to_string(kInAll) + " subscriptions in all already");
    }
    ++held;
    std::string sid = newSid();
    Subscription subscription;
    subscription.service = service;
    subscription.client = client;
    subscription.callbacks = std::move(callbacks);
    subscription.expires = now + std::chrono::seconds(timeout);
    // The snapshot is taken under the same lock that publish() changes the state under, so a
    // change is either in this event or comes later as one of its own, not lost between the two.
    subscription.pending.push_back({0, std::make_shared<const std::string>(PropertySet(state_[service]))});
    subscription.nextSeq = 1;
    // Not scheduled here: the subscription starts out held, and its events only collect until
    // answered() is called.
    subscriptions_.emplace(sid, std::move(subscription));
    answer.sid = std::move(sid);
    answer.timeout = timeout;
    return answer;
}

EventAnswer EventPublisher::unsubscribe(const std::string& service, const EventRequest& request)
{
    EventAnswer answer;
    if (request.sid && (request.nt || request.callback)) {
        answer.status = 400;
        answer.reason = "SID together with NT or CALLBACK";
        return answer;
    }
    std::lock_guard lock(mutex_);
    const auto found = request.sid ? subscriptions_.find(*request.sid) : subscriptions_.end();
    if (found == subscriptions_.end() || found->second.service != service) {
        answer.status = 412;
        answer.reason = request.sid ? "no such subscription" : "no SID";
        return answer;
    }
    // Done before the erase below, as the client's name is stored in the subscription. An exchange
    // under way is not stopped; finish() will find no subscription and ignore it.
    if (--perClient_[found->second.client] == 0)
        perClient_.erase(found->second.client);
    subscriptions_.erase(found);
    return answer;
}

void EventPublisher::answered(const std::string& sid)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = subscriptions_.find(sid);
        // A second call for the same SID, or one after the subscription has ended, does nothing.
        if (found == subscriptions_.end() || !found->second.held)
            return;
        found->second.held = false;
        // Every entry gets the same delay and is added under the lock, so the queue is in order of
        // due time and run() need only look at its front.
        delayed_.emplace_back(Clock::now() + options_.firstEventDelay, sid);
    }
    wake();
}

void EventPublisher::publish(const std::string& service, const Variables& changes)
{
    // Built once, before the lock is taken, and shared by the waiting events of all subscribers.
    const auto body = std::make_shared<const std::string>(PropertySet(changes));
    {
        std::lock_guard lock(mutex_);
        Variables& state = state_[service];
        for (const auto& change : changes) {
            // A known variable is changed in its place and a new one goes to the end, so first
            // events list the variables in the order they were first published.
            const auto known = std::find_if(state.begin(), state.end(),
                                            [&](const auto& variable) { return variable.first == change.first; });
            if (known == state.end())
                state.push_back(change);
            else
                known->second = change.second;
        }
        pruneExpired(Clock::now());
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            Subscription& subscription = it->second;
            if (subscription.service != service) {
                // The event being sent stays in `pending` until it is delivered, so it counts too.
                // A subscription still waiting to send SEQ 0 has room for seven more, and the
                // eighth publish() drops it.
                ++it;
            } else if (subscription.pending.size() >= kPendingPerSubscription) {
                // Taken before drop() erases the entry, which makes `it` invalid but leaves other
                // iterators usable.
                const auto next = std::next(it);
                drop(it, std::to_string(kPendingPerSubscription) + " events waiting for it already");
                it = next;
            } else {
                subscription.pending.push_back({subscription.nextSeq, body});
                subscription.nextSeq = subscription.nextSeq == UINT32_MAX ? 1 : subscription.nextSeq + 1;
                schedule(it->first, subscription);
                ++it;
            }
        }
    }
    wake();
}

std::size_t EventPublisher::subscriptions() const
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Expired subscriptions may still be in the table, as only subscribe() and publish() prune it,
    // so they are left out of the count here.
    return static_cast<std::size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                                  [&](const auto& entry) { return entry.second.expires > now; }));
}

// Needs mutex_ held. The flags let a subscription be in ready_ at most once and have at most one
// exchange under way, which is what keeps its events in order. Calling it when nothing can start
// is harmless.
void EventPublisher::schedule(const std::string& sid, Subscription& subscription)
{
    if (subscription.held || subscription.sending || subscription.queued || subscription.pending.empty())
        return;
    subscription.queued = true;
    ready_.push_back(sid);
}

// Needs mutex_ held. A subscription whose time is exactly `now` goes too. Its SID may remain in
// ready_ or delayed_, where it is skipped when its turn comes.
void EventPublisher::pruneExpired(Clock::time_point now)
{
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second.expires > now) {
            ++it;
            continue;
        }
        if (--perClient_[it->second.client] == 0)
            perClient_.erase(it->second.client);
        it = subscriptions_.erase(it);
    }
}

// Needs mutex_ held. The events still waiting go with the subscription, and `found` is invalid
// afterwards.
void EventPublisher::drop(std::unordered_map<std::string, Subscription>::iterator found, const std::string& why)
{
    const std::string client = found->second.client;
    note(client, "UPnP " + client + " subscription " + found->first + " to " + found->second.service
                     + " dropped: " + why);
    if (--perClient_[client] == 0)
        perClient_.erase(client);
    subscriptions_.erase(found);
}

void EventPublisher::note(const std::string& client, const std::string& line)
{
    // A line that comes when the client is not due is discarded, not kept for later.
    if (throttle_.due(client))
        log_->append(line);
}

void EventPublisher::startReady(std::list<Exchange>& exchanges)
{
    const Clock::time_point now = Clock::now();
    // SIDs beyond the kInFlight limit stay in ready_ and are taken on a later pass, when exchanges
    // have ended.
    while (exchanges.size() < kInFlight && !ready_.empty()) {
        const std::string sid = std::move(ready_.front());
        ready_.pop_front();
        const auto found = subscriptions_.find(sid);
        if (found == subscriptions_.end())
            continue;
        Subscription& subscription = found->second;
        // Cleared before the checks, so that a subscription passed over here can be queued again.
        subscription.queued = false;
        if (subscription.held || subscription.sending || subscription.pending.empty() || subscription.expires <= now)
            continue;
        subscription.sending = true;
        // Only filled in here; run() calls begin() on it after releasing the lock.
        Exchange& exchange = exchanges.emplace_back();
        exchange.sid = sid;
        exchange.callbacks = subscription.callbacks;
        exchange.event = subscription.pending.front();
    }
}

void EventPublisher::finish(const Exchange& exchange, bool delivered, const std::string& failure)
{
    std::lock_guard lock(mutex_);
    const auto found = subscriptions_.find(exchange.sid);
    if (found == subscriptions_.end())
        return; // ended or expired meanwhile
    if (!delivered) {
        drop(found, failure);
        return;
    }
    Subscription& subscription = found->second;
    subscription.sending = false;
    // Only now does the delivered event leave the queue, and the next one may be scheduled. No
    // wake is needed, since this runs on the worker, which looks at ready_ again before it polls.
    if (!subscription.pending.empty())
        subscription.pending.pop_front();
    schedule(exchange.sid, subscription);
}

// Each pass takes new work under the lock, connects without it, polls, moves the exchanges on and
// hands in those that are done. The exchanges belong to this thread alone.
void EventPublisher::run()
{
    ::pthread_setname_np(::pthread_self(), "upnp-events");
    std::list<Exchange> exchanges;
    std::vector<pollfd> polled;
    for (;;) {
        auto started = exchanges.end();
        Clock::time_point firstDue; // the next delayed first event
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            const Clock::time_point now = Clock::now();
            while (!delayed_.empty() && delayed_.front().first <= now) {
                if (const auto found = subscriptions_.find(delayed_.front().second); found != subscriptions_.end())
                    schedule(found->first, found->second);
                delayed_.pop_front();
            }
            firstDue = delayed_.empty() ? Clock::time_point::max() : delayed_.front().first;
            const std::size_t before = exchanges.size();
            startReady(exchanges);
            // The new ones are at the end of the list, so stepping back by their number gives the
            // first of them, or end() when there are none.
            started = std::prev(exchanges.end(), static_cast<std::ptrdiff_t>(exchanges.size() - before));
        }
        for (auto it = started; it != exchanges.end(); ++it)
            it->begin(options_); // connects outside the lock: nothing above waits on them

        // Rebuilt on each pass with the eventfd first, followed by the exchanges in list order,
        // which the loop after the poll relies on.
        polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
        Clock::time_point due = firstDue;
        for (const Exchange& exchange : exchanges) {
            if (exchange.stage == Exchange::Stage::Done)
                continue;
            polled.push_back(pollfd{exchange.fd, exchange.events(), 0});
            const bool connecting = exchange.stage == Exchange::Stage::Connecting;
            due = std::min(due, connecting ? std::min(exchange.connectBy, exchange.doneBy) : exchange.doneBy);
        }
        int wait = -1;
        if (due != Clock::time_point::max()) {
            // Rounded up so that the poll does not return just before the time is due: 0.4 ms left
            // gives a wait of 1 ms, not a busy loop of zero waits. A time already past gives 0,
            // and with nothing due the wait stays -1, without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
        }
        // An exchange can be done already when begin() failed on its last URL. The poll is then
        // skipped so that it is finished at once; the revents are still 0, so nothing is stepped.
        if (std::none_of(exchanges.begin(), exchanges.end(),
                         [](const Exchange& e) { return e.stage == Exchange::Stage::Done; }))
            ::poll(polled.data(), polled.size(), wait);
        if (polled[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading sets the counter back to 0; otherwise every later poll would return at once.
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        // Exchanges only end or move on below; polled[i + 1] is the i-th not done before the poll.
        std::size_t index = 1;
        // Taken before the steps, so a URL begun during this loop has its limits counted from a
        // later time and is not expired by mistake.
        const Clock::time_point now = Clock::now();
        for (Exchange& exchange : exchanges) {
            if (exchange.stage == Exchange::Stage::Done)
                continue;
            const pollfd& entry = polled[index++];
            if (entry.revents != 0 && entry.fd == exchange.fd)
                exchange.step(options_);
            exchange.expireIfDue(now, options_);
        }
        for (auto it = exchanges.begin(); it != exchanges.end();) {
            if (it->stage != Exchange::Stage::Done) {
                ++it;
                continue;
            }
            finish(*it, it->delivered, it->failure);
            it = exchanges.erase(it);
        }
    }
    // Reached only when stopping. The sockets still open are closed without calling finish(), so
    // nothing is logged or dropped for them.
    for (Exchange& exchange : exchanges)
        exchange.close();
}
