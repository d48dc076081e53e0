// The one service core: start-up, shutdown, rebuilds and the one place settings are applied.
#include "app/service.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/folder_access.h"
#include "app/rescan_trigger.h"
#include "app/server_lock.h"
#include "app/store_watcher.h"
#include "catalogue/folder_watcher.h"
#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/server_limits.h"
#include "upnp/media_server.h"
#ifdef REELHOUSE_ART
#include "app/store_location.h"
#include "media/details_cache.h"
#include "upnp/art_store.h"
#endif

Service::Service(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), catalogue_(std::make_shared<ShareCatalogue>()),
      limits_(std::make_shared<ServerLimits>()) {}

Service::~Service() {
    (void)stop();
}

void Service::start(Face face) {
    face_ = std::move(face);
    const std::filesystem::path storePath = options_.storeFolder / DirectoryList::kStoreName;
    Expected<server_lock::Lock, server_lock::TakeFailure> claimed =
        server_lock::take(storePath, server_lock::self(!options_.headless));
    if (!claimed && claimed.failure().inUse) {
        face_ = {};
        throw server_lock::StoreInUse(claimed.error());
    }
    if (!claimed)
        log(claimed.error() + ": a second server on this list would not be refused");
    else
        storeLock_ = std::make_unique<server_lock::Lock>(std::move(*claimed));
    ServerContext context{face_.log, face_.display, catalogue_};
    context.refusals = face_.refusals;
    context.limits = limits_;
    listener_ = std::make_unique<Listener>(std::move(context));
    try {
        listener_->bind(options_.port); // a client that connects now waits for the first catalogue
    } catch (...) {
        listener_.reset();
        storeLock_.reset();
        face_ = {};
        throw;
    }
    started_ = true;

    directories_.setAfterPost([this] { onPosted(); });
    directories_.setOnStoreError([this](const std::string& error) {
        const std::string message = "Could not save the directory list: " + error + ". The list keeps the change.";
        log(message);
        emit failed(QString::fromLocal8Bit(message));
    });
    directories_.setStoreFolder(options_.storeFolder);
    const Expected<void> opened = face_.openList ? face_.openList() : directories_.open();
    if (!opened) {
        const std::string message = "Could not read the directory list " + directories_.storePath().string() + ": " +
                                    opened.error() + ". The list starts empty.";
        log(message);
        emit failed(QString::fromLocal8Bit(message));
    }

    rescan_ = new RescanTrigger(face_.log, this); // it logs folders that fall back to polling
    connect(rescan_, &RescanTrigger::rescanDue, this, &Service::rebuild);
    applySettings();
    rebuild();
    listener_->acceptConnections();
    // The players' side starts with the first catalogue already built.
    playersDue_ = true;
    applyPlayers();
    storeWatcher_ = new StoreWatcher(directories_.storePath(), [this] { onStoreFileChanged(); }, this);
}

Expected<void> Service::stop() {
    if (!started_ || stopped_) return Done();
    stopped_ = true;
    delete storeWatcher_;
    storeWatcher_ = nullptr;
    delete rescan_; // no rebuild from the disk any more: the watcher's thread ends here
    rescan_ = nullptr;
    directories_.setAfterPost({}); // no rebuild for an edit posted at exit
    players_.reset();              // byebye to the players, then the HTTP port closes
    ++playersGeneration_;
    playersStatus_.clear();
    Expected<void> closed = directories_.close();
    if (!closed) {
        closed = Failure{"Could not save the directory list at exit: " + closed.error()};
        log(closed.error());
    }
    listener_->stop();
    storeLock_.reset();
    face_.openList = nullptr;
    face_.reloadList = nullptr;
    return closed;
}

std::uint16_t Service::port() const {
    return listener_ ? listener_->port() : 0;
}

const FolderWatcher* Service::folderWatcher() const {
    return rescan_ ? &rescan_->watcher() : nullptr;
}

void Service::rescan() {
    rebuild();
}

bool Service::changeSetting(Setting setting, long long value) {
    if (!directories_.setSetting(setting, value)) return false;
    if (storeWatcher_) storeWatcher_->acknowledge(); // our own save is no outside change
    applySettings();
    if (setting == Setting::AutoRescan || setting == Setting::PollIntervalSeconds ||
        setting == Setting::ListOutsideLinks || setting == Setting::IncludeSubfolders)
        rebuild();
    return true;
}

bool Service::resetSettings() {
    if (!directories_.resetSettings()) return false;
    if (storeWatcher_) storeWatcher_->acknowledge();
    applySettings();
    rebuild();
    return true;
}

void Service::rebuild() {
    if (stopped_) return;
    const Settings& settings = directories_.settings();
    rows_ = RebuildAndWatch(directories_, *catalogue_, rescan_ ? &rescan_->watcher() : nullptr,
                            settings.flag(Setting::AutoRescan),
                            ScanOptions{settings.flag(Setting::ListOutsideLinks),
                                        settings.flag(Setting::IncludeSubfolders)});
    reportAccess();
    if (players_) players_->catalogueChanged();
    emit catalogueRebuilt();
}

