// The accepting thread and one small-stack thread per connection.
#include "server/listener.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "server/socket.h"

namespace {

// Enough for the conversation, whose buffers live on the heap; small so that
// thousands of idle connections cost little.
constexpr std::size_t kThreadStack = 256 * 1024;
constexpr auto kStopWait = std::chrono::milliseconds(5000);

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

} // namespace

struct Listener::Shared : std::enable_shared_from_this<Listener::Shared> {
    explicit Shared(ServerContext c) : context(std::move(c)) {}

    ServerContext context;
    std::unique_ptr<ListeningSocket> socket;
    std::thread acceptThread;

    std::mutex mutex;
    std::condition_variable finished;              // a connection left `connections`
    std::unordered_set<Connection*> connections;   // guarded by mutex: one per running thread
    bool stopping = false;                         // guarded by mutex

    void acceptLoop();
    void serve(std::unique_ptr<Connection> connection);
};

// A connection stays in `connections` until its socket is closed, so stop()
// counts it as running until then.
void Listener::Shared::serve(std::unique_ptr<Connection> connection)
{
    RunConnection(*connection, context);
    std::lock_guard lock(mutex);
    connections.erase(connection.get());
    connection.reset();
    finished.notify_all();
}

void Listener::Shared::acceptLoop()
{
    for (;;) {
        Socket client = socket->accept();
        if (!client.valid())
            return;
        auto connection = std::make_unique<Connection>(std::move(client));
        Connection* running = connection.get();
        {
            std::lock_guard lock(mutex);
            connections.insert(running);
            if (stopping)
                running->shutDown();
        }
        // The thread holds the shared state, so it outlives every connection.
        const bool started = startDetachedThread(
            [shared = shared_from_this(), connection = std::move(connection)]() mutable {
                shared->serve(std::move(connection));
            });
        if (!started) {
            // The client is closed: no thread to serve it.
            std::lock_guard lock(mutex);
            connections.erase(running);
            finished.notify_all();
        }
    }
}

Listener::Listener(ServerContext context) : shared_(std::make_shared<Shared>(std::move(context))) {}

Listener::~Listener()
{
    stop();
}

void Listener::start(std::uint16_t port)
{
    shared_->socket = std::make_unique<ListeningSocket>(port);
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
    for (Connection* connection : shared_->connections)
        connection->shutDown();
    return shared_->finished.wait_for(lock, kStopWait, [&] { return shared_->connections.empty(); });
}

int Listener::activeConnections() const
{
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->connections.size());
}
