// The main window.
#include "ui/main.h"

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
#include "ui/downloadframe.h"
#include "ui/store_watcher.h"

#ifndef REELHOUSE_VERSION
// Used only when the build does not define a version itself; showAbout() displays it.
#define REELHOUSE_VERSION "0.0.0"
#endif

namespace {
QString fromBytes(const std::string& bytes) {
    // The length is passed along, so the conversion does not depend on a terminating zero.
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString fromPath(const std::filesystem::path& path) {
    // File names go through Qt's file name coding rather than the local 8-bit one of fromBytes().
    // SpeedButton1Click() uses the matching encodeName() the other way.
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// The default chooser, until setFileChooser() replaces it. Qt returns an empty string on cancel,
// which becomes nullopt here.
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

// Brings the window up in an order that later steps rely on: the controls first, since log lines
// and transfer panels need somewhere to go, then the listener, then the directory list with its
// hooks, and the store watcher last. An exception from the listener leaves the constructor, so no
// window exists without a running server.
TForm1::TForm1(std::uint16_t port, const std::filesystem::path& storeFolder, QWidget* parent)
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
    // 40 ms gives at most 25 updates a second. The timer is only set up here; showPanel() starts
    // it, and removePanel() stops it with the last panel.
    progressTimer_->setInterval(40);
    connect(progressTimer_, &QTimer::timeout, this, [this] { bridge_->flushProgress(); });

    try {
        listener_ = std::make_unique<Listener>(ServerContext{log_, display_, catalogue_});
        listener_->start(port);
    } catch (...) {
        // A constructor that throws never gets its destructor run, so shutDown() would not detach
        // the bridge. It is done here before the exception goes on, because the log and the
        // display share the bridge and may outlive this window.
        bridge_->detach();
        throw;
    }

    // The hooks are installed before the list is opened, so they are already in place for whatever
    // open() does.
    ClientDataSet1.setAfterPost([this] { ClientDataSet1AfterPost(); });
    ClientDataSet1.setOnStoreError([this](const std::string& error) {
        reportError(QString("Could not save the directory list: %1. The list keeps the change and saves it "
                            "again after the next change and at exit.")
                        .arg(fromBytes(error)));
    });
    ClientDataSet1.ClientDataSet1BeforeOpen(storeFolder);
    DirectoryList::OpenReport report;
    // The report is filled through the reference capture and read right after perform() returns.
    DataSource1->perform([&](DirectoryList& list) { report = list.open(); });
    reportOpen(report);

    FormCreate();
    // Created after the list has been opened, because it needs the store path. The hooks above can
    // run before this point, so ClientDataSet1AfterPost() tests the pointer.
    storeWatcher_ = new StoreWatcher(ClientDataSet1.storePath(), [this] { storeFileChanged(); }, this);
}

TForm1::~TForm1() {
    shutDown();
    // The grid and its model go before the list they show.
    delete takeCentralWidget();
}

// May be called more than once; only the first call does the work. The timer and the bridge go
// first, so no posted work reaches the window while it closes. The list is saved next, and the
// listener stops last.
void TForm1::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    progressTimer_->stop();
    bridge_->detach();
    const std::string error = ClientDataSet1.close();
    if (!error.empty()) {
        const QString message = QString("Could not save the directory list at exit: %1").arg(fromBytes(error));
        // The bridge is already detached, so the window's log can no longer show this; stderr
        // takes the message instead.
        WriteLogLineToStderr(message.toLocal8Bit().toStdString());
        // critical() blocks until someone closes the box, which would hang the exit on a platform
        // without a screen.
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
    }
    if (listener_) listener_->stop();
}

// Lets the caller supply another way of choosing a file. The chooser must be callable; it answers
// nullopt or an empty string for no choice, and SpeedButton1Click() then does nothing.
void TForm1::setFileChooser(FileChooser chooser) {
    chooseFile_ = std::move(chooser);
}

// Asks the listener rather than returning the constructor's argument. listener_ is not checked: a
// fully constructed window has one.
std::uint16_t TForm1::serverPort() const {
    return listener_->port();
}

// --- building -----------------------------------------------------------------

void TForm1::buildControls() {
    buildMenu();

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    PageControl1->setDocumentMode(true);
    PageControl1->setUsesScrollButtons(false);
    setCentralWidget(PageControl1);

    // Adds an empty page and returns its layout, so that each call can add its one widget
    // directly. Tabs appear in the order of the calls.
    auto addTab = [this](const char* name, const char* caption) {
        auto* page = new QWidget;
        page->setObjectName(name);
        PageControl1->addTab(page, caption);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        return layout;
    };

    // Shared Media: the catalogue.
    ListView1 = new QTreeWidget;
    ListView1->setObjectName("ListView1");
    ListView1->setRootIsDecorated(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setHeaderLabels({"filename", "path", "size"});
    ListView1->setColumnWidth(0, 200);
    ListView1->setColumnWidth(1, 200);
    ListView1->setColumnWidth(2, 100);
    ListView1->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    addTab("TabSheet1", "Shared Media")->addWidget(ListView1);

    addTab("TabSheet2", "Shared Dirs")->addWidget(buildSharedDirsTab());
    addTab("TabSheet3", "Shared Files");
    addTab("TabSheet4", "Extra Options");

    Memo1 = new QPlainTextEdit;
    Memo1->setObjectName("Memo1");
    Memo1->setPlainText("Memo1");
    addTab("TabSheet5", "Debug log")->addWidget(Memo1);

    ScrollBox1 = new QScrollArea;
    ScrollBox1->setObjectName("ScrollBox1");
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* panelHost = new QWidget;
    panelHost->setObjectName("ScrollBox1Contents");
    panelHost->setAutoFillBackground(true);
    panelHost->setBackgroundRole(QPalette::Dark); // the button-shadow colour
    panelStack_ = new QVBoxLayout(panelHost);
    panelStack_->setContentsMargins(0, 0, 0, 0);
    panelStack_->setSpacing(0);
    // This stretch stays the last item of the stack and pushes the panels to the top; showPanel()
    // counts on it being there.
    panelStack_->addStretch(1);
    ScrollBox1->setWidget(panelHost);
    ScrollBox1->viewport()->setBackgroundRole(QPalette::Dark);
    addTab("TabSheet6", "Connections")->addWidget(ScrollBox1);

    // Tab indexes start at 0, so 5 is the sixth tab, "Connections". A tab added before it would
    // shift the number.
    PageControl1->setCurrentIndex(5);

    auto* status = new QStatusBar;
    status->setObjectName("StatusBar1");
    status->setFixedHeight(19);
    setStatusBar(status);
}

void TForm1::buildMenu() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName("MainMenu1");
    setMenuBar(bar);

    QMenu* file = bar->addMenu("File");
    file->setObjectName("File1");
    QAction* exit = file->addAction("Exit");
    exit->setObjectName("Exit1");
    // Goes through close(), so Exit takes the same path as the window's own close button.
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* help = bar->addMenu("Help");
    help->setObjectName("Help1");
    QAction* about = help->addAction("About");
    about->setObjectName("About1");
    connect(about, &QAction::triggered, this, &TForm1::showAbout);
}

// Builds the grid, the navigator and the browse button around one shared model. DataSource1 is
// created here, so this must run before the constructor's first perform().
QWidget* TForm1::buildSharedDirsTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    DataSource1 = new DirectoryGridModel(ClientDataSet1, this);
    connect(DataSource1, &DirectoryGridModel::failed, this, &TForm1::reportError);

