// The main window: it builds the tabs, starts the server, and handles posts, rebuilds, settings and closing.
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStyle>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <system_error>

#include "catalogue/folder_watcher.h"
#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "server/listener.h"
#include "server/log_writer.h"
#include "ui/directory_grid.h"
#include "server/refusal_log.h"
#include "ui/directory_grid_model.h"
#include "ui/extra_options_tab.h"
#include "ui/folder_chooser.h"
#include "ui/main_menu.h"
#include "ui/headless.h"
#include "ui/shared_media_view.h"
#include "ui/status_line.h"
#include "ui/rescan_trigger.h"
#include "ui/shared_dirs_tab.h"
#include "ui/shared_files_tab.h"
#include "ui/store_watcher.h"
#include "ui/text.h"
#include "ui/transfer_panel_stack.h"
#include "ui/window_placement.h"
#include "ui/window_adapters.h"

namespace {
// In the operator's locale: "50,022 files shared".
QString counted(qsizetype n, const char* one, const char* many) {
    return QString("%1 %2").arg(QLocale().toString(static_cast<qlonglong>(n)), n == 1 ? one : many);
}
} // namespace


MainWindow::MainWindow(std::uint16_t port, const std::filesystem::path& storeFolder,
                       std::shared_ptr<LogWriter> stderrMirror, QWidget* parent)
    : QMainWindow(parent), catalogue_(std::make_shared<ShareCatalogue>()),
      refusals_(std::make_shared<RefusalRecord>()), stderrMirror_(std::move(stderrMirror)),
      chooseFile_([this](QWidget* parent) {
          return FolderChooser::ask(parent, FolderChooser::startFolderFor(directories_.currentValues().directory));
      }) {
    setObjectName("Form1");
    setWindowTitle("Form1");
    move(362, 287);
    resize(584, 396);
    // The design's 8-point font is 11 pixels high; at that size all six tabs fit the window.
    QFont font = this->font();
    font.setPixelSize(11);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    buildControls();
    // Where the design puts it, unless that is off the screen (a small or scaled one).
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    placeWindow(this, QMargins(4, titleBar + 4, 4, 4));
    adapter_ = std::make_shared<WindowAdapter>(logView_, panels_, stderrMirror_);
    adapter_->setLogLinesKept(kLogLinesKept);

    try {
        ServerContext context{adapter_, adapter_, catalogue_};
        context.refusals = refusals_;
        serverLimits_ = context.limits;
        listener_ = std::make_unique<Listener>(std::move(context));
        listener_->start(port);
    } catch (...) {
        adapter_->detach();
        throw;
    }

    directories_.setAfterPost([this] { onDirectoriesPosted(); });
    directories_.setOnStoreError([this](const std::string& error) {
        reportError(QString("Could not save the directory list: %1. The list keeps the change.").arg(fromBytes(error)));
    });
    directories_.setStoreFolder(storeFolder);
    reportOpen(gridModel_->open());

    rescan_ = new RescanTrigger(debugLog(), this);
    connect(rescan_, &RescanTrigger::rescanDue, this, &MainWindow::onFoldersChanged);
    sharedFiles_->followRefusals(refusals_);
    extraOptions_->showSettings(directories_.settings());
    applySettings();

    statusLine_->setPart("listening", QString("Listening on port %1").arg(serverPort()));
    onCreated();
    storeWatcher_ = new StoreWatcher(directories_.storePath(), [this] { onStoreFileChanged(); }, this);
}

MainWindow::~MainWindow() {
    shutDown();
    // Every view and model of the list lives in the central widget: they go
    // here, before the list they show.
    delete takeCentralWidget();
}

void MainWindow::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    delete rescan_; // no rebuild from the disk any more: the watcher's thread ends here
    rescan_ = nullptr;
    sharedDirs_->grid()->commitOpenEditor(); // typed but not yet in the row: kept, and posted below
    adapter_->detach();
    directories_.setAfterPost({}); // no catalogue rebuild for the edit posted at exit
    const Expected<void> closed = directories_.close();
    if (!closed) {
        const QString message =
            QString("Could not save the directory list at exit: %1").arg(fromBytes(closed.error()));
        if (stderrMirror_) stderrMirror_->push(log_text::Showable(toBytes(message)));
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
    }
    if (listener_) listener_->stop();
}

std::shared_ptr<DebugLog> MainWindow::debugLog() const {
    return adapter_;
}

std::shared_ptr<TransferDisplay> MainWindow::transferDisplay() const {
    return adapter_;
}

void MainWindow::setLogLinesKept(int lines) {
    adapter_->setLogLinesKept(lines);
}

std::shared_ptr<const RefusalRecord> MainWindow::refusals() const {
    return refusals_;
}

void MainWindow::setFileChooser(FileChooser chooser) {
    chooseFile_ = std::move(chooser);
}

std::uint16_t MainWindow::serverPort() const {
    return listener_->port();
}

