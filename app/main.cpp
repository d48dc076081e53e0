// Program entry: serves the shared folders on port 1400 and logs to standard error.
#include <cstdio>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/listener.h"

namespace {

class StderrLog : public DebugLog {
public:
    void append(std::string line) override
    {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }

private:
    std::mutex mutex_;
};

} // namespace

int main()
{
    ServerContext context;
    context.log = std::make_shared<StderrLog>();
    context.catalogue = std::make_shared<ShareCatalogue>();
    // Signals are taken by sigwait() below, never by a connection thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Listener listener(context);
    try {
        listener.start(Listener::kDefaultPort);
    } catch (const std::exception& error) {
        std::cerr << "reelhouse: " << error.what() << '\n';
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    listener.stop();
    return 0;
}
