// The accepting thread and one small-stack thread per connection.
#include "server/listener.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <set>
#include <system_error>
#include <thread>

#include "server/socket.h"

namespace {

// Enough for the conversation, whose buffers live on the heap; small so that
// thousands of idle connections cost little.
constexpr std::size_t kThreadStack = 256 * 1024;
constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr auto kStopPoll = std::chrono::milliseconds(250);

bool startThread(void* (*body)(void*), void* argument, pthread_t* id, bool detached)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStack);
    if (detached)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(id ? id : &thread, &attributes, body, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace

struct Listener::Shared : std::enable_shared_from_this<Listener::Shared> {
    explicit Shared(ServerContext c) : context(std::move(c)) {}

    ServerContext context;
    std::unique_ptr<ListeningSocket> socket;
    pthread_t acceptThread{};
    bool accepting = false;

    std::mutex mutex;
    std::set<Connection*> connections; // guarded by mutex
    bool stopping = false;             // guarded by mutex
    std::atomic<int> active{0};

    // What a new connection thread is handed.
    struct ConnectionStart {
        std::shared_ptr<Shared> shared;
        Socket client;
    };

    void acceptLoop();
    void serve(Socket client);
};

void Listener::Shared::serve(Socket client)
{
    Connection connection(std::move(client));
    {
        std::lock_guard lock(mutex);
        connections.insert(&connection);
        if (stopping)
            connection.shutDown();
    }
    RunConnection(connection, context);
    {
        std::lock_guard lock(mutex);
        connections.erase(&connection);
    }
}

void Listener::Shared::acceptLoop()
{
    for (;;) {
        Socket client = socket->accept();
        if (!client.valid())
            return;
        // The thread holds the shared state, so it outlives every connection.
        auto* start = new ConnectionStart{shared_from_this(), std::move(client)};
        ++active;
        auto body = [](void* argument) -> void* {
            std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
            start->shared->serve(std::move(start->client));
            --start->shared->active;
            return nullptr;
        };
        if (!startThread(body, start, nullptr, true)) {
            delete start; // closes the client: no thread to serve it
            --active;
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
    auto body = [](void* argument) -> void* {
        static_cast<Shared*>(argument)->acceptLoop();
        return nullptr;
    };
    if (!startThread(body, shared_.get(), &shared_->acceptThread, false))
        throw std::system_error(errno, std::generic_category(), "start listener thread");
    shared_->accepting = true;
}

std::uint16_t Listener::port() const
{
    return shared_->socket ? shared_->socket->port() : 0;
}

bool Listener::stop()
{
    if (shared_->accepting) {
        shared_->socket->shutDown();
        pthread_join(shared_->acceptThread, nullptr);
        shared_->accepting = false;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        for (Connection* connection : shared_->connections)
            connection->shutDown();
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (shared_->active > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kStopPoll);
    return shared_->active == 0;
}

int Listener::activeConnections() const
{
    return shared_->active;
}