    DBGrid1 = new QTableView;
    DBGrid1->setObjectName("DBGrid1");
    // The model must be set before the column widths and the selectionModel() connection below:
    // the columns exist only with a model, and setModel() installs a new selection model.
    DBGrid1->setModel(DataSource1);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed);
    DBGrid1->setColumnWidth(DirectoryGridModel::DirectoryColumn, 300);
    DBGrid1->setColumnWidth(DirectoryGridModel::FilemaskColumn, 235);
    DBGrid1->verticalHeader()->setDefaultSectionSize(DBGrid1->fontMetrics().height() + 6);
    DBGrid1->verticalHeader()->setMinimumWidth(14);
    layout->addWidget(DBGrid1, 1);

    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // Passes a row chosen in the grid on to the list. syncingGrid_ filters out the
                // moves that syncGridCurrentRow() makes itself, which would otherwise come back as
                // requests to move.
                if (!syncingGrid_ && current.isValid()) DataSource1->moveTo(current.row());
            });
    connect(DataSource1, &DirectoryGridModel::listChanged, this, &TForm1::syncGridCurrentRow);

    auto* panel = new QWidget;
    panel->setObjectName("Panel1");
    panel->setFixedHeight(32);
    layout->addWidget(panel);

    DBNavigator1 = new DirectoryNavigator(DataSource1, panel);
    DBNavigator1->move(0, 8);

    SpeedButton1 = new QToolButton(panel);
    SpeedButton1->setObjectName("SpeedButton1");
    // The navigator is 240 wide and starts at 0, so x = 248 leaves a gap of 8 pixels.
    SpeedButton1->setGeometry(248, 8, 23, 22);
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon)); // normal and disabled images
    SpeedButton1->setToolTip("Choose a file in the folder to share");
    SpeedButton1->setAutoRaise(true);
    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    return tab;
}

