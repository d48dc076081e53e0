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
class Service;
class DirectoryGridModel;
class ExtraOptionsTab;
class LogWriter;
class RefusalRecord;
class SharedDirsTab;
class SharedFilesTab;
class QPlainTextEdit;
class QTabWidget;
class ShareCatalogue;
class SharedMediaView;
class StatusLine;
class TransferDisplay;
class TransferPanelStack;
class WindowAdapter;

// The program's only window: it shows a Service. Building it starts the
// service (the server, the directory list, the catalogue and what follows
// them); destroying it stops the service, which closes the list (saving it if
// changed) and stops the server, closing every connection.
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
// The service reaches the log view and the panel stack through one
// WindowAdapter: connection threads post, the GUI thread carries out, and
// whatever arrives after the window is gone is dropped. Refused requests go to
// a RefusalRecord that the "Shared Files" tab (TabSheet3) shows.
//
// The views follow the service: each rebuild of the catalogue (after a post,
// a change in a watched folder, a re-read of the store file) redraws
// "Shared Media", "Shared Files" and the rows' outcomes; the status line
// shows the port, the files shared, the transfers and the players' side's
// part ("players", as the service reports it). The settings live in the
// directory list (and its store file); "Extra Options" (TabSheet4) changes
// them through the service, which applies them; the window's own part is the
// lines its log view keeps.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Asks the operator for a file or a folder (with its trailing '/'); nullopt
    // (or an empty text) when cancelled. The default is FolderChooser.
    using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;

    // Lines the debug log view keeps; older ones drop off its top.
    static constexpr int kLogLinesKept = 10000;

    // Starts `service` (Service::start) with this window as its face. Throws
    // std::system_error when the port cannot be bound; no window exists then.
    // Every log line also goes to `stderrMirror`, when given. `service`
    // outlives the window.
    explicit MainWindow(Service& service, std::shared_ptr<LogWriter> stderrMirror = nullptr,
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // Replaces the open-file dialog of the browse button (OpenDialog1).
    void setFileChooser(FileChooser chooser);

    std::uint16_t serverPort() const;
    const DirectoryList& directoryList() const;
    std::shared_ptr<DebugLog> debugLog() const;
    std::shared_ptr<TransferDisplay> transferDisplay() const;
    std::shared_ptr<const RefusalRecord> refusals() const;
    const ShareCatalogue& catalogue() const;

    // The lines the log view keeps (the "Debug log lines kept" setting).
    void setLogLinesKept(int lines);

    // The design's FormCreate: once the service has opened the list and built
    // the first catalogue, the last row is made current.
    void onCreated();
    // The design's SpeedButton1Click: sets the row's folder from a chosen file.
    void onBrowseClicked();
    // Sets one setting from "Extra Options", saves it and applies it.
    void changeSetting(Setting setting, long long value);
    void resetSettings();
    void showListening(); // where port 1400 listens, in the status line and Shared Files
    // File > Rescan folders: the full rebuild a post runs, from the folders as they are now.
    void rescan();

    // The text to show when the window cannot be built (the caught exception
    // of the constructor): a taken port says what that usually means.
    static QString startFailureText(const std::exception& error, std::uint16_t port);

public slots:
    // Closes without asking about open transfers (SIGINT, SIGTERM).
    void closeWithoutAsking();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void followService();
    // After each rebuild of the catalogue: the views that show it.
    void showCatalogue();
    void postOnLeavingTab();
    void askToQuit(int transfers);
    void updateStatus();
    // Another program (`reelhouse shares`) changed the store file and the service read it.
    void onStoreFileRead(DirectoryList::Reload how);
    // An error box (it does not block) and the same line in the log.
    void reportError(const QString& message);
    void showErrorBox(const QString& message);
    void shutDown();

    // The list lives in the service, which outlives every view of it.
    Service& service_;
    std::shared_ptr<RefusalRecord> refusals_;
    std::shared_ptr<LogWriter> stderrMirror_;
    std::shared_ptr<WindowAdapter> adapter_;
    FileChooser chooseFile_;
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
};
