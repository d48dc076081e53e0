// The UPnP/DLNA service alone, driven over standard input, for tests with real players.
//
//   upnp_harness --store PATH [--port N] [--description-port N] [--exact-ports] [--name NAME]
//                [--subfolders] [--details-cache FILE] [--art-cache FILE] [DIRECTORY MASK]...
//
// With --art-cache (or --details-cache, whose cache then keeps the art too),
// items offer art, where the build makes art at all. Prints "ready http-port=N description-port=N
// udn=UUID art=yes|no" once started (the
// announcement follows: "UPnP/DLNA: serving" in the log), then reads one command
// a line: "add DIRECTORY MASK" (a new row, then a rebuild, answered "rebuilt"),
// "rebuild" (the same rows scanned again), "quit" (or end of input) to stop.
// With --subfolders each row's mask applies in the folders below its own too.
// Log lines and status texts ("status: UPnP/DLNA ...") go to standard error.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/transfer_display.h"
#include "upnp/media_server.h"
#ifdef REELHOUSE_ART
#include "upnp/art_store.h"
#endif

namespace {

class StderrLog final : public DebugLog {
public:
    void append(std::string line) override
    {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

// Panels show as log lines, so a test can see them come and go.
class StderrPanels final : public TransferDisplay {
public:
    TransferHandle show(std::string fileName, TransferClient client, std::int64_t size) override
    {
        const TransferHandle handle = next_++;
        std::fprintf(stderr, "panel %llu shown: %s from %s, %lld bytes\n", static_cast<unsigned long long>(handle),
                     fileName.c_str(), client.address.c_str(), static_cast<long long>(size));
        return handle;
    }
    void setProgress(TransferHandle, std::int64_t) override {}
    void sent(TransferHandle, std::int64_t, std::int64_t) override {}
    void remove(TransferHandle handle) override
    {
        std::fprintf(stderr, "panel %llu removed\n", static_cast<unsigned long long>(handle));
    }

private:
    std::atomic<TransferHandle> next_{1};
};

void rebuild(const std::vector<ShareRow>& rows, ShareCatalogue& catalogue, bool subfolders)
{
    ShareList entries;
    std::vector<ShareRow> published;
    for (const ShareRow& row : rows) {
        if (subfolders)
            AddMatchingTree(row.directory, row.filemask, entries, nullptr);
        else
            AddMatchingFiles(row.directory, row.filemask, entries);
        published.push_back(ShareRow{row.directory, row.filemask, entries.size()});
    }
    catalogue.publish(std::move(entries), std::move(published));
}

} // namespace

int main(int argc, char** argv)
{
    MediaServer::Options options;
    std::vector<ShareRow> rows;
    bool subfolders = false;
    std::string artCache;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--store" && i + 1 < argc) {
            options.storePath = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            options.httpPort = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--description-port" && i + 1 < argc) {
            options.descriptionPort = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--subfolders") {
            subfolders = true;
        } else if (arg == "--exact-ports") {
            options.nextFreePorts = false;
        } else if (arg == "--details-cache" && i + 1 < argc) {
            options.mediaDetails = true;
            options.detailsCache = argv[++i];
        } else if (arg == "--name" && i + 1 < argc) {
            options.friendlyName = argv[++i];
        } else if (arg == "--art-cache" && i + 1 < argc) {
            artCache = argv[++i];
        } else if (i + 1 < argc) {
            rows.push_back(ShareRow{arg, argv[++i], 0});
        } else {
            std::fprintf(stderr, "usage: upnp_harness --store PATH [--port N] [--description-port N] [--exact-ports] "
                                 "[--name NAME] [--subfolders] [--details-cache FILE] [--art-cache FILE] "
                                 "[DIRECTORY MASK]...\n");
            return 2;
        }
    }
    auto log = std::make_shared<StderrLog>();
    bool makesArt = false; // with --details-cache the server makes art over that cache
#ifdef REELHOUSE_ART
    makesArt = options.mediaDetails || !artCache.empty();
    if (!artCache.empty()) {
        auto cache = DetailsCache::open(artCache);
        if (!cache) {
            std::fprintf(stderr, "upnp_harness: %s\n", cache.error().c_str());
            return 1;
        }
        options.art = std::make_shared<ArtStore>(std::move(*cache), log, ArtStore::Options{});
    }
#endif
    options.onStatus = [log](std::string text) { log->append("status: " + text); };
    options.onDetailsProgress = [log](std::size_t done, std::size_t total) {
        log->append("details progress: " + std::to_string(done) + " of " + std::to_string(total));
    };
    auto catalogue = std::make_shared<ShareCatalogue>();
    rebuild(rows, *catalogue, subfolders);
    MediaServer server(options, log, std::make_shared<StderrPanels>(), catalogue);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upnp_harness: %s\n", e.what());
        return 1;
    }
    std::cout << "ready http-port=" << server.httpPort() << " description-port=" << server.descriptionPort()
              << " udn=" << server.udn() << " art=" << (makesArt ? "yes" : "no") << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit")
            break;
        if (command == "add") {
            ShareRow row;
            words >> row.directory >> row.filemask;
            rows.push_back(row);
        }
        if (command == "add" || command == "rebuild") {
            rebuild(rows, *catalogue, subfolders);
            server.catalogueChanged();
            std::cout << "rebuilt" << std::endl;
        }
    }
    server.stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
