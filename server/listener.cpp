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

    // Everything below is guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable finished;                        // a thread left
    std::vector<Worker*> workers;                            // every running thread's
    int idle = 0;                                            // threads waiting in accept, and ones starting to
    int active = 0;                                          // connections being served
    std::unordered_map<std::uint32_t, int> perAddress;       // connections held by each address
    std::unordered_map<std::uint32_t, CapNotice> capNotices; // addresses refused lately
    bool stopping = false;

    int perClientLimit() const { return std::max(1, service.limits->connectionsPerAddress.load(std::memory_order_relaxed)); }
    // Starts one more thread, counted idle from the call on (the count is
    // taken with the mutex held, the thread started after it is released).
    void addThread(std::unique_lock<std::mutex>& lock);
    void work();
    void refuseAtCap(Connection& connection);
};

void Listener::Shared::addThread(std::unique_lock<std::mutex>& lock)
{
    ++idle;
    lock.unlock();
    // The thread holds the shared state, so it outlives every connection it serves.
    const bool started = startDetachedThread([shared = shared_from_this()] { shared->work(); });
    lock.lock();
    if (!started) {
        --idle; // no thread to be had: the others go on accepting
        finished.notify_all();
    }
}

// Leader/followers: every idle thread blocks in accept on the one listening
// socket, and the kernel hands each connection to one of them, which serves
// it and then goes back to accept. Whoever takes the last idle place starts
// the next thread, so one is always waiting while connections come.
void Listener::Shared::work()
{
    Worker self;
    std::unique_lock lock(mutex);
    workers.push_back(&self);
    auto idleSince = Clock::now();
    for (;;) {
        // Counted idle from here to the accept's return.
        lock.unlock();
        AcceptedClient client = socket->accept();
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
        if (stopping || !connection) {
            // Stopping, or a read wait without a client: after kParkedIdle
            // of them the thread leaves, unless it is the last one waiting.
            if (stopping || socket->isShutDown() || (idle > 1 && Clock::now() - idleSince >= kParkedIdle))
                break;
            continue;
        }
        --idle;
        if (idle == 0)
            addThread(lock); // lets go of the lock for a moment: stop() may have begun since
        if (stopping) {
            ++idle; // counted idle again, as the way out expects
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
        if (stopping || idle > kParkedThreads)
            break;
        idleSince = Clock::now();
    }
    --idle;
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
    auto socket = std::make_unique<ListeningSocket>(port);
    socket->setConnectionOptions(); // every connection's, set once
    socket->setConnectionWaits(shared_->service.readWait, shared_->service.writeStall);
    std::lock_guard lock(shared_->mutex);
    shared_->socket = std::move(socket);
}

void Listener::acceptConnections()
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->socket || shared_->idle > 0 || !shared_->workers.empty())
        return;
    shared_->addThread(lock);
    if (shared_->idle == 0) {
        shared_->socket.reset();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "start listener thread");
    }
}

std::uint16_t Listener::port() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->socket ? shared_->socket->port() : 0;
}

bool Listener::stop()
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->socket)
        return true;
    // Wakes every thread waiting in accept; they see the flag and leave.
    shared_->stopping = true;
    shared_->socket->shutDown();
    for (Worker* worker : shared_->workers)
        if (worker->serving)
            worker->serving->shutDown();
    return shared_->finished.wait_for(lock, kStopWait, [&] { return shared_->workers.empty() && shared_->idle == 0; });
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