QString MainWindow::startFailureText(const std::exception& error, std::uint16_t port) {
    const QString cause = QString::fromLocal8Bit(error.what());
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system && system->code() == std::errc::address_in_use)
        return QString("port %1 is in use: is Reelhouse already running? (%2)").arg(port).arg(cause);
    return cause;
}

// --- building -----------------------------------------------------------------

void MainWindow::buildControls() {
    buildMainMenu(this, [this] { rescan(); });

    pages_ = new QTabWidget(this);
    pages_->setObjectName("PageControl1");
    pages_->setDocumentMode(true);
    pages_->setUsesScrollButtons(false);
    setCentralWidget(pages_);

    auto addTab = [this](const char* name, const char* caption) {
        auto* page = new QWidget;
        page->setObjectName(name);
        pages_->addTab(page, caption);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        return layout;
    };

    // Shared Media: the catalogue.
    sharedMedia_ = new SharedMediaView;
    addTab("TabSheet1", "Shared Media")->addWidget(sharedMedia_);

    sharedDirs_ = new SharedDirsTab(directories_);
    gridModel_ = sharedDirs_->model();
    connect(gridModel_, &DirectoryGridModel::failed, this, &MainWindow::reportError);
    connect(sharedDirs_, &SharedDirsTab::rescanRequested, this, &MainWindow::rescan);
    connect(sharedDirs_, &SharedDirsTab::browseClicked, this, &MainWindow::onBrowseClicked);
    addTab("TabSheet2", "Shared Dirs")->addWidget(sharedDirs_);
    sharedFiles_ = new SharedFilesTab;
    sharedFiles_->setObjectName("SharedFiles");
    addTab("TabSheet3", "Shared Files")->addWidget(sharedFiles_);

    extraOptions_ = new ExtraOptionsTab;
    extraOptions_->setObjectName("ExtraOptions");
    connect(extraOptions_, &ExtraOptionsTab::settingChanged, this, &MainWindow::changeSetting);
    connect(extraOptions_, &ExtraOptionsTab::defaultsRequested, this, &MainWindow::resetSettings);
    addTab("TabSheet4", "Extra Options")->addWidget(extraOptions_);

    logView_ = new QPlainTextEdit;
    logView_->setObjectName("Memo1");
    logView_->setPlainText("Memo1");
    logView_->setTabChangesFocus(true); // Tab leaves it as it leaves every other view
    // Also keeps the view from recording an undo step per batch, which would grow without bound.
    logView_->setMaximumBlockCount(kLogLinesKept);
    addTab("TabSheet5", "Debug log")->addWidget(logView_);

    auto* panelScroll = new QScrollArea;
    panelScroll->setObjectName("ScrollBox1");
    panelScroll->setWidgetResizable(true);
    panelScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panels_ = new TransferPanelStack;
    panelScroll->setWidget(panels_);
    panelScroll->viewport()->setBackgroundRole(QPalette::Dark);
    addTab("TabSheet6", "Connections")->addWidget(panelScroll);

    pages_->setCurrentIndex(5);
    connect(pages_, &QTabWidget::currentChanged, this, &MainWindow::postOnLeavingTab);
    connect(panels_, &TransferPanelStack::countChanged, this, &MainWindow::updateStatus);

    auto* status = new QStatusBar;
    status->setObjectName("StatusBar1");
    status->setFixedHeight(19);
    status->setSizeGripEnabled(false);
    statusLine_ = new StatusLine;
    statusLine_->setToolTip("Clients reach the server on every IPv4 address of this machine");
    status->addWidget(statusLine_, 1);
    setStatusBar(status);
}

// --- event handlers -------------------------------------------------------------

void MainWindow::onCreated() {
    rebuildCatalogue();
    gridModel_->last();
}

void MainWindow::onDirectoriesPosted() {
    // The window's own save is no outside change.
    if (storeWatcher_) storeWatcher_->acknowledge();
    rebuildCatalogue();
    // Runs inside the model's operation, which then tells the grid where the current row went.
    if (directories_.state() == DirectoryList::State::Browse) directories_.last();
}

void MainWindow::onStoreFileChanged() {
    const Expected<DirectoryList::Reload> reloaded = gridModel_->reload();
    if (!reloaded) {
        adapter_->append("Could not re-read the directory list: " + reloaded.error());
    } else if (*reloaded == DirectoryList::Reload::Replaced) {
        extraOptions_->showSettings(directories_.settings());
        applySettings();
        rebuildCatalogue();
        adapter_->append("The directory list was changed outside the window and has been re-read.");
    } else if (*reloaded == DirectoryList::Reload::Kept) {
        adapter_->append("The directory list was changed outside the window while a change in the window is "
                         "pending; the window's list is kept and saved over it.");
    }
}

