// The main window.
#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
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
#include "ui/directory_navigator.h"
#include "ui/extra_options_tab.h"
#include "ui/headless.h"
#include "ui/shared_media_view.h"
#include "ui/status_line.h"
#include "ui/rescan_trigger.h"
#include "ui/shared_files_tab.h"
#include "ui/store_watcher.h"
#include "ui/text.h"
#include "ui/transfer_panel_stack.h"
#include "ui/window_adapters.h"

#ifndef REELHOUSE_VERSION
#define REELHOUSE_VERSION "0.0.0"
#endif

namespace {
std::optional<QString> askForFile(QWidget* parent) {
    const QString chosen = QFileDialog::getOpenFileName(parent);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

QString counted(qsizetype n, const char* one, const char* many) {
    return QString("%1 %2").arg(n).arg(n == 1 ? one : many);
}

// A field as a question shows it: an empty one says so.
QString shownField(const std::string& field) {
    return field.empty() ? QStringLiteral("(empty)") : fromBytes(field);
}
} // namespace


MainWindow::MainWindow(std::uint16_t port, const std::filesystem::path& storeFolder,
                       std::shared_ptr<LogWriter> stderrMirror, QWidget* parent)
    : QMainWindow(parent), catalogue_(std::make_shared<ShareCatalogue>()),
      refusals_(std::make_shared<RefusalRecord>()), stderrMirror_(std::move(stderrMirror)), chooseFile_(askForFile) {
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

    rescan_ = new RescanTrigger(this);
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
    grid_->commitOpenEditor(); // typed but not yet in the row: kept, and posted below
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
    buildMenu();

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

    addTab("TabSheet2", "Shared Dirs")->addWidget(buildSharedDirsTab());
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

void MainWindow::buildMenu() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName("MainMenu1");
    setMenuBar(bar);

    QMenu* file = bar->addMenu("&File");
    file->setObjectName("File1");
    QAction* rescanFolders = file->addAction("&Rescan folders");
    rescanFolders->setObjectName("Rescanfolders1");
    rescanFolders->setShortcut(QKeySequence::Refresh);
    rescanFolders->setShortcutContext(Qt::WindowShortcut);
    connect(rescanFolders, &QAction::triggered, this, &MainWindow::rescan);
    file->addSeparator();
    QAction* exit = file->addAction("E&xit");
    exit->setObjectName("Exit1");
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* help = bar->addMenu("&Help");
    help->setObjectName("Help1");
    QAction* about = help->addAction("&About");
    about->setObjectName("About1");
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}

QWidget* MainWindow::buildSharedDirsTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    gridModel_ = new DirectoryGridModel(directories_, tab); // goes with the tab, before the list
    connect(gridModel_, &DirectoryGridModel::failed, this, &MainWindow::reportError);

    grid_ = new DirectoryGrid(gridModel_);
    // The folder and the outcome share the width the window gives; the mask keeps its own.
    QHeaderView* columns = grid_->horizontalHeader();
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(DirectoryGridModel::DirectoryColumn, QHeaderView::Stretch);
    columns->setSectionResizeMode(DirectoryGridModel::OutcomeColumn, QHeaderView::Stretch);
    grid_->setColumnWidth(DirectoryGridModel::FileMaskColumn, 90);
    grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
    grid_->verticalHeader()->setMinimumWidth(14);
    layout->addWidget(grid_, 1);

