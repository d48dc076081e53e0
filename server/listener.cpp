// The accepting thread, the connection threads and the pool where they wait between connections.
#include "server/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <semaphore>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/debug_log.h"
#include "server/refusal_log.h"
#include "server/socket.h"

namespace {

// Enough for the conversation, whose buffers live on the heap; small so that
// thousands of idle connections cost little.
constexpr std::size_t kThreadStack = 256 * 1024;
constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr auto kCapLogInterval = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// Runs `body` on a new detached thread with a kThreadStack stack. False when
// no thread could be started; `body` is then destroyed without running.
template <typename Body>
bool startDetachedThread(Body body)
{
    auto run = [](void* argument) -> void* {
        std::unique_ptr<Body> owned(static_cast<Body*>(argument));
        (*owned)();
        return nullptr;
    };
    auto owned = std::make_unique<Body>(std::move(body));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run, owned.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (started)
        owned.release(); // the thread owns it now
    return started;
}

// A connection thread waiting for its next connection. It waits on a
// semaphore of its own rather than on a condition variable of the listener's
// mutex, so that waking it neither takes nor leaves that mutex contended.
struct Parked {
    std::binary_semaphore wake{0};
    std::unique_ptr<Connection> next; // guarded by the listener's mutex
};

// When each address last had a refusal logged, and how many went unlogged since.
struct CapNotice {
    Clock::time_point logged;
    int unlogged = 0;
};

} // namespace

struct Listener::Shared : std::enable_shared_from_this<Listener::Shared> {
    explicit Shared(ListenerService s) : service(std::move(s))
    {
        if (!service.limits)
            service.limits = std::make_shared<const ServerLimits>();
    }

    ListenerService service;
    std::shared_ptr<ServerLimits> settableLimits; // the context's, when made from one
    std::unique_ptr<ListeningSocket> socket;
    std::thread acceptThread;

    // Everything below is guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable finished;                       // a connection or a parked thread left
    std::unordered_set<Connection*> connections;            // one per connection being served
    std::unordered_map<std::uint32_t, int> perAddress;      // connections held by each address
    std::vector<std::shared_ptr<Parked>> parked;            // most recently parked last
    std::unordered_map<std::uint32_t, CapNotice> capNotices; // addresses refused lately
    bool stopping = false;

    int perClientLimit() const { return std::max(1, service.limits->connectionsPerAddress.load(std::memory_order_relaxed)); }
    void acceptLoop();
    void admit(AcceptedClient client);
    void refuseAtCap(std::uint32_t address);
    void run(std::unique_ptr<Connection> connection);
    void finish(std::unique_ptr<Connection> connection);
};

// Serves connections one after another on the calling thread: the first it
// was started with, then each one handed to it while parked.
void Listener::Shared::run(std::unique_ptr<Connection> connection)
{
    // Shared with whoever hands this thread a connection, so that the wake-up
    // may come after the lock is released even if this thread has gone on by then.
    const auto self = std::make_shared<Parked>();
    while (connection) {
        service.converse(*connection);
        finish(std::move(connection));
        {
            std::lock_guard lock(mutex);
            if (stopping || parked.size() >= static_cast<std::size_t>(kParkedThreads))
                return;
            parked.push_back(self);
        }
        const bool woken = self->wake.try_acquire_for(kParkedIdle);
        std::lock_guard lock(mutex);
        if (!self->next) {
            // Idle too long, or stopping: nobody took this thread off the list.
            std::erase(parked, self);
            finished.notify_all();
            return;
        }
        if (!woken)
            self->wake.acquire(); // handed a connection just as the wait ran out: take the wake-up too
        connection = std::move(self->next);
    }
}

// A connection stays in `connections` until its socket is closed, so stop()
// counts it as running until then.
void Listener::Shared::finish(std::unique_ptr<Connection> connection)
{
    std::lock_guard lock(mutex);
    connections.erase(connection.get());
    const auto held = perAddress.find(connection->peerNumber());
    if (held != perAddress.end() && --held->second == 0)
        perAddress.erase(held);
    connection.reset();
    finished.notify_all();
}

void Listener::Shared::acceptLoop()
{
    for (;;) {
        AcceptedClient client = socket->accept();
        if (!client.socket.valid())
            return;
        try {
            admit(std::move(client));
        } catch (const std::exception&) {
            // Out of memory for this one client: it is closed, the next may fare better.
        }
    }
}

