// The service core without a window: run under QCoreApplication, its log on standard error.
#include "app/headless_server.h"

#include <QCoreApplication>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/service.h"
#include "app/signal_close.h"
#include "app/store_location.h"
#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"
#include "server/log_writer.h"
#include "server/transfer_display.h"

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
    log->append(store_location::describe(store.storePath, store.source));

    Service service(Service::Options{.port = port,
                                     .storeFolder = store.storePath.parent_path(),
                                     .headless = true,
                                     .detailsCache = store_location::detailsCache(store)});
    QObject::connect(&service, &Service::storeFileRead, [&](DirectoryList::Reload how) {
        if (how == DirectoryList::Reload::Replaced)
            log->append("directory list re-read; " + catalogueSummary(service.directories(), service.catalogue()));
    });
    Service::Face face;
    face.log = log;
    face.display = std::make_shared<NoTransferDisplay>();
    try {
        service.start(std::move(face));
    } catch (const std::exception& e) {
        log->append("reelhouse: " + Service::startFailureText(e, port));
        return EXIT_FAILURE;
    }
    std::string listening = service.listeningStatus().toLocal8Bit().toStdString();
    listening[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(listening[0]))); // "listening on port 1400"
    log->append(listening);
    log->append(catalogueSummary(service.directories(), service.catalogue()));

    const int code = QCoreApplication::exec();
    (void)service.stop(); // a list that cannot be saved is in the log
    log->append("stopped");
    return code;
}

} // namespace headless_server