// --- event handlers -------------------------------------------------------------

void TForm1::FormCreate() {
    // The constructor has opened the list by now; this fills the catalogue from it and then brings
    // the grid and the buttons in line.
    RebuildShareList();
    syncGridCurrentRow();
    DBNavigator1->updateButtons();
}

// Runs after each post as the hook set in the constructor, and can come before the watcher exists.
// The rebuild makes a posted row show up in the catalogue and in the Shared Media tab.
void TForm1::ClientDataSet1AfterPost() {
    if (storeWatcher_) storeWatcher_->acknowledge();
    RebuildShareList();
}

// Called by the watcher. The reload runs inside perform(), and its result is kept in an optional,
// so that it can be created inside the step and read after it. In `**reloaded` the first star
// opens the optional and the second the Expected, which is why ok() is tested first. Results other
// than an error, Replaced or Kept are not logged.
void TForm1::storeFileChanged() {
    std::optional<Expected<DirectoryList::Reload>> reloaded;
    DataSource1->perform([&](DirectoryList& list) {
        reloaded.emplace(list.reload());
        // The catalogue is rebuilt only when the rows were really replaced; a kept list still
        // matches what is shown.
        if (reloaded->ok() && **reloaded == DirectoryList::Reload::Replaced) RebuildShareList();
    });
    if (!reloaded->ok()) {
        log_->append("Could not re-read the directory list: " + reloaded->error());
    } else if (**reloaded == DirectoryList::Reload::Replaced) {
        log_->append("The directory list was changed outside the window and has been re-read.");
    } else if (**reloaded == DirectoryList::Reload::Kept) {
        log_->append("The directory list was changed outside the window while a change in the window is pending; "
                     "the window's list is kept and saved over it.");
    }
}

void TForm1::SpeedButton1Click() {
    const std::optional<QString> chosen = chooseFile_(this);
    if (!chosen || chosen->isEmpty()) return;
    // The list works on bytes, so the name is turned into the form the file system uses, not the
    // local 8-bit text of the messages.
    const std::string path = QFile::encodeName(*chosen).toStdString();
    DataSource1->perform([&](DirectoryList& list) { list.browseTo(path); });
}

// The leading `::` in the call picks the free function; without it the name would mean this
// member. The tree is refreshed at once, so the Shared Media tab follows each rebuild.
void TForm1::RebuildShareList() {
    ::RebuildShareList(ClientDataSet1, *catalogue_);
    showShareList();
}

void TForm1::showShareList() {
    // Holding the returned pointer keeps this set of entries alive for the whole loop.
    const auto entries = catalogue_->snapshot();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(entries->size()));
    for (const ShareEntry& entry : *entries) {
        auto* item = new QTreeWidgetItem({fromBytes(entry.fileName), fromBytes(entry.directory),
                                          QString::number(entry.size)});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    ListView1->clear();
    // The items are built first and added in one call, which spares the tree an update per row.
    // The tree owns them from here, and clear() deletes them at the next rebuild.
    ListView1->addTopLevelItems(items);
}

