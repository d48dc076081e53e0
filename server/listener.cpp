// The pool of connection threads, each accepting its next connection for itself, and the per-address cap.
#include "server/listener.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// One connection thread as the listener sees it: the connection it serves
// now, if any, so that stop() can shut it down. It lives on the thread's own
// stack and is listed for as long as the thread runs.
struct Worker {
    Connection* serving = nullptr;
};

// When each address last had a refusal logged, and how many went unlogged since.
struct CapNotice {
    Clock::time_point logged;
    int unlogged = 0;
};

// One listening socket and the threads that wait in accept on it. A pool
// retired by a rebind or by stop() takes no more connections; its socket
// closes once no thread waits on it, while the connections its threads
// serve go on to their end.
struct Pool {
    std::unique_ptr<ListeningSocket> socket; // reset once retired and idle is 0
    int idle = 0;                            // its threads waiting in accept, and ones starting to
    bool retired = false;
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

    // Everything below is guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable finished;                        // a thread left
    std::vector<std::shared_ptr<Pool>> pools;                // one per address listened on now
    std::vector<std::uint32_t> addresses;                    // what pools listen on, in order
    std::uint16_t port = 0;                                  // the port bound (kept across rebinds)
    bool bound = false;                                      // bind() succeeded once
    bool accepting = false;                                  // acceptConnections() was called
    std::vector<Worker*> workers;                            // every running thread's
    int idle = 0;                                            // threads of every pool waiting in accept
    int active = 0;                                          // connections being served
    std::unordered_map<std::uint32_t, int> perAddress;       // connections held by each address
    std::unordered_map<std::uint32_t, CapNotice> capNotices; // addresses refused lately
    bool stopping = false;

    int perClientLimit() const { return std::max(1, service.limits->connectionsPerAddress.load(std::memory_order_relaxed)); }
    // Starts one more thread on `pool`, counted idle from the call on (the
    // count is taken with the mutex held, the thread started after it is released).
    void addThread(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Pool>& pool);
    // Starts the first thread of each pool that has none; throws when none can be started.
    void startPools(std::unique_lock<std::mutex>& lock);
    // Closes the pools to new connections and waits (bounded) until no
    // thread waits in accept on them, so their sockets are closed.
    bool retirePools(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    void work(std::shared_ptr<Pool> pool);
    void refuseAtCap(Connection& connection);
};

namespace {
// Binds `port` on each address (the port the first one got, for port 0):
// all or none, throwing the first failure.
std::vector<std::shared_ptr<Pool>> bindPools(std::uint16_t& port, const std::vector<std::uint32_t>& addresses,
                                             const ListenerService& service)
{
    std::vector<std::shared_ptr<Pool>> pools;
    for (const std::uint32_t address : addresses) {
        auto pool = std::make_shared<Pool>();
        pool->socket = std::make_unique<ListeningSocket>(port, address);
        pool->socket->setConnectionOptions(); // every connection's, set once
        pool->socket->setConnectionWaits(service.readWait, service.writeStall);
        port = pool->socket->port();
        pools.push_back(std::move(pool));
    }
    return pools;
}
} // namespace

void Listener::Shared::addThread(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Pool>& pool)
{
    ++idle;
    ++pool->idle;
    lock.unlock();
    // The thread holds the shared state, so it outlives every connection it serves.
    const bool started = startDetachedThread([shared = shared_from_this(), pool] { shared->work(pool); });
    lock.lock();
    if (!started) {
        --idle; // no thread to be had: the others go on accepting
        if (--pool->idle == 0 && pool->retired)
            pool->socket.reset();
        finished.notify_all();
    }
}

void Listener::Shared::startPools(std::unique_lock<std::mutex>& lock)
{
    const std::vector<std::shared_ptr<Pool>> now = pools;
    for (const std::shared_ptr<Pool>& pool : now) {
        if (pool->idle == 0 && !pool->retired)
            addThread(lock, pool);
        if (pool->idle == 0 && !pool->retired) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "start listener thread");
        }
    }
}

