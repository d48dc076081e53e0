// The server without a window.
#include "app/headless_server.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/store_location.h"
#include "catalogue/directory_list.h"
#include "catalogue/folder_watcher.h"
#include "catalogue/settings.h"
#include "catalogue/share_explainer.h"
#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/log_writer.h"
#include "server/transfer_display.h"
#include "ui/rescan_trigger.h"
#include "ui/signal_close.h"
#include "ui/store_watcher.h"
#include "upnp/media_server.h"

namespace headless_server {
namespace {

// Transfers have no panel to show them without a window; the log still has every stage.
class NoTransferDisplay final : public TransferDisplay {
public:
    TransferHandle show(std::string, TransferClient, std::int64_t) override {
        return next_.fetch_add(1, std::memory_order_relaxed);
    }
    void setProgress(TransferHandle, std::int64_t) override {}
    void sent(TransferHandle, std::int64_t, std::int64_t) override {}
    void remove(TransferHandle) override {}

private:
    std::atomic<TransferHandle> next_{1};
};

std::string catalogueSummary(const DirectoryList& list, const ShareCatalogue& catalogue) {
    const auto entries = catalogue.snapshot();
    return "catalogue: " + std::to_string(entries->size()) + (entries->size() == 1 ? " file" : " files") +
           " from " + std::to_string(list.rowCount()) + (list.rowCount() == 1 ? " folder" : " folders");
}

} // namespace

int run(char* programName, std::uint16_t port, const store_location::Located& store,
        std::shared_ptr<LogWriter> stderrMirror) {
    int qtArgc = 1;
    char* qtArgv[] = {programName, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    QCoreApplication::setApplicationName("Reelhouse");
    // From here on a stop signal waits in the closer's pipe, so one that comes
    // during start-up still ends in an orderly stop once the loop runs.
    SignalCloser stopOnSignal([] { QCoreApplication::quit(); });

    auto log = std::make_shared<StderrLog>(stderrMirror);
    auto display = std::make_shared<NoTransferDisplay>();
    auto catalogue = std::make_shared<ShareCatalogue>();
    log->append(store_location::describe(store.storePath, store.source));

    ServerContext context{log, display, catalogue};
    const std::shared_ptr<const ServerLimits> limits = context.limits; // shared with the players' HTTP port
    Listener listener(context);
    try {
        listener.start(port);
    } catch (const std::exception& e) {
        log->append(std::string("reelhouse: ") + e.what());
        return EXIT_FAILURE;
    }
    log->append("listening on port " + std::to_string(listener.port()));

    DirectoryList list;
    list.setStoreFolder(store.storePath.parent_path());
    if (const Expected<void> opened = list.open(); !opened)
        log->append("Could not read the directory list " + list.storePath().string() + ": " + opened.error() +
                    ". The list starts empty.");
    // The catalogue follows the disk as in the window: the rows' folders are
    // watched (when the AutoRescan setting is on), armed before each scan.
    RescanTrigger rescan(log);
    const auto rebuild = [&] {
        listener.setPerClientLimit(static_cast<int>(list.settings().value(Setting::ConnectionsPerAddress)));
        rescan.watcher().setPollInterval(std::chrono::seconds(list.settings().value(Setting::PollIntervalSeconds)));
        RebuildAndWatch(list, *catalogue, &rescan.watcher(), list.settings().flag(Setting::AutoRescan));
    };
    QObject::connect(&rescan, &RescanTrigger::rescanDue, [&] { rebuild(); });
    rebuild();
    log->append(catalogueSummary(list, *catalogue));

    // Players on the network, as in the window, while the store's setting says so.
    std::unique_ptr<MediaServer> players;
    const auto applyPlayers = [&] {
        const bool serve = list.settings().flag(Setting::ServeUpnp);
        const auto httpPort = static_cast<std::uint16_t>(list.settings().value(Setting::HttpPort));
        const auto descriptionPort = static_cast<std::uint16_t>(list.settings().value(Setting::UpnpDescriptionPort));
        if (players && serve && players->requestedHttpPort() == httpPort
            && players->requestedDescriptionPort() == descriptionPort) {
            players->catalogueChanged();
            return;
        }
        players.reset();
        if (!serve) {
            log->append("UPnP/DLNA: off (Serve to UPnP/DLNA players)");
            return;
        }
        MediaServer::Options options;
        options.httpPort = httpPort;
        options.descriptionPort = descriptionPort;
        options.storePath = list.storePath();
        options.limits = limits;
        players = std::make_unique<MediaServer>(options, log, display, catalogue);
        try {
            players->start(); // it says "serving" itself once announced
        } catch (const std::exception& e) {
            players.reset();
            log->append(std::string("UPnP/DLNA could not start: ") + e.what());
        }
    };
    applyPlayers();
    QObject::connect(&rescan, &RescanTrigger::rescanDue, [&] {
        if (players) players->catalogueChanged();
    });

    StoreWatcher watcher(list.storePath(), [&] {
        const auto reloaded = list.reload();
        if (!reloaded) {
            log->append("Could not re-read the directory list: " + reloaded.error());
            return;
        }
        if (*reloaded != DirectoryList::Reload::Replaced) return;
        rebuild();
        log->append("directory list re-read; " + catalogueSummary(list, *catalogue));
        applyPlayers();
    });

    const int code = QCoreApplication::exec();
    players.reset(); // byebye to the players, then the HTTP port closes

    if (const Expected<void> closed = list.close(); !closed)
        log->append("Could not save the directory list at exit: " + closed.error());
    listener.stop();
    log->append("stopped");
    return code;
}

} // namespace headless_server
