// The main window: it builds the tabs, shows the service it starts, and handles edits, settings and closing.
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
#include <QVBoxLayout>

#include <system_error>
#include <vector>

#include "app/service.h"
#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "server/log_writer.h"
#include "server/refusal_log.h"
#include "ui/directory_grid.h"
#include "ui/directory_grid_model.h"
#include "ui/extra_options_tab.h"
#include "ui/folder_chooser.h"
#include "ui/main_menu.h"
#include "ui/headless.h"
#include "ui/shared_media_view.h"
#include "ui/status_line.h"
#include "ui/shared_dirs_tab.h"
#include "ui/shared_files_tab.h"
#include "ui/text.h"
#include "ui/transfer_panel_stack.h"
#include "ui/window_placement.h"
#include "ui/window_adapters.h"

namespace {
// In the operator's locale: "50,022 files shared".
QString counted(qsizetype n, const char* one, const char* many) {
    // The noun follows the number: 1 gives "1 file shared", while 0 and 2 take the plural. The
    // cast picks the integer overload of toString.
    return QString("%1 %2").arg(QLocale().toString(static_cast<qlonglong>(n)), n == 1 ? one : many);
}
} // namespace


// The order of the steps matters. The controls come first, because the adapter is built on the log
// view and the panel stack; the service's signals are connected next, so that what it emits while
// starting reaches the window; only then is the service started. If starting throws, the
// constructor undoes its links to the service and passes the exception on, and no window exists.
MainWindow::MainWindow(Service& service, std::shared_ptr<LogWriter> stderrMirror, QWidget* parent)
    : QMainWindow(parent), service_(service), refusals_(std::make_shared<RefusalRecord>()),
      stderrMirror_(std::move(stderrMirror)), chooseFile_([this](QWidget* parent) {
          // The start folder is worked out at each browse, not here, so it follows the row that is
          // current at that moment.
          return FolderChooser::ask(parent,
                                    FolderChooser::startFolderFor(service_.directories().currentValues().directory));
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

    // The status line's parts in their order, each shown once it has a text.
    for (const char* part : {"listening", "files", "transfers", "players"}) statusLine_->setPart(part, {});
    followService();
    try {
        Service::Face face;
        face.log = adapter_;
        face.display = adapter_;
        face.refusals = refusals_;
        // The service opens and re-reads the list through the grid model, so the model takes part
        // whenever the rows are loaded.
        face.openList = [this] { return gridModel_->open(); };
        face.reloadList = [this] { return gridModel_->reload(); };
        face.mediaDetailsProgress = [this](std::size_t done, std::size_t total) {
            sharedFiles_->showMediaDetailsProgress(done, total);
        };
        service_.start(std::move(face));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so shutDown() never
        // gets its turn. The service outlives this window and may still hold the adapter, hence
        // both are cut loose here.
        disconnect(&service_, nullptr, this, nullptr);
        adapter_->detach();
        throw;
    }
    sharedFiles_->followRefusals(refusals_);
    showListening();
    onCreated();
}

// shutDown() has to come first, because it commits the grid's open editor and so needs the views
// that are deleted after it.
MainWindow::~MainWindow() {
    shutDown();
    // Every view and model of the list lives in the central widget: they go
    // here, before the list they show.
    delete takeCentralWidget();
}

// Every connection names the window as its receiver, the lambdas included. That is what lets a
// single disconnect() call, in shutDown() and after a failed start, remove them all; a connection
// made without that context would survive it.
void MainWindow::followService() {
    connect(&service_, &Service::catalogueRebuilt, this, &MainWindow::showCatalogue);
    connect(&service_, &Service::settingsApplied, this, [this] {
        const Settings& settings = service_.directories().settings();
        setLogLinesKept(static_cast<int>(settings.value(Setting::LogLinesKept)));
        extraOptions_->showSettings(settings);
    });
    connect(&service_, &Service::storeFileRead, this, &MainWindow::onStoreFileRead);
    // The box waits until the window is up.
    connect(&service_, &Service::failed, this, &MainWindow::showErrorBox, Qt::QueuedConnection);
    connect(&service_, &Service::playersStatusChanged, this,
            [this](const QString& text) { statusLine_->setPart("players", text); });
    connect(&service_, &Service::listeningChanged, this, &MainWindow::showListening);
}

// Runs once after the start and again on every listeningChanged, so the status line and the Shared
// Files tab tell the same story.
void MainWindow::showListening() {
    statusLine_->setPart("listening", service_.listeningStatus());
    sharedFiles_->showListenProblems(service_.listenProblems());
}

// Commits, detaches, disconnects and then stops, in that order: the typed text must be in the row
// before the service stops, and nothing the service emits while stopping may reach a window that
// is going away. The flag is set before any work, so a second call does nothing.
void MainWindow::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    sharedDirs_->grid()->commitOpenEditor(); // typed but not yet in the row: kept, and posted below
    adapter_->detach();                      // from here on log lines reach standard error only
    disconnect(&service_, nullptr, this, nullptr);
    const Expected<void> stopped = service_.stop();
    // The box has no parent, since the window is on its way out, and it blocks until it is
    // dismissed; that is why it is left out when headless.
    if (!stopped && !headless()) QMessageBox::critical(nullptr, "Reelhouse", fromBytes(stopped.error()));
}