// Keyed by the row's text, not its place: a row deleted above another does
// not make that one news.
void Service::reportAccess() {
    static const std::optional<folder_access::Reader> user = folder_access::currentUser();
    std::map<std::pair<std::string, std::string>, std::string> seen;
    rowAccess_.assign(rows_.size(), std::string());
    std::error_code missing;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const ShareRowText& row = rows_[i];
        const SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        if (!user || row.directory.empty() || row.mask.empty() || place.namePattern.empty()) continue;
        std::string problem = folder_access::problem(place.folder, *user).value_or("");
        const auto key = std::make_pair(row.directory, row.mask);
        const auto before = accessSeen_.find(key);
        const bool was = before != accessSeen_.end() && !before->second.empty();
        const std::string name = "row " + std::to_string(i + 1) + ": ";
        if (!problem.empty() && (!was || problem != before->second))
            log(name + problem + "; the row shares nothing");
        else if (problem.empty() && was && std::filesystem::is_directory(place.folder, missing))
            log(name + place.folder + " can be read again"); // (a folder gone is the rebuild's own news)
        rowAccess_[i] = problem;
        seen[key] = std::move(problem);
    }
    accessSeen_ = std::move(seen);
}

void Service::applySettings() {
    const Settings& settings = directories_.settings();
    limits_->greetingDeadline = std::chrono::seconds(settings.value(Setting::GreetingDeadlineSeconds));
    limits_->connectionsPerAddress = static_cast<int>(settings.value(Setting::ConnectionsPerAddress));
    if (rescan_)
        rescan_->watcher().setPollInterval(std::chrono::seconds(settings.value(Setting::PollIntervalSeconds)));
    applyPlayers();
    // The face's own parts (the window's log view keeps LogLinesKept lines).
    emit settingsApplied();
}

// Players on the network: the UPnP/DLNA service runs while "Serve to UPnP/DLNA
// players" is on, on the "HTTP port" and "UPnP description port" settings'
// ports (or the next free ones), and starts again when any of them changes.
// It logs "serving" itself once announced and reports its status text; one
// that cannot start is reported, and the protocol's port goes on alone.
#ifdef REELHOUSE_ART
namespace {

// The cache of media details and art: beside the store for the system
// service, which has no cache folder of its own; the user's otherwise.
std::filesystem::path mediaCachePath(const std::filesystem::path& store) {
    if (store.parent_path() == store_location::kSystemFolder) return store.parent_path() / "media.db";
    return DetailsCache::defaultPath();
}

} // namespace
#endif

void Service::applyPlayers() {
    if (!options_.players || !playersDue_) return;
    const Settings& settings = directories_.settings();
    const bool serve = settings.flag(Setting::ServeUpnp);
    const auto httpPort = static_cast<std::uint16_t>(settings.value(Setting::HttpPort));
    const auto descriptionPort = static_cast<std::uint16_t>(settings.value(Setting::UpnpDescriptionPort));
    if (playersApplied_ && serve == serveApplied_ &&
        (!serve || (httpPort == httpPortApplied_ && descriptionPort == descriptionPortApplied_)))
        return;
    players_.reset();
    ++playersGeneration_;
    playersApplied_ = true;
    serveApplied_ = serve;
    httpPortApplied_ = httpPort;
    descriptionPortApplied_ = descriptionPort;
    if (!serve) {
        log("UPnP/DLNA: off (Serve to UPnP/DLNA players)");
        setPlayersStatus({});
        return;
    }
    MediaServer::Options options;
    options.httpPort = httpPort;
    options.descriptionPort = descriptionPort;
    options.storePath = directories_.storePath();
    options.limits = limits_;
    options.refusals = face_.refusals;
#ifdef REELHOUSE_ART
    if (!art_) {
        std::shared_ptr<DetailsCache> cache;
        if (const auto path = mediaCachePath(directories_.storePath()); !path.empty()) {
            auto opened = DetailsCache::open(path);
            if (opened)
                cache = std::move(*opened);
            else
                log("media art: no cache, art is made for each request: " + opened.error());
        }
        art_ = std::make_shared<ArtStore>(std::move(cache), face_.log, ArtStore::Options{});
    }
#endif
    options.art = art_;
    // The status comes from the server's own thread; a text still queued from
    // a server stopped since is dropped. None comes after stop() returns, and
    // the server stops before the service goes.
    options.onStatus = [this, generation = playersGeneration_](std::string text) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, text = QString::fromLocal8Bit(text)] {
                if (generation == playersGeneration_) setPlayersStatus(text);
            },
            Qt::QueuedConnection);
    };
    players_ = std::make_unique<MediaServer>(options, face_.log, face_.display, catalogue_);
    try {
        players_->start();
    } catch (const std::exception& e) {
        players_.reset();
        ++playersGeneration_;
        log(std::string("UPnP/DLNA could not start: ") + e.what());
        setPlayersStatus(QString("UPnP/DLNA off: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void Service::setPlayersStatus(const QString& text) {
    if (text == playersStatus_) return;
    playersStatus_ = text;
    emit playersStatusChanged(text);
}

void Service::onPosted() {
    if (storeWatcher_) storeWatcher_->acknowledge(); // our own save is no outside change
    rebuild();
    // Runs inside the post, whose caller then learns where the current row went.
    if (directories_.state() == DirectoryList::State::Browse) directories_.last();
}

void Service::onStoreFileChanged() {
    const Expected<DirectoryList::Reload> reloaded = face_.reloadList ? face_.reloadList() : directories_.reload();
    if (!reloaded) {
        log("Could not re-read the directory list: " + reloaded.error());
        return;
    }
    if (*reloaded == DirectoryList::Reload::Same) return;
    if (*reloaded == DirectoryList::Reload::Replaced) {
        applySettings();
        rebuild();
    }
    emit storeFileRead(*reloaded);
}

void Service::log(const std::string& line) const {
    if (face_.log) face_.log->append(line);
}

std::string Service::startFailureText(const std::exception& error, std::uint16_t port) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system && system->code() == std::errc::address_in_use)
        return "port " + std::to_string(port) + " is in use: is Reelhouse already running? (" + error.what() + ")";
    return error.what();
}
