// The server core alone, for the benchmark: the listener, the command set and
// a catalogue of one folder, with a log that keeps nothing and no window.
//
// Usage: core_server PORT FOLDER/ MASK. Serves until SIGTERM or SIGINT.
// Beside the real program it shows what the server itself costs, apart from
// the window's work on the lines it logs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/socket.h"

namespace {

class DiscardingLog : public DebugLog {
public:
    void append(std::string) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: core_server PORT FOLDER/ MASK\n", stderr);
        return 2;
    }
    RaiseOpenFileLimit();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // every thread started from here on too

    ShareList entries;
    AddMatchingFiles(argv[2], argv[3], entries);
    auto catalogue = std::make_shared<ShareCatalogue>();
    catalogue->publish(std::move(entries));

    ServerContext context;
    context.log = std::make_shared<DiscardingLog>();
    context.catalogue = catalogue;
    Listener listener(context);
    try {
        listener.start(static_cast<std::uint16_t>(std::atoi(argv[1])));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "core_server: %s\n", e.what());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    listener.stop();
    return 0;
}