// The log and the transfer display are one and the same adapter. A caller that keeps either
// pointer keeps the adapter alive past the window, which is why shutDown() detaches it instead of
// relying on its destruction.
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

// The chooser must be callable: the browse handler calls it without checking for an empty
// function.
void MainWindow::setFileChooser(FileChooser chooser) {
    chooseFile_ = std::move(chooser);
}

std::uint16_t MainWindow::serverPort() const {
    return service_.port();
}

const DirectoryList& MainWindow::directoryList() const {
    return service_.directories();
}

const ShareCatalogue& MainWindow::catalogue() const {
    return service_.catalogue();
}

QString MainWindow::startFailureText(const std::exception& error, std::uint16_t port) {
    return QString::fromLocal8Bit(Service::startFailureText(error, port));
}

// --- building -----------------------------------------------------------------

void MainWindow::buildControls() {
    buildMainMenu(this, [this] { rescan(); });

    pages_ = new QTabWidget(this);
    pages_->setObjectName("PageControl1");
    pages_->setDocumentMode(true);
    pages_->setUsesScrollButtons(false);
    setCentralWidget(pages_);

    // Appends a page and returns its layout. The widget the caller adds is created without a
    // parent and gets the page as its parent through the layout, so it is destroyed with the
    // central widget. Tabs stand in the order of these calls.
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

    sharedDirs_ = new SharedDirsTab(service_.directories());
    // Borrowed from the tab, so it must not be used once the central widget has been deleted.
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
    connect(extraOptions_, &ExtraOptionsTab::textSettingChanged, this,
            [this](Setting setting, const std::string& text) { service_.changeTextSetting(setting, text); });
    connect(extraOptions_, &ExtraOptionsTab::defaultsRequested, this, &MainWindow::resetSettings);
    addTab("TabSheet4", "Extra Options")->addWidget(extraOptions_); // it scrolls within itself

    logView_ = new QPlainTextEdit;
    logView_->setObjectName("Memo1");
    logView_->setPlainText("Memo1");
    logView_->setTabChangesFocus(true); // Tab leaves it as it leaves every other view
    // Also keeps the view from recording an undo step per batch, which would grow without bound.
    logView_->setMaximumBlockCount(kLogLinesKept);
    addTab("TabSheet5", "Debug log")->addWidget(logView_);

    auto* panelScroll = new QScrollArea;
    panelScroll->setObjectName("ScrollBox1");
    // The stack takes the width of the viewport, which is why it can do without a horizontal
    // scroll bar.
    panelScroll->setWidgetResizable(true);
    panelScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panels_ = new TransferPanelStack;
    panelScroll->setWidget(panels_);
    panelScroll->viewport()->setBackgroundRole(QPalette::Dark);
    addTab("TabSheet6", "Connections")->addWidget(panelScroll);

    // Indexes count from 0, so 5 is the sixth page, Connections. It is chosen before
    // currentChanged is connected, so this first switch does not post anything.
    pages_->setCurrentIndex(5);
    connect(pages_, &QTabWidget::currentChanged, this, &MainWindow::postOnLeavingTab);
    connect(panels_, &TransferPanelStack::countChanged, this, &MainWindow::updateStatus);

    auto* status = new QStatusBar;
    status->setObjectName("StatusBar1");
    status->setFixedHeight(19);
    status->setSizeGripEnabled(false);
    statusLine_ = new StatusLine;
    statusLine_->setToolTip("Clients reach the server on the addresses of \"Listen on\" (Extra Options)");
    status->addWidget(statusLine_, 1);
    setStatusBar(status);
}

// --- event handlers -------------------------------------------------------------

void MainWindow::onCreated() {
    gridModel_->last();
}

