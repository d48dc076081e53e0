// The main window: catalogue, directory list editor, debug log and transfer panels.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"

class DebugLog;
class DirectoryGridModel;
class ExtraOptionsTab;
class LogWriter;
struct ServerLimits;
class RefusalRecord;
class RescanTrigger;
class SharedDirsTab;
class SharedFilesTab;
class Listener;
class QPlainTextEdit;
class QTabWidget;
class ShareCatalogue;
class SharedMediaView;
class StatusLine;
class StoreWatcher;
class TransferDisplay;
class TransferPanelStack;
class WindowAdapter;

// The program's only window. Building it starts the server and opens the
// directory list; destroying it closes the list (saving it if changed) and
// stops the server, closing every connection.
//
// Controls carry their design names as object names: PageControl1 with
// TabSheet1..TabSheet6, ListView1, DBGrid1, Panel1, DBNavigator1,
// SpeedButton1, Memo1, ScrollBox1, StatusBar1 (its text in lblStatus),
// MainMenu1 (File1 > Rescanfolders1, Exit1; Help1 > About1). Boxes are named
// ErrorBox, AboutBox, DeleteBox (a delete asks first: it saves and rebuilds at
// once) and QuitBox (closing while transfers are open asks first; a signal
// closes through closeWithoutAsking()).
//
// Editing "Shared Dirs": an insert (navigator, Insert key) opens the new
// row's Directory editor; Enter posts, Escape cancels (see DirectoryGrid);
// leaving the row, switching tab or closing the window posts. Each row's
// outcome shows in the grid's third column after every rebuild.
//
// The server reaches the log view and the panel stack through one
// WindowAdapter: connection threads post, the GUI thread carries out, and
// whatever arrives after the window is gone is dropped. Refused requests go to
// a RefusalRecord that the "Shared Files" tab (TabSheet3) shows.
//
// The catalogue follows the disk: the folders the rows search are watched
// (RescanTrigger), and every change there runs the same rebuild a post runs.
// The settings live in the directory list (and its store file); "Extra
// Options" (TabSheet4) changes them, and applySettings() is the one place
// that hands them to the parts they govern.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Asks the operator for a file or a folder (with its trailing '/'); nullopt
    // (or an empty text) when cancelled. The default is FolderChooser.
    using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;

    // Lines the debug log view keeps; older ones drop off its top.
    static constexpr int kLogLinesKept = 10000;

    // Starts listening on `port` (0: any free port) and loads the directory
    // list from `storeFolder`/directories.cds. Throws std::system_error when
    // the port cannot be bound; no window exists then. Every log line also
    // goes to `stderrMirror`, when given.
    MainWindow(std::uint16_t port, const std::filesystem::path& storeFolder,
               std::shared_ptr<LogWriter> stderrMirror = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Replaces the open-file dialog of the browse button (OpenDialog1).
    void setFileChooser(FileChooser chooser);

    std::uint16_t serverPort() const;
    const DirectoryList& directoryList() const { return directories_; }
    std::shared_ptr<DebugLog> debugLog() const;
    std::shared_ptr<TransferDisplay> transferDisplay() const;
    std::shared_ptr<const RefusalRecord> refusals() const;
    const ShareCatalogue& catalogue() const { return *catalogue_; }

    // The lines the log view keeps (the "Debug log lines kept" setting).
    void setLogLinesKept(int lines);
    // The catalogue for a reader that may outlive a call: a service beside the server.
    std::shared_ptr<const ShareCatalogue> sharedCatalogue() const { return catalogue_; }
    // The limits of port 1400, which the players' HTTP port shares.
    std::shared_ptr<const ServerLimits> serverLimits() const { return serverLimits_; }
    // Runs on the GUI thread after each rebuild of the catalogue, once it is published.
    void setAfterRebuild(std::function<void()> hook) { afterRebuild_ = std::move(hook); }
    // One part of the status line, by key, for a service beside the server; empty removes it.
    void setStatusPart(const QString& key, const QString& text);

    // The design's FormCreate: the first catalogue rebuild once the list is open.
    void onCreated();
    // The design's ClientDataSet1AfterPost: rebuilds the catalogue after each
    // post or delete, and leaves the last row current, as a walk over the list would.
    void onDirectoriesPosted();
    // The design's SpeedButton1Click: sets the row's folder from a chosen file.
    void onBrowseClicked();
    // A change in a watched folder, or a polled folder's turn: the rebuild a
    // post runs, without moving the list's current row.
    void onFoldersChanged();
    // Sets one setting from "Extra Options", saves it and applies it.
    void changeSetting(Setting setting, long long value);
    void resetSettings();
    // File > Rescan folders: the full rebuild a post runs, from the folders as they are now.
    void rescan();

    // The text to show when the window cannot be built (the caught exception
    // of the constructor): a taken port says what that usually means.
    static QString startFailureText(const std::exception& error, std::uint16_t port);

signals:
    // After any setting changed and was applied; read them from directoryList().settings().
    void settingsChanged();

public slots:
    // Closes without asking about open transfers (SIGINT, SIGTERM).
    void closeWithoutAsking();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void rebuildCatalogue();
    void applySettings();
    void settingsWereChanged(Setting setting);
    void postOnLeavingTab();
    void askToQuit(int transfers);
    void updateStatus();
    void reportOpen(const Expected<void>& opened);
    // Another program (`reelhouse shares`) changed the store file.
    void onStoreFileChanged();
    // An error box (it does not block) and the same line in the log.
    void reportError(const QString& message);
    void showErrorBox(const QString& message);
    void shutDown();

    // Declared before the controls: the list outlives every view of it.
    DirectoryList directories_;
    std::shared_ptr<ShareCatalogue> catalogue_;
    std::shared_ptr<RefusalRecord> refusals_;
    std::shared_ptr<LogWriter> stderrMirror_;
    std::shared_ptr<WindowAdapter> adapter_;
    std::shared_ptr<ServerLimits> serverLimits_;
    std::unique_ptr<Listener> listener_;
    RescanTrigger* rescan_ = nullptr;
    FileChooser chooseFile_;
    std::function<void()> afterRebuild_;
    bool shutDown_ = false;
    bool quitting_ = false; // the operator (or a signal) said yes to closing

    QTabWidget* pages_ = nullptr;
    SharedMediaView* sharedMedia_ = nullptr;
    SharedDirsTab* sharedDirs_ = nullptr;
    DirectoryGridModel* gridModel_ = nullptr; // the Shared Dirs tab's
    QPlainTextEdit* logView_ = nullptr;
    TransferPanelStack* panels_ = nullptr;
    StatusLine* statusLine_ = nullptr;
    SharedFilesTab* sharedFiles_ = nullptr;
    ExtraOptionsTab* extraOptions_ = nullptr;
    StoreWatcher* storeWatcher_ = nullptr;
};