void MainWindow::onBrowseClicked() {
    const std::optional<QString> chosen = chooseFile_(this);
    if (!chosen || chosen->isEmpty()) return;
    // Qt's dialog separates with '/' on every platform; the row keeps the platform's own.
    gridModel_->browseTo(QFile::encodeName(QDir::toNativeSeparators(*chosen)).toStdString());
}

void MainWindow::onFoldersChanged() {
    if (!shutDown_) rebuildCatalogue();
}

void MainWindow::rescan() {
    rebuildCatalogue();
}

void MainWindow::rebuildCatalogue() {
    const std::vector<ShareRowText> rows =
        RebuildAndWatch(directories_, *catalogue_, rescan_ ? &rescan_->watcher() : nullptr,
                        directories_.settings().flag(Setting::AutoRescan),
                        ScanOptions{directories_.settings().flag(Setting::ListOutsideLinks)});
    const std::vector<FolderFollowing> following =
        describeFollowing(rows, rescan_ ? &rescan_->watcher() : nullptr, directories_.settings().flag(Setting::AutoRescan),
                          directories_.settings().value(Setting::PollIntervalSeconds));
    sharedFiles_->showFolders(rows, following, QDateTime::currentDateTime(),
                              directories_.settings().flag(Setting::ListOutsideLinks));
    sharedMedia_->showEntries(*catalogue_->snapshot());
    gridModel_->refreshOutcomes();
    updateStatus();
    if (afterRebuild_) afterRebuild_();
}

void MainWindow::setStatusPart(const QString& key, const QString& text) {
    if (statusLine_) statusLine_->setPart(key, text);
}

void MainWindow::updateStatus() {
    if (!statusLine_) return;
    const auto shared = static_cast<qsizetype>(catalogue_->snapshot()->size());
    statusLine_->setPart("files", counted(shared, "file shared", "files shared"));
    statusLine_->setPart("transfers", counted(panels_->count(), "transfer", "transfers"));
}

void MainWindow::postOnLeavingTab() {
    if (sharedDirs_) sharedDirs_->post();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    sharedDirs_->grid()->commitOpenEditor(); // what the operator typed is kept, and posted at exit
    const int transfers = panels_->count();
    if (transfers > 0 && !quitting_) {
        event->ignore();
        askToQuit(transfers);
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::closeWithoutAsking() {
    quitting_ = true;
    close();
}

void MainWindow::askToQuit(int transfers) {
    if (findChild<QMessageBox*>("QuitBox")) return;
    const QString text = transfers == 1 ? QString("1 transfer is in progress. Stop it and quit?")
                                        : QString("%1 transfers are in progress. Stop them and quit?").arg(transfers);
    auto* box = new QMessageBox(QMessageBox::Question, "Quit Reelhouse", text, QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("QuitBox");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) closeWithoutAsking();
    });
    box->open();
}

// --- settings -------------------------------------------------------------------

void MainWindow::changeSetting(Setting setting, long long value) {
    const bool changed = directories_.setSetting(setting, value);
    if (changed && storeWatcher_) storeWatcher_->acknowledge();
    extraOptions_->showSettings(directories_.settings()); // a value cut into its range shows as kept
    if (changed) settingsWereChanged(setting);
}

void MainWindow::resetSettings() {
    const bool changed = directories_.resetSettings();
    if (changed && storeWatcher_) storeWatcher_->acknowledge();
    extraOptions_->showSettings(directories_.settings());
    if (changed) {
        applySettings();
        rebuildCatalogue();
        emit settingsChanged();
    }
}

void MainWindow::settingsWereChanged(Setting setting) {
    applySettings();
    if (setting == Setting::AutoRescan || setting == Setting::PollIntervalSeconds ||
        setting == Setting::ListOutsideLinks)
        rebuildCatalogue();
    emit settingsChanged();
}

void MainWindow::applySettings() {
    const Settings& settings = directories_.settings();
    setLogLinesKept(static_cast<int>(settings.value(Setting::LogLinesKept)));
    serverLimits_->greetingDeadline = std::chrono::seconds(settings.value(Setting::GreetingDeadlineSeconds));
    serverLimits_->connectionsPerAddress = static_cast<int>(settings.value(Setting::ConnectionsPerAddress));
    if (rescan_)
        rescan_->watcher().setPollInterval(std::chrono::seconds(settings.value(Setting::PollIntervalSeconds)));
}

void MainWindow::reportOpen(const Expected<void>& opened) {
    if (opened) return;
    const QString message = QString("Could not read the directory list %1: %2. The list starts empty.")
                                .arg(fromPath(directories_.storePath()), fromBytes(opened.error()));
    // The box waits until the window is up.
    adapter_->append(toBytes(message));
    QTimer::singleShot(0, this, [this, message] { showErrorBox(message); });
}

void MainWindow::reportError(const QString& message) {
    adapter_->append(toBytes(message));
    showErrorBox(message);
}

void MainWindow::showErrorBox(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, "Reelhouse", message, QMessageBox::Ok, this);
    box->setObjectName("ErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