bool Listener::Shared::retirePools(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
{
    std::vector<std::shared_ptr<Pool>> retiring = std::move(pools);
    pools.clear();
    for (const std::shared_ptr<Pool>& pool : retiring) {
        pool->retired = true;
        if (pool->idle == 0)
            pool->socket.reset();
        else
            pool->socket->shutDown(); // wakes every thread waiting in accept; they see the flag and leave
    }
    return finished.wait_until(lock, deadline, [&] {
        return std::all_of(retiring.begin(), retiring.end(), [](const auto& pool) { return !pool->socket; });
    });
}

// Leader/followers: every idle thread of a pool blocks in accept on the
// pool's listening socket, and the kernel hands each connection to one of
// them, which serves it and then goes back to accept. Whoever takes the last
// idle place of a pool starts its next thread, so one is always waiting
// while connections come.
void Listener::Shared::work(std::shared_ptr<Pool> pool)
{
    Worker self;
    std::unique_lock lock(mutex);
    workers.push_back(&self);
    auto idleSince = Clock::now();
    for (;;) {
        // Counted idle from here to the accept's return, so the socket stays open.
        lock.unlock();
        AcceptedClient client = pool->socket->accept();
        // Built on this thread's stack, outside the lock.
        std::optional<Connection> connection;
        if (client.socket.valid()) {
            try {
                connection.emplace(std::move(client));
            } catch (const std::exception&) {
                // Out of memory for this one client: it is closed, the next may fare better.
            }
        }
        lock.lock();
        if (stopping || pool->retired || !connection) {
            // Stopping, or a read wait without a client: after kParkedIdle
            // of them the thread leaves, unless it is the pool's last one waiting.
            if (stopping || pool->retired || pool->socket->isShutDown()
                || (pool->idle > 1 && Clock::now() - idleSince >= kParkedIdle))
                break;
            continue;
        }
        --idle;
        --pool->idle;
        if (pool->idle == 0)
            addThread(lock, pool); // lets go of the lock for a moment: stop() may have begun since
        if (stopping) {
            ++idle; // counted idle again, as the way out expects
            ++pool->idle;
            break;
        }
        const std::uint32_t address = connection->peerNumber();
        int& held = perAddress[address];
        const bool counted = held < perClientLimit();
        if (counted) {
            ++held;
            ++active;
            self.serving = &*connection; // stop() may shut it down from now on
        }
        lock.unlock();

        if (counted) {
            try {
                service.converse(*connection);
            } catch (const std::exception&) {
                // A conversation that broke its promise not to throw ends only itself.
            }
            std::lock_guard unlist(mutex);
            self.serving = nullptr;
        } else {
            refuseAtCap(*connection);
        }
        connection.reset();

        // The socket is closed by now: only then does the connection stop counting.
        lock.lock();
        if (counted) {
            --active;
            const auto found = perAddress.find(address);
            if (found != perAddress.end() && --found->second == 0)
                perAddress.erase(found);
        }
        ++idle;
        ++pool->idle;
        if (stopping || pool->retired || pool->idle > kParkedThreads)
            break;
        idleSince = Clock::now();
    }
    --idle;
    if (--pool->idle == 0 && pool->retired)
        pool->socket.reset(); // no thread waits on it any more
    std::erase(workers, &self);
    finished.notify_all();
}

// Says what the service says to a refused client, and logs one line per
// address and second at most; refusals in between are counted into the next line.
void Listener::Shared::refuseAtCap(Connection& connection)
{
    if (service.refuse) {
        try {
            service.refuse(connection);
        } catch (const std::exception&) {
            // The client went away or took nothing: it is closed all the same.
        }
    }
    const std::uint32_t address = connection.peerNumber();
    if (service.refusals)
        service.refusals->closedAtCap(service.protocol.empty() ? "port " + std::to_string(connection.localPort())
                                                         : service.protocol,
                                      connection.peerAddress());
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
        ? service.describeRefusal(connection.peerAddress(), limit)
        : "Refused a connection from " + connection.peerAddress() + ": it already holds " + std::to_string(limit)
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
        // What the handshake sets first: the stall at once, the command
        // loop's wait once the greeting is in (the greeting's own deadline
        // is bounded apart).
        .readWait = context.readWait,
        .writeStall = context.writeStall,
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
    bind(port);
    acceptConnections();
}

void Listener::bind(std::uint16_t port)
{
    bind(port, {kAnyAddress});
}

void Listener::bind(std::uint16_t port, const std::vector<std::uint32_t>& addresses)
{
    auto pools = bindPools(port, addresses, shared_->service);
    std::lock_guard lock(shared_->mutex);
    shared_->pools = std::move(pools);
    shared_->addresses = addresses;
    shared_->port = port;
    shared_->bound = true;
}

void Listener::acceptConnections()
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->bound || shared_->stopping || shared_->accepting)
        return;
    shared_->accepting = true;
    try {
        shared_->startPools(lock);
    } catch (...) {
        shared_->accepting = false;
        (void)shared_->retirePools(lock, Clock::now() + kStopWait);
        throw;
    }
}

void Listener::rebind(const std::vector<std::uint32_t>& addresses)
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->bound || shared_->stopping)
        return;
    // The old sockets close before the new ones bind: a socket on every
    // address would keep the same port on one address from being bound.
    const std::vector<std::uint32_t> before = shared_->addresses;
    (void)shared_->retirePools(lock, Clock::now() + kStopWait);
    shared_->addresses.clear();
    std::uint16_t port = shared_->port;
    lock.unlock();
    std::vector<std::shared_ptr<Pool>> pools;
    std::exception_ptr failure;
    try {
        pools = bindPools(port, addresses, shared_->service);
    } catch (...) {
        failure = std::current_exception();
        try {
            pools = bindPools(port, before, shared_->service); // back to what served a moment ago
        } catch (...) {
            pools.clear(); // nothing to be had: the port stays closed
        }
    }
    lock.lock();
    if (shared_->stopping)
        return;
    shared_->pools = std::move(pools);
    shared_->addresses.clear();
    for (const auto& pool : shared_->pools)
        shared_->addresses.push_back(pool->socket->address());
    if (shared_->accepting)
        shared_->startPools(lock);
    if (failure)
        std::rethrow_exception(failure);
}

std::uint16_t Listener::port() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->bound ? shared_->port : 0;
}

std::vector<std::uint32_t> Listener::addresses() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->addresses;
}

bool Listener::stop()
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->bound || shared_->stopping)
        return true;
    const auto deadline = Clock::now() + kStopWait;
    shared_->stopping = true;
    for (Worker* worker : shared_->workers)
        if (worker->serving)
            worker->serving->shutDown();
    (void)shared_->retirePools(lock, deadline);
    return shared_->finished.wait_until(lock, deadline,
                                        [&] { return shared_->workers.empty() && shared_->idle == 0; });
}

int Listener::activeConnections() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->active;
}

int Listener::parkedThreads() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->idle;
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
