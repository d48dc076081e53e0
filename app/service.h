// The one service core: what runs, whichever face shows it (the window or --headless).
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/directory_list.h"
#include "catalogue/expected.h"
#include "catalogue/settings.h"
#include "catalogue/share_explainer.h"
#include "server/local_addresses.h"

class DebugLog;
class FolderWatcher;
class Listener;
class MediaServer;
class RefusalLog;
class RescanTrigger;
struct ServerLimits;
class ShareCatalogue;
class StoreWatcher;
class TransferDisplay;
namespace server_lock {
class Lock;
}
class QTimer;

// Owns the directory list (with its settings), the catalogue, the listener on
// the protocol's port, the players' side (MediaServer: HTTP and UPnP), the
// automatic rescan (RescanTrigger) and the store watcher, and applies the
// settings to them in one place (applySettings). A face (the window, or the
// headless mode's standard error) gives it a log and a transfer display in
// start() and shows what it reports through the signals below.
//
// "Listen on" decides the addresses the protocol's port, the HTTP port and
// the announcements use: every interface, or the listed interfaces' and
// addresses' (names resolved when applied, and again every
// kListenRecheck while the list names an interface or an entry matched
// nothing, so an interface that comes up later is taken). An entry that
// matches nothing is logged, shown by listenProblems() and skipped; when no
// entry matches, the ports serve on no address until one does. A change
// re-binds the protocol's port (its open connections go on) and restarts
// the players' side.
//
// Start-up, in this order: the store is claimed for this server's life
// (server_lock.h: another server on it, whatever its port, makes start()
// throw server_lock::StoreInUse, and nothing else starts; a lock that cannot
// be made is logged and the server goes on without); the listener binds, on the store's "Listen on"
// addresses (a port that cannot be bound throws, and nothing else starts); the list opens (an unreadable store file
// is logged, and the list starts empty); the settings are applied; the
// catalogue is built (watching the rows' folders when AutoRescan is on);
// only then are clients taken (one that connected meanwhile waited in the
// backlog, so none is told of an empty catalogue); the players' side starts
// when ServeUpnp is on; the store file is watched.
// stop() goes the other way: no rescan or store watch any more, the players
// get their byebye and the HTTP port closes, the list is closed (saved when it
// changed), the listener stops, closing every connection, and the store is let go.
//
// After each post or delete of the list the catalogue is rebuilt and the last
// row made current; a change of the store file by another program (`reelhouse
// shares`) re-reads the list, applies its settings and rebuilds. Each rebuild
// tells the players' side, and logs each row whose folder this server's user
// cannot list when it comes to be so ("row 2: the user reelhouse cannot
// search /home/ann (drwx------ ann:ann); the row shares nothing") and when it
// no longer is ("row 2: /home/ann/Videos/ can be read again"); a rebuild that
// changes no row's state logs nothing.
//
// Lives on one thread with a Qt event loop (the GUI thread, or the main thread
// of a QCoreApplication); every call and signal belongs to it.
class Service : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::uint16_t port = 0; // the protocol's port (the program's is 1400); 0: any free one
        std::filesystem::path storeFolder; // holds directories.cds
        // False keeps the players' side off whatever ServeUpnp says: for a
        // face under test that needs the protocol's port only.
        bool players = true;
        // The face has no window: what a second program is told to stop.
        bool headless = false;
        // The players' side's cache of media details; empty: the per-user
        // cache folder's (the system service keeps it beside its store).
        std::filesystem::path detailsCache;
    };

    // What the face lends the service while it runs.
    struct Face {
        std::shared_ptr<DebugLog> log;
        std::shared_ptr<TransferDisplay> display;
        std::shared_ptr<RefusalLog> refusals; // may be null
        // How the list is opened and re-read: a face whose views show the
        // list wraps both so they follow. Empty: the list's own.
        std::function<Expected<void>()> openList;
        std::function<Expected<DirectoryList::Reload>()> reloadList;
        // How far the players' side has come probing the listed files for
        // their media details: `done` of `total`. Called on the service's
        // thread; may be empty.
        std::function<void(std::size_t done, std::size_t total)> mediaDetailsProgress;
    };

    explicit Service(Options options, QObject* parent = nullptr);
    ~Service() override; // stops
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts everything, in the order above. Throws std::system_error when
    // the port cannot be bound ("bind 0.0.0.0:1400: Address already in use");
    // nothing runs then and nothing was written.
    void start(Face face);
    // What to tell the operator when start() threw: a taken port says what
    // that usually means ("port 1400 is in use: is Reelhouse already
    // running? (bind 0.0.0.0:1400: Address already in use)").
    static std::string startFailureText(const std::exception& error, std::uint16_t port);
    // Stops everything, in the order above; once only, later calls do nothing.
    // Fails when the list could not be saved (the log says so too).
    Expected<void> stop();

    std::uint16_t port() const;
    // Where the protocol's port listens, as the status line says it:
    // "Listening on port 1400", "Listening on port 1400 at 192.168.1.20
    // (eth0)", "Port 1400: listening on no address".
    QString listeningStatus() const;
    // The "Listen on" entries that match nothing now, one line each; empty when all do.
    QString listenProblems() const;
    static constexpr std::chrono::seconds kListenRecheck{30};
    DirectoryList& directories() { return directories_; }
    const DirectoryList& directories() const { return directories_; }
    const ShareCatalogue& catalogue() const { return *catalogue_; }
    // The rows the last rebuild searched, in list order.
    const std::vector<ShareRowText>& rows() const { return rows_; }
    // For each of rows(): why this server's user cannot list its folder
    // (folder_access.h), or empty.
    const std::vector<std::string>& rowAccess() const { return rowAccess_; }
    // The watcher that follows the rows' folders; null once stopped.
    const FolderWatcher* folderWatcher() const;
    // What the players' side is doing, as the status line shows it ("UPnP/DLNA
    // on HTTP port 8200, description port 8201", "UPnP/DLNA: not announced
    // (REASON)"); empty when off.
    const QString& playersStatus() const { return playersStatus_; }

    // Rebuilds the catalogue from the folders as they are now.
    void rescan();
    // Sets one setting, saves it and applies it; true when its value changed.
    bool changeSetting(Setting setting, long long value);
    // Sets a text setting ("Listen on"), saves it and applies it; true when its
    // value changed. A text the setting refuses changes nothing.
    bool changeTextSetting(Setting setting, const std::string& text);
    // Every setting back to its default, saved and applied; true when any changed.
    bool resetSettings();