    // The grid and the list follow each other's current row; a move to the row
    // already current does nothing, so neither echoes the other.
    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, gridModel_,
            [this](const QModelIndex& current) {
                if (current.isValid()) gridModel_->moveTo(current.row());
            });
    connect(gridModel_, &DirectoryGridModel::listChanged, this, &MainWindow::followCurrentRow);
    connect(grid_, &DirectoryGrid::insertRequested, this, &MainWindow::insertRow);
    connect(grid_, &DirectoryGrid::deleteRequested, this, &MainWindow::askToDeleteRow);

    auto* panel = new QWidget;
    panel->setObjectName("Panel1");
    panel->setFixedHeight(32);
    layout->addWidget(panel);

    navigator_ = new DirectoryNavigator(gridModel_, panel);
    navigator_->move(0, 8);
    // A click takes the focus from an open cell editor, which keeps its text;
    // a click that does not (a keyboard press, a test) gets the same.
    navigator_->setBeforeAction([this](DirectoryNavigator::Button button) {
        if (button == DirectoryNavigator::Cancel || button == DirectoryNavigator::Refresh)
            grid_->discardOpenEditor();
        else
            grid_->commitOpenEditor();
    });
    navigator_->setAction(DirectoryNavigator::Insert, [this] { insertRow(); });
    navigator_->setAction(DirectoryNavigator::Edit, [this] { editRow(); });
    navigator_->setAction(DirectoryNavigator::Delete, [this] { askToDeleteRow(); });
    // The dataset meaning first (drop a pending edit, show the list), then the folders again.
    navigator_->setAction(DirectoryNavigator::Refresh, [this] {
        gridModel_->refresh();
        rescan();
    });

    browseButton_ = new QToolButton(panel);
    browseButton_->setObjectName("SpeedButton1");
    browseButton_->setGeometry(248, 8, 23, 22);
    browseButton_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon)); // normal and disabled images
    browseButton_->setToolTip("Set this row's folder from a file");
    browseButton_->setAccessibleName("Set this row's folder from a file");
    browseButton_->setFocusPolicy(Qt::StrongFocus);
    browseButton_->setAutoRaise(true);
    connect(browseButton_, &QToolButton::clicked, this, &MainWindow::onBrowseClicked);
    return tab;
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
    gridModel_->browseTo(QFile::encodeName(*chosen).toStdString());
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
    sharedFiles_->showFolders(rows, following(rows), QDateTime::currentDateTime(),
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

void MainWindow::insertRow() {
    gridModel_->insert();
    if (directories_.state() != DirectoryList::State::Insert) return;
    grid_->editCell(directories_.currentIndex(), DirectoryGridModel::DirectoryColumn);
}

void MainWindow::editRow() {
    gridModel_->edit();
    if (directories_.currentIndex() < 0) return;
    const int column = std::clamp(grid_->currentIndex().column(), 0, int(DirectoryGridModel::FileMaskColumn));
    grid_->editCell(directories_.currentIndex(), column);
}

void MainWindow::askToDeleteRow() {
    const int row = directories_.currentIndex();
    if (row < 0) return;
    // A row not posted yet is only dropped: nothing is saved or rebuilt.
    if (directories_.state() == DirectoryList::State::Insert) {
        gridModel_->remove();
        return;
    }
    if (findChild<QMessageBox*>("DeleteBox")) return;
    const DirectoryRow shown = directories_.row(row);
    auto* box = new QMessageBox(QMessageBox::Question, "Delete share",
                                QString("Delete the share %1 with mask %2?\nThe list is saved and Shared Media "
                                        "is rebuilt at once.")
                                    .arg(shownField(shown.directory), shownField(shown.fileMask)),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("DeleteBox");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, row, shown] {
        // The box is window-modal, but the list may still have moved under it.
        const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
        if (yes && directories_.currentIndex() == row && directories_.row(row) == shown) gridModel_->remove();
    });
    box->open();
}

void MainWindow::postOnLeavingTab() {
    if (!grid_) return;
    grid_->commitOpenEditor();
    gridModel_->post();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    grid_->commitOpenEditor(); // what the operator typed is kept, and posted at exit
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

std::vector<FolderFollowing> MainWindow::following(const std::vector<ShareRowText>& rows) const {
    std::vector<FolderFollowing> out;
    if (!rescan_) return out;
    if (!directories_.settings().flag(Setting::AutoRescan)) {
        for (const std::string& folder : FoldersToWatch(rows))
            out.push_back({folder, "not followed (automatic rescan is off)"});
        return out;
    }
    const long long every = directories_.settings().value(Setting::PollIntervalSeconds);
    for (const FolderWatcher::FolderState& state : rescan_->watcher().states()) {
        using How = FolderWatcher::FolderState::How;
        QString how;
        switch (state.how) {
        case How::Watched: how = "watched"; break;
        case How::WaitingFor: how = QString("waiting for it (watching %1)").arg(fromBytes(state.detail)); break;
        case How::Polled: how = QString("polled every %1 s: %2").arg(every).arg(fromBytes(state.detail)); break;
        }
        out.push_back({state.folder, how});
    }
    return out;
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

void MainWindow::followCurrentRow() {
    const int row = directories_.currentIndex();
    if (row < 0) {
        grid_->selectionModel()->clear();
        return;
    }
    if (grid_->currentIndex().row() == row) return;
    const int column = std::max(0, grid_->currentIndex().column());
    grid_->selectionModel()->setCurrentIndex(gridModel_->index(row, column),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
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

void MainWindow::showAbout() {
    auto* box = new QMessageBox(QMessageBox::Information, "About Reelhouse",
                                QString("Reelhouse\nVersion %1").arg(REELHOUSE_VERSION), QMessageBox::Ok, this);
    box->setObjectName("AboutBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A message box is as narrow as its text; the title bar would cut "About Reelhouse".
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const int room = box->fontMetrics().horizontalAdvance(box->windowTitle()) * 2 + 160;
        grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    box->open();
}