// Makes the grid follow the list's current row; the opposite direction is the currentRowChanged
// handler in buildSharedDirsTab().
void TForm1::syncGridCurrentRow() {
    const int row = ClientDataSet1.currentIndex();
    // Keeps the user's column when the row changes. Without a current cell column() is -1, which
    // becomes 0.
    const int column = std::max(0, DBGrid1->currentIndex().column());
    // The flag covers both branches, since clearing the selection can also change the grid's
    // current row.
    syncingGrid_ = true;
    if (row >= 0) {
        DBGrid1->selectionModel()->setCurrentIndex(DataSource1->index(row, column),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        DBGrid1->selectionModel()->clear();
    }
    syncingGrid_ = false;
}

// An empty error means the open went well, and nothing is reported. Otherwise the message names
// the file, says where it was moved if it was, and goes to the log at once.
void TForm1::reportOpen(const DirectoryList::OpenReport& report) {
    if (report.error.empty()) return;
    QString message = QString("Could not read the directory list %1: %2.")
                          .arg(fromPath(ClientDataSet1.storePath()), fromBytes(report.error));
    if (!report.movedTo.empty()) message += QString(" The file was moved to %1.").arg(fromPath(report.movedTo));
    message += " The list starts empty.";
    // The box waits until the window is up.
    log_->append(message.toLocal8Bit().toStdString());
    // The timer is tied to this window, so the box is dropped if the window is destroyed before
    // the event loop runs.
    QTimer::singleShot(0, this, [this, message] { showErrorBox(message); });
}

void TForm1::reportError(const QString& message) {
    // The log carries local 8-bit bytes; appendLogLines() turns them back with fromBytes(), so
    // both sides must use the same coding.
    log_->append(message.toLocal8Bit().toStdString());
    showErrorBox(message);
}

// open() returns at once, so the caller carries on and transfers keep updating behind the box. The
// box deletes itself when closed, so no pointer to it may be kept.
void TForm1::showErrorBox(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, "Reelhouse", message, QMessageBox::Ok, this);
    box->setObjectName("ErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TForm1::showAbout() {
    auto* box = new QMessageBox(QMessageBox::Information, "About Reelhouse",
                                QString("Reelhouse\nVersion %1").arg(REELHOUSE_VERSION), QMessageBox::Ok, this);
    box->setObjectName("AboutBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// --- posted work -----------------------------------------------------------------

void TForm1::appendLogLines(const std::string& lines) {
    Memo1->appendPlainText(fromBytes(lines));
}

// Creates the panel for one transfer and files it under its handle, by which setPanelProgress()
// and removePanel() find it. The handle must not belong to another panel still shown, since its
// entry would be overwritten.
void TForm1::showPanel(TransferHandle handle, const std::string& fileName, const std::string& clientAddress,
                       std::int64_t size) {
    auto* panel = new Tdlstatus;
    // The stretch is the last item, so count() - 1 is its index and the new panel goes in just
    // before it: with two panels the count is 3 and the third goes in at 2. Inserting also gives
    // the panel its parent.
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

void TForm1::setPanelProgress(TransferHandle handle, std::int64_t position) {
    const auto found = panels_.find(handle);
    // Progress for an unknown or already removed handle is ignored, so an update that arrives late
    // does no harm.
    if (found != panels_.end() && found->second) found->second->setProgress(position);
}

void TForm1::removePanel(TransferHandle handle) {
    const auto found = panels_.find(handle);
    if (found == panels_.end()) return;
    // The panel is deleted before its entry is erased, because the entry holds the only pointer
    // used to reach it. Deleting the widget also takes it out of the layout.
    delete found->second.data();
    panels_.erase(found);
    // With no panel left there is no progress to flush, so the timer rests until showPanel()
    // starts it again.
    if (panels_.empty()) progressTimer_->stop();
}