signals:
    // After each rebuild, once the catalogue is published.
    void catalogueRebuilt();
    // After the settings were applied (at start, after a change, after a re-read).
    void settingsApplied();
    // After another program changed the store file and it was read: Replaced
    // (the list and its settings were taken, applied and rebuilt) or Kept (a
    // change made here is pending and will be saved over it).
    void storeFileRead(DirectoryList::Reload how);
    // What the operator should see at once (the store file could not be read
    // at start, or a save failed); the log has the same text.
    void failed(const QString& message);
    void playersStatusChanged(const QString& text);
    // Where the protocol's port listens changed (listeningStatus(), listenProblems()).
    void listeningChanged();

private:
    void rebuild();
    void reportAccess();
    void applySettings();
    void applyPlayers();
    void applyListenOn();
    ListenAddresses resolveListenOn(const std::string& text) const;
    void setPlayersStatus(const QString& text);
    void onPosted();
    void onStoreFileChanged();
    void log(const std::string& line) const;

    Options options_;
    Face face_;
    std::unique_ptr<server_lock::Lock> storeLock_;
    DirectoryList directories_;
    std::shared_ptr<ShareCatalogue> catalogue_;
    std::shared_ptr<ServerLimits> limits_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<MediaServer> players_;
    RescanTrigger* rescan_ = nullptr;
    StoreWatcher* storeWatcher_ = nullptr;
    std::vector<ShareRowText> rows_;
    std::vector<std::string> rowAccess_;
    std::map<std::pair<std::string, std::string>, std::string> accessSeen_; // row text -> its rowAccess_
    ListenAddresses listening_; // as the listener was last bound, with the entries that matched nothing
    bool listenApplied_ = false; // the first applyListenOn() says where it listens
    QTimer* listenRecheck_ = nullptr;
    QString playersStatus_;
    bool started_ = false;
    bool stopped_ = false;
    bool playersDue_ = false; // the first catalogue is built: the players' side may start
    // The players' side as last applied: its switch and HTTP port.
    bool playersApplied_ = false;
    bool serveApplied_ = false;
    std::uint16_t httpPortApplied_ = 0;
    std::uint16_t descriptionPortApplied_ = 0;
    std::vector<std::uint32_t> playersAddressesApplied_;
    // Counts the players' servers started and stopped, so that a status text
    // still queued from one stopped since is dropped.
    unsigned playersGeneration_ = 0;
};