// Only a replaced or a kept list is worth a line in the log; any other result passes silently.
void MainWindow::onStoreFileRead(DirectoryList::Reload how) {
    if (how == DirectoryList::Reload::Replaced)
        adapter_->append("The directory list was changed outside the window and has been re-read.");
    else if (how == DirectoryList::Reload::Kept)
        adapter_->append("The directory list was changed outside the window while a change in the window is "
                         "pending; the window's list is kept and saved over it.");
}

void MainWindow::onBrowseClicked() {
    const std::optional<QString> chosen = chooseFile_(this);
    if (!chosen || chosen->isEmpty()) return;
    // Qt's dialog separates with '/' on every platform; the row keeps the platform's own.
    gridModel_->browseTo(QFile::encodeName(QDir::toNativeSeparators(*chosen)).toStdString());
}

// Serves both the menu entry and the button of the Shared Dirs tab. Nothing is redrawn here:
// showCatalogue() does that when the service signals catalogueRebuilt.
void MainWindow::rescan() {
    service_.rescan();
}

// Refreshes every view that depends on the catalogue in one go, from the service's present rows,
// settings and snapshot, so that the tabs and the status line do not drift apart.
void MainWindow::showCatalogue() {
    const Settings& settings = service_.directories().settings();
    const std::vector<FolderFollowing> following =
        describeFollowing(service_.rows(), service_.folderWatcher(), settings.flag(Setting::AutoRescan),
                          settings.value(Setting::PollIntervalSeconds));
    sharedFiles_->showFolders(service_.rows(), following, QDateTime::currentDateTime(),
                              settings.flag(Setting::ListOutsideLinks), settings.flag(Setting::IncludeSubfolders),
                              service_.rowAccess());
    sharedMedia_->showEntries(*service_.catalogue().snapshot());
    gridModel_->refreshOutcomes();
    updateStatus();
}

void MainWindow::updateStatus() {
    // The panel stack's countChanged is connected before the status line is created, so a call may
    // come too early.
    if (!statusLine_) return;
    const auto shared = static_cast<qsizetype>(service_.catalogue().snapshot()->size());
    statusLine_->setPart("files", counted(shared, "file shared", "files shared"));
    statusLine_->setPart("transfers", counted(panels_->count(), "transfer", "transfers"));
}

// Runs on every switch of tabs, whichever one is left, so post() is also called when no edit is
// pending.
void MainWindow::postOnLeavingTab() {
    if (sharedDirs_) sharedDirs_->post();
}

// With transfers running, the first attempt is refused and the question opened without blocking.
// With 2 panels shown, the event is ignored and the box appears; a Yes comes back through
// closeWithoutAsking(), which closes again with quitting_ set, and this time the event goes on to
// QMainWindow. With no panels the window closes at once.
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
    // Must be set before close(), which runs closeEvent() straight away and would otherwise ask
    // again.
    quitting_ = true;
    close();
}

void MainWindow::askToQuit(int transfers) {
    // The window stays usable enough to be closed again by other means while the question is open;
    // the box already there is found by its object name, so there is never a second one.
    if (findChild<QMessageBox*>("QuitBox")) return;
    const QString text = transfers == 1 ? QString("1 transfer is in progress. Stop it and quit?")
                                        : QString("%1 transfers are in progress. Stop them and quit?").arg(transfers);
    auto* box = new QMessageBox(QMessageBox::Question, "Quit Reelhouse", text, QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("QuitBox");
    // Pressing Enter by reflex leaves the transfers running.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is still alive when finished is emitted, so its buttons can be compared. Any way of
    // closing it other than Yes leaves the window open.
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) closeWithoutAsking();
    });
    box->open();
}

// --- settings -------------------------------------------------------------------

void MainWindow::changeSetting(Setting setting, long long value) {
    service_.changeSetting(setting, value);
    extraOptions_->showSettings(service_.directories().settings()); // a value cut into its range shows as kept
}

void MainWindow::resetSettings() {
    service_.resetSettings();
    // Reads the values back from the service, so the tab shows what is in force after the reset.
    extraOptions_->showSettings(service_.directories().settings());
}

// Takes the failures of the grid model, which get a log line as well as a box. Service::failed is
// connected straight to showErrorBox() and adds no line here.
void MainWindow::reportError(const QString& message) {
    adapter_->append(toBytes(message));
    showErrorBox(message);
}

// Each call makes its own box, so several errors can be open at the same time; each is deleted
// when it is closed.
void MainWindow::showErrorBox(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, "Reelhouse", message, QMessageBox::Ok, this);
    box->setObjectName("ErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
