// The one service core: start-up, shutdown, rebuilds and the one place settings are applied.
#include "app/service.h"

#include <QStringList>
#include <QTimer>

#include <algorithm>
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
#include "catalogue/directory_store.h"
#include "catalogue/folder_watcher.h"
#include "catalogue/listen_on.h"
#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/server_limits.h"
#include "server/socket.h"
#include "upnp/media_server.h"

namespace {
// The "Listen on" text a store file holds, read before the list is opened
// (the port binds first); a file that cannot be read gives the default.
std::string storedListenOn(const std::filesystem::path& storePath) {
    std::error_code error;
    if (!std::filesystem::exists(storePath, error)) return {};
    const auto loaded = directory_store::load(storePath, DirectoryList::kFieldWidth);
    if (!loaded) return {};
    return Settings::fromStored(loaded->settings).text(Setting::ListenOn);
}
} // namespace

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
    listening_ = resolveListenOn(storedListenOn(options_.storeFolder / DirectoryList::kStoreName));
    try {
        // A client that connects now waits for the first catalogue.
        listener_->bind(options_.port, listening_.numbers());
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
    delete listenRecheck_;
    listenRecheck_ = nullptr;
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
    face_.mediaDetailsProgress = nullptr;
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

bool Service::changeTextSetting(Setting setting, const std::string& text) {
    if (!directories_.setTextSetting(setting, text)) return false;
    if (storeWatcher_) storeWatcher_->acknowledge();
    applySettings();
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
    applyListenOn();
    applyPlayers();
    // The face's own parts (the window's log view keeps LogLinesKept lines).
    emit settingsApplied();
}

// Players on the network: the UPnP/DLNA service runs while "Serve to UPnP/DLNA
// players" is on, on the "HTTP port" and "UPnP description port" settings'
// ports (or the next free ones), and starts again when any of them changes.
// It logs "serving" itself once announced and reports its status text; one
// that cannot start is reported, and the protocol's port goes on alone.
void Service::applyPlayers() {
    if (!options_.players || !playersDue_) return;
    const Settings& settings = directories_.settings();
    const bool serve = settings.flag(Setting::ServeUpnp);
    const auto httpPort = static_cast<std::uint16_t>(settings.value(Setting::HttpPort));
    const auto descriptionPort = static_cast<std::uint16_t>(settings.value(Setting::UpnpDescriptionPort));
    const std::vector<std::uint32_t> addresses = listening_.numbers();
    if (playersApplied_ && serve == serveApplied_ &&
        (!serve || (httpPort == httpPortApplied_ && descriptionPort == descriptionPortApplied_ &&
                    addresses == playersAddressesApplied_)))
        return;
    players_.reset();
    ++playersGeneration_;
    playersApplied_ = true;
    serveApplied_ = serve;
    httpPortApplied_ = httpPort;
    descriptionPortApplied_ = descriptionPort;
    playersAddressesApplied_ = addresses;
    if (!serve) {
        log("UPnP/DLNA: off (Serve to UPnP/DLNA players)");
        setPlayersStatus({});
        return;
    }
    if (addresses.empty()) {
        log("UPnP/DLNA: not started, as \"Listen on\" matches no address");
        setPlayersStatus("UPnP/DLNA: not announced (\"Listen on\" matches no address)");
        return;
    }
    MediaServer::Options options;
    options.httpPort = httpPort;
    options.descriptionPort = descriptionPort;
    options.addresses = addresses;
    options.storePath = directories_.storePath();
    options.limits = limits_;
    options.refusals = face_.refusals;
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
    options.mediaDetails = true;
    options.detailsCache = options_.detailsCache;
    options.onDetailsProgress = [this, generation = playersGeneration_](std::size_t done, std::size_t total) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, done, total] {
                if (generation == playersGeneration_ && face_.mediaDetailsProgress)
                    face_.mediaDetailsProgress(done, total);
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

ListenAddresses Service::resolveListenOn(const std::string& text) const {
    const Expected<std::vector<ListenEntry>> entries = ParseListenOn(text);
    // A stored text is checked when read: one refused then never gets here.
    return ResolveListenOn(entries ? *entries : std::vector<ListenEntry>{}, LocalAddresses());
}

// "Listen on": the protocol's port is re-bound when the list resolves to
// other addresses than it listens on (the players' side follows in
// applyPlayers). Where it listens is logged at each change (the faces say
// where it listens at start); the entries that match nothing, at start and
// whenever they change.
void Service::applyListenOn() {
    if (!listener_ || stopped_) return;
    const std::string& text = directories_.settings().text(Setting::ListenOn);
    ListenAddresses next = resolveListenOn(text);
    if (next.numbers() != listener_->addresses()) {
        try {
            listener_->rebind(next.numbers());
        } catch (const std::exception& e) {
            next.problems.push_back(std::string("Listen on: ") + e.what());
        }
        // What it listens on now, whichever way the re-bind went.
        const std::vector<std::uint32_t> bound = listener_->addresses();
        if (bound != next.numbers()) {
            next.everywhere = bound == std::vector<std::uint32_t>{kAnyAddress};
            std::erase_if(next.addresses, [&](const ListenAddresses::Address& a) {
                return next.everywhere || std::find(bound.begin(), bound.end(), a.address) == bound.end();
            });
        }
    }
    const bool first = !listenApplied_;
    listenApplied_ = true;
    const ListenAddresses before = std::exchange(listening_, std::move(next));
    if (first || listening_.problems != before.problems) {
        for (const std::string& problem : listening_.problems) log(problem);
    }
    const bool moved = listening_.addresses != before.addresses || listening_.everywhere != before.everywhere;
    if (moved && !first)
        log("port " + std::to_string(port()) + ": listening on " + listening_.describe());

    // An interface may come up, or change its address, later: looked at again
    // while the list names one or an entry matched nothing.
    const Expected<std::vector<ListenEntry>> entries = ParseListenOn(text);
    const bool recheck = !listening_.problems.empty() ||
                         (entries && std::any_of(entries->begin(), entries->end(),
                                                 [](const ListenEntry& entry) { return !entry.isAddress; }));
    if (recheck && !listenRecheck_) {
        listenRecheck_ = new QTimer(this);
        listenRecheck_->setInterval(kListenRecheck);
        connect(listenRecheck_, &QTimer::timeout, this, [this] {
            applyListenOn();
            applyPlayers();
        });
        listenRecheck_->start();
    } else if (!recheck && listenRecheck_) {
        delete listenRecheck_;
        listenRecheck_ = nullptr;
    }
    if (first || !(listening_ == before)) emit listeningChanged();
}

QString Service::listeningStatus() const {
    const QString port = QString::number(this->port());
    if (listening_.everywhere) return QString("Listening on port %1").arg(port);
    if (listening_.addresses.empty()) return QString("Port %1: listening on no address").arg(port);
    return QString("Listening on port %1 at %2").arg(port, QString::fromLocal8Bit(listening_.describe()));
}

QString Service::listenProblems() const {
    QStringList lines;
    for (const std::string& problem : listening_.problems) lines << QString::fromLocal8Bit(problem);
    return lines.join('\n');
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