void Listener::Shared::admit(AcceptedClient client)
{
    const std::uint32_t address = client.address;
    auto connection = std::make_unique<Connection>(std::move(client.socket), address);
    Connection* running = connection.get();
    std::shared_ptr<Parked> waiting;
    {
        std::unique_lock lock(mutex);
        int& held = perAddress[address];
        if (held >= perClientLimit()) {
            lock.unlock();
            if (service.refuse) {
                try {
                    service.refuse(*connection);
                } catch (const std::exception&) {
                    // The client went away or took nothing: it is closed all the same.
                }
            }
            connection.reset();
            if (service.refusals)
                service.refusals->closedAtCap(DottedAddress(address));
            refuseAtCap(address);
            return;
        }
        ++held;
        connections.insert(running);
        if (stopping)
            running->shutDown();
        if (!parked.empty()) {
            waiting = std::move(parked.back());
            parked.pop_back();
            waiting->next = std::move(connection);
        }
    }
    if (waiting) {
        waiting->wake.release();
        return;
    }
    // No thread parked: a new one. It holds the shared state, so it outlives
    // every connection it serves.
    const bool started = startDetachedThread(
        [shared = shared_from_this(), connection = std::move(connection)]() mutable {
            shared->run(std::move(connection));
        });
    if (!started) {
        // The client is closed: no thread to serve it. The failed start has
        // destroyed the connection with the thread's body; `running` only
        // names the entry to drop.
        std::lock_guard lock(mutex);
        connections.erase(running);
        const auto held = perAddress.find(address);
        if (held != perAddress.end() && --held->second == 0)
            perAddress.erase(held);
        finished.notify_all();
    }
}

// One log line per address and second at most; refusals in between are counted
// into the next line.
void Listener::Shared::refuseAtCap(std::uint32_t address)
{
    const auto now = Clock::now();
    int unlogged = 0;
    {
        std::lock_guard lock(mutex);
        // Forget addresses whose second is over, so the table stays small
        // however many addresses knock.
        if (capNotices.size() > 1024)
            std::erase_if(capNotices, [&](const auto& notice) { return now - notice.second.logged >= kCapLogInterval; });
        auto [notice, first] = capNotices.try_emplace(address);
        if (!first && now - notice->second.logged < kCapLogInterval) {
            ++notice->second.unlogged;
            return;
        }
        unlogged = std::exchange(notice->second.unlogged, 0);
        notice->second.logged = now;
    }
    const int limit = perClientLimit();
    std::string line = service.describeRefusal
        ? service.describeRefusal(DottedAddress(address), limit)
        : "Refused a connection from " + DottedAddress(address) + ": it already holds " + std::to_string(limit)
            + " connections";
    if (unlogged > 0)
        line += " (" + std::to_string(unlogged) + " more refused in the last second)";
    service.log->append(std::move(line));
}

Listener::Listener(ListenerService service) : shared_(std::make_shared<Shared>(std::move(service))) {}

Listener::Listener(ServerContext context)
    : Listener(ListenerService{
        .converse = [context = std::make_shared<const ServerContext>(context)](Connection& connection) {
            RunConnection(connection, *context);
        },
        .refuse = {}, // closed before a byte is sent
        .describeRefusal = {},
        .log = context.log,
        .refusals = context.refusals,
        .limits = context.limits,
    })
{
    shared_->settableLimits = context.limits;
}

Listener::~Listener()
{
    stop();
}

void Listener::start(std::uint16_t port)
{
    shared_->socket = std::make_unique<ListeningSocket>(port);
    shared_->socket->setConnectionOptions(); // every connection's, set once
    try {
        shared_->acceptThread = std::thread([shared = shared_.get()] { shared->acceptLoop(); });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "start listener thread");
    }
}

std::uint16_t Listener::port() const
{
    return shared_->socket ? shared_->socket->port() : 0;
}

bool Listener::stop()
{
    if (shared_->acceptThread.joinable()) {
        shared_->socket->shutDown();
        shared_->acceptThread.join();
    }
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    for (const auto& waiting : shared_->parked)
        waiting->wake.release();
    for (Connection* connection : shared_->connections)
        connection->shutDown();
    return shared_->finished.wait_for(lock, kStopWait,
                                      [&] { return shared_->connections.empty() && shared_->parked.empty(); });
}

int Listener::activeConnections() const
{
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->connections.size());
}

int Listener::parkedThreads() const
{
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->parked.size());
}

void Listener::setPerClientLimit(int limit)
{
    if (shared_->settableLimits)
        shared_->settableLimits->connectionsPerAddress.store(std::max(1, limit), std::memory_order_relaxed);
}

int Listener::perClientLimit() const
{
    return shared_->perClientLimit();
}
