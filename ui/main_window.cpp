// The main window.
#include "ui/main_window.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "catalogue/share_catalogue.h"
#include "server/listener.h"
#include "ui/directory_grid_model.h"
#include "ui/directory_navigator.h"
#include "ui/transfer_panel.h"

#ifndef REELHOUSE_VERSION
#define REELHOUSE_VERSION "0.0.0"
#endif

namespace {
QString fromBytes(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString fromPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

std::optional<QString> askForFile(QWidget* parent) {
    const QString chosen = QFileDialog::getOpenFileName(parent);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

// Boxes must not wait for an operator where there is no screen to show them on.
bool headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}
} // namespace

MainWindow::MainWindow(std::uint16_t port, const std::filesystem::path& storeFolder, QWidget* parent)
    : QMainWindow(parent),
      bridge_(std::make_shared<WindowBridge>(this, static_cast<WindowSink*>(this))),
      log_(std::make_shared<WindowLog>(bridge_)),
      display_(std::make_shared<WindowTransferDisplay>(bridge_)),
      catalogue_(std::make_shared<ShareCatalogue>()),
      chooseFile_(askForFile) {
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
    // Panels follow their reads at a steady pace, whatever the request rate.
    progressTimer_ = new QTimer(this);
    progressTimer_->setInterval(40);
    connect(progressTimer_, &QTimer::timeout, this, [this] { bridge_->flushProgress(); });

    try {
        listener_ = std::make_unique<Listener>(ServerContext{log_, display_, catalogue_});
        listener_->start(port);
    } catch (...) {
        bridge_->detach();
        throw;
    }

    directories_.setAfterPost([this] { onDirectoriesPosted(); });
    directories_.setOnStoreError([this](const std::string& error) {
        reportError(QString("Could not save the directory list: %1. The list keeps the change and saves it "
                            "again after the next change and at exit.")
                        .arg(fromBytes(error)));
    });
    directories_.setStoreFolder(storeFolder);
    DirectoryList::OpenReport report;
    gridModel_->perform([&](DirectoryList& list) { report = list.open(); });
    reportOpen(report);

    onCreated();
}

MainWindow::~MainWindow() {
    shutDown();
    // The grid and its model go before the list they show.
    delete takeCentralWidget();
}

void MainWindow::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    progressTimer_->stop();
    bridge_->detach();
    const std::string error = directories_.close();
    if (!error.empty()) {
        const QString message = QString("Could not save the directory list at exit: %1").arg(fromBytes(error));
        WriteLogLineToStderr(message.toLocal8Bit().toStdString());
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
    }
    if (listener_) listener_->stop();
}

void MainWindow::setFileChooser(FileChooser chooser) {
    chooseFile_ = std::move(chooser);
}

std::uint16_t MainWindow::serverPort() const {
    return listener_->port();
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
    sharedMedia_ = new QTreeWidget;
    sharedMedia_->setObjectName("ListView1");
    sharedMedia_->setRootIsDecorated(false);
    sharedMedia_->setUniformRowHeights(true);
    sharedMedia_->setHeaderLabels({"filename", "path", "size"});
    sharedMedia_->setColumnWidth(0, 200);
    sharedMedia_->setColumnWidth(1, 200);
    sharedMedia_->setColumnWidth(2, 100);
    sharedMedia_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    addTab("TabSheet1", "Shared Media")->addWidget(sharedMedia_);

    addTab("TabSheet2", "Shared Dirs")->addWidget(buildSharedDirsTab());
    addTab("TabSheet3", "Shared Files");
    addTab("TabSheet4", "Extra Options");

    logView_ = new QPlainTextEdit;
    logView_->setObjectName("Memo1");
    logView_->setPlainText("Memo1");
    addTab("TabSheet5", "Debug log")->addWidget(logView_);

    panelScroll_ = new QScrollArea;
    panelScroll_->setObjectName("ScrollBox1");
    panelScroll_->setWidgetResizable(true);
    panelScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* panelHost = new QWidget;
    panelHost->setObjectName("ScrollBox1Contents");
    panelHost->setAutoFillBackground(true);
    panelHost->setBackgroundRole(QPalette::Dark); // the button-shadow colour
    panelStack_ = new QVBoxLayout(panelHost);
    panelStack_->setContentsMargins(0, 0, 0, 0);
    panelStack_->setSpacing(0);
    panelStack_->addStretch(1);
    panelScroll_->setWidget(panelHost);
    panelScroll_->viewport()->setBackgroundRole(QPalette::Dark);
    addTab("TabSheet6", "Connections")->addWidget(panelScroll_);

    pages_->setCurrentIndex(5);

    auto* status = new QStatusBar;
    status->setObjectName("StatusBar1");
    status->setFixedHeight(19);
    setStatusBar(status);
}

void MainWindow::buildMenu() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName("MainMenu1");
    setMenuBar(bar);

    QMenu* file = bar->addMenu("File");
    file->setObjectName("File1");
    QAction* exit = file->addAction("Exit");
    exit->setObjectName("Exit1");
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* help = bar->addMenu("Help");
    help->setObjectName("Help1");
    QAction* about = help->addAction("About");
    about->setObjectName("About1");
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}

