// The main window: catalogue, directory list editor, debug log and transfer panels.
#pragma once

#include <QMainWindow>
#include <QPointer>

class QTimer;

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "catalogue/directory_list.h"
#include "ui/window_adapters.h"

class DirectoryGridModel;
class DirectoryNavigator;
class Listener;
class QPlainTextEdit;
class QScrollArea;
class QTableView;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;
class ShareCatalogue;
class StoreWatcher;
class Tdlstatus;

// The program's only window. Building it starts the server and opens the
// directory list; destroying it closes the list (saving it if changed) and
// stops the server, closing every connection.
//
// Controls carry their design names as object names: PageControl1 with
// TabSheet1..TabSheet6, ListView1, DBGrid1, Panel1, DBNavigator1,
// SpeedButton1, Memo1, ScrollBox1, StatusBar1, MainMenu1 (File1 > Exit1,
// Help1 > About1). Error and about boxes are named ErrorBox and AboutBox.
//
// The window implements DebugLog and TransferDisplay for the server (see
// window_adapters.h): connection threads post, the GUI thread carries out,
// and whatever arrives after the window is gone is dropped.
class TForm1 : public QMainWindow, private WindowSink {
    Q_OBJECT
public:
    // Asks the operator for a file; nullopt (or an empty text) when cancelled.
    using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;

    // Starts listening on `port` (0: any free port) and loads the directory
    // list from `storeFolder`/directories.cds. Throws std::system_error when
    // the port cannot be bound; no window exists then.
    TForm1(std::uint16_t port, const std::filesystem::path& storeFolder, QWidget* parent = nullptr);
    ~TForm1() override;

    // Replaces the open-file dialog of the browse button (OpenDialog1).
    void setFileChooser(FileChooser chooser);

    std::uint16_t serverPort() const;
    DirectoryList& directoryList() { return ClientDataSet1; }
    std::shared_ptr<DebugLog> debugLog() const { return log_; }
    std::shared_ptr<TransferDisplay> transferDisplay() const { return display_; }

    // Event handlers of the design.
    void FormCreate();
    void ClientDataSet1AfterPost();
    void SpeedButton1Click();

private:
    void buildControls();
    void buildMenu();
    QWidget* buildSharedDirsTab();
    void RebuildShareList();
    void showShareList();
    void syncGridCurrentRow();
    void reportOpen(const DirectoryList::OpenReport& report);
    // Another program (`reelhouse shares`) changed the store file.
    void storeFileChanged();
    // An error box (it does not block) and the same line in the log.
    void reportError(const QString& message);
    void showErrorBox(const QString& message);
    void showAbout();
    void shutDown();

    // WindowSink, on the GUI thread.
    void appendLogLines(const std::string& lines) override;
    void showPanel(TransferHandle handle, const std::string& fileName, const std::string& clientAddress,
                   std::int64_t size) override;
    void setPanelProgress(TransferHandle handle, std::int64_t position) override;
    void removePanel(TransferHandle handle) override;

    std::shared_ptr<WindowBridge> bridge_;
    std::shared_ptr<WindowLog> log_;
    std::shared_ptr<WindowTransferDisplay> display_;
    std::shared_ptr<ShareCatalogue> catalogue_;
    DirectoryList ClientDataSet1;
    std::unique_ptr<Listener> listener_;
    FileChooser chooseFile_;
    bool syncingGrid_ = false;
    bool shutDown_ = false;

    QTabWidget* PageControl1 = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QTableView* DBGrid1 = nullptr;
    DirectoryGridModel* DataSource1 = nullptr;
    DirectoryNavigator* DBNavigator1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    QVBoxLayout* panelStack_ = nullptr;
    std::unordered_map<TransferHandle, QPointer<Tdlstatus>> panels_;
    QTimer* progressTimer_ = nullptr; // runs while any panel is shown
    StoreWatcher* storeWatcher_ = nullptr;
};