QWidget* MainWindow::buildSharedDirsTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    gridModel_ = new DirectoryGridModel(directories_, this);
    connect(gridModel_, &DirectoryGridModel::failed, this, &MainWindow::reportError);

    grid_ = new QTableView;
    grid_->setObjectName("DBGrid1");
    grid_->setModel(gridModel_);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed);
    grid_->setColumnWidth(DirectoryGridModel::DirectoryColumn, 300);
    grid_->setColumnWidth(DirectoryGridModel::FileMaskColumn, 235);
    grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
    grid_->verticalHeader()->setMinimumWidth(14);
    layout->addWidget(grid_, 1);

    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (!syncingGrid_ && current.isValid()) gridModel_->moveTo(current.row());
            });
    connect(gridModel_, &DirectoryGridModel::listChanged, this, &MainWindow::syncGridCurrentRow);

    auto* panel = new QWidget;
    panel->setObjectName("Panel1");
    panel->setFixedHeight(32);
    layout->addWidget(panel);

    navigator_ = new DirectoryNavigator(gridModel_, panel);
    navigator_->move(0, 8);

    browseButton_ = new QToolButton(panel);
    browseButton_->setObjectName("SpeedButton1");
    browseButton_->setGeometry(248, 8, 23, 22);
    browseButton_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon)); // normal and disabled images
    browseButton_->setToolTip("Choose a file in the folder to share");
    browseButton_->setAutoRaise(true);
    connect(browseButton_, &QToolButton::clicked, this, &MainWindow::onBrowseClicked);
    return tab;
}

// --- event handlers -------------------------------------------------------------

void MainWindow::onCreated() {
    RebuildShareList();
    syncGridCurrentRow();
    navigator_->updateButtons();
}

void MainWindow::onDirectoriesPosted() {
    RebuildShareList();
}

void MainWindow::onBrowseClicked() {
    const std::optional<QString> chosen = chooseFile_(this);
    if (!chosen || chosen->isEmpty()) return;
    const std::string path = QFile::encodeName(*chosen).toStdString();
    gridModel_->perform([&](DirectoryList& list) { list.browseTo(path); });
}

void MainWindow::RebuildShareList() {
    ::RebuildShareList(directories_, *catalogue_);
    showShareList();
}

void MainWindow::showShareList() {
    const auto entries = catalogue_->snapshot();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(entries->size()));
    for (const ShareEntry& entry : *entries) {
        auto* item = new QTreeWidgetItem({fromBytes(entry.fileName), fromBytes(entry.directory),
                                          QString::number(entry.size)});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    sharedMedia_->clear();
    sharedMedia_->addTopLevelItems(items);
}

void MainWindow::syncGridCurrentRow() {
    const int row = directories_.currentIndex();
    const int column = std::max(0, grid_->currentIndex().column());
    syncingGrid_ = true;
    if (row >= 0) {
        grid_->selectionModel()->setCurrentIndex(gridModel_->index(row, column),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        grid_->selectionModel()->clear();
    }
    syncingGrid_ = false;
}

void MainWindow::reportOpen(const DirectoryList::OpenReport& report) {
    if (report.error.empty()) return;
    QString message = QString("Could not read the directory list %1: %2.")
                          .arg(fromPath(directories_.storePath()), fromBytes(report.error));
    if (!report.movedTo.empty()) message += QString(" The file was moved to %1.").arg(fromPath(report.movedTo));
    message += " The list starts empty.";
    // The box waits until the window is up.
    log_->append(message.toLocal8Bit().toStdString());
    QTimer::singleShot(0, this, [this, message] { showErrorBox(message); });
}

void MainWindow::reportError(const QString& message) {
    log_->append(message.toLocal8Bit().toStdString());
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
    box->open();
}

// --- posted work -----------------------------------------------------------------

void MainWindow::appendLogLines(const std::string& lines) {
    logView_->appendPlainText(fromBytes(lines));
}

void MainWindow::showPanel(TransferHandle handle, const std::string& fileName, const std::string& clientAddress,
                       std::int64_t size) {
    auto* panel = new TransferPanel;
    panelStack_->insertWidget(panelStack_->count() - 1, panel); // below the others, above the stretch
    panel->setFileName(fromBytes(fileName));
    panel->setMaximum(size);
    panel->setProgress(0);
    panel->setMinimum(0);
    panel->setRemoteAddress(fromBytes(clientAddress));
    panel->show();
    panels_[handle] = panel;
    if (!progressTimer_->isActive()) progressTimer_->start();
}

void MainWindow::setPanelProgress(TransferHandle handle, std::int64_t position) {
    const auto found = panels_.find(handle);
    if (found != panels_.end() && found->second) found->second->setProgress(position);
}

void MainWindow::removePanel(TransferHandle handle) {
    const auto found = panels_.find(handle);
    if (found == panels_.end()) return;
    delete found->second.data();
    panels_.erase(found);
    if (panels_.empty()) progressTimer_->stop();
}
