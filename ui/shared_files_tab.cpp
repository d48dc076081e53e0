// The "Shared Files" tab: what each directory row shares and why, a path's verdict, and the refused requests.
#include "ui/shared_files_tab.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMimeData>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <optional>

#include "catalogue/folder_watcher.h"
#include "server/refusal_log.h"
#include "ui/text.h"

namespace {
// The bytes are decoded with the locale's 8-bit encoding and an explicit length, so a zero byte
// does not cut the text short. Bytes that do not decode are replaced, so the result is for display
// and not for turning back into a path.
QString bytesText(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The three states that leave a row with nothing to look for share one text; the outcome column
// tells them apart. The switch has no default, so a compiler can warn when a state is added.
QString folderState(RowOutcome::State state) {
    using S = RowOutcome::State;
    switch (state) {
    case S::Lists: return "found";
    case S::FolderNotFound: return "not found";
    case S::NotAFolder: return "not a folder";
    case S::NotReadable: return "not readable";
    case S::EmptyDirectory:
    case S::EmptyMask:
    case S::NoNamePattern: return "searches nothing";
    }
    return {};
}

// The clock's tick differs between platforms, hence the cast to milliseconds. The result is in
// local time.
QString timeText(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd hh:mm:ss");
}

// The table has no parent yet: the caller must put it in a layout, which gives it one. Uniform
// heights let the view measure a single row, so the rows must all be equally high.
QTreeWidget* newTable(const char* name, const QStringList& headers) {
    auto* table = new QTreeWidget;
    table->setObjectName(name);
    table->setRootIsDecorated(false);
    table->setUniformRowHeights(true);
    table->setHeaderLabels(headers);
    table->header()->setStretchLastSection(true);
    return table;
}

// The path a drop carries: the first local file, or else its text.
std::optional<QString> droppedPath(const QMimeData* data) {
    // URLs come before text because a dragged file can carry both. If none of the URLs is local,
    // the text is used; it may be empty after trimming and still counts as a path.
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) return url.toLocalFile();
        }
    }
    if (data->hasText()) return data->text().trimmed();
    return std::nullopt;
}
} // namespace

// The entries are matched to table rows later, in drawFolders(), by the exact bytes of the folder,
// not by position.
std::vector<FolderFollowing> describeFollowing(const std::vector<ShareRowText>& rows, const FolderWatcher* watcher,
                                               bool autoRescan, long long pollSeconds) {
    std::vector<FolderFollowing> out;
    if (!watcher) return out;
    if (!autoRescan) {
        // With rescans off the folders come from the rows themselves; the watcher's states are not
        // consulted.
        for (const std::string& folder : FoldersToWatch(rows))
            out.push_back({folder, "not followed (automatic rescan is off)"});
        return out;
    }
    for (const FolderWatcher::FolderState& state : watcher->states()) {
        using How = FolderWatcher::FolderState::How;
        QString how;
        switch (state.how) {
        case How::Watched: how = "watched"; break;
        // `detail` depends on the state: here it is the place watched meanwhile, for a polled
        // folder the reason. In the polled text the number is filled in first, so a '%' within the
        // reason is not taken for a placeholder.
        case How::WaitingFor: how = QString("waiting for it (watching %1)").arg(fromBytes(state.detail)); break;
        case How::Polled: how = QString("polled every %1 s: %2").arg(pollSeconds).arg(fromBytes(state.detail)); break;
        }
        out.push_back({state.folder, how});
    }
    return out;
}

void SharedFilesTab::showMediaDetailsProgress(std::size_t done, std::size_t total) {
    const QLocale english(QLocale::English); // "3,200" whatever the desktop's language
    const auto count = [&](std::size_t n) { return english.toString(static_cast<qulonglong>(n)); };
    // `done` reaching `total` selects the finished form, so 0 of 0 reads "media details: 0 files",
    // while 3200 of 10000 gives both numbers.
    mediaDetails_->setText(done >= total ? QString("media details: %1 files").arg(count(total))
                                         : QString("media details: %1 of %2 files").arg(count(done), count(total)));
    mediaDetails_->show();
}

QString SharedFilesTab::mediaDetailsText() const {
    return mediaDetails_->text();
}

SharedFilesTab::SharedFilesTab(QWidget* parent) : QWidget(parent) {
    listenProblems_ = new QLabel;
    listenProblems_->setObjectName("ListenOnProblems");
    listenProblems_->setTextFormat(Qt::PlainText);
    listenProblems_->setWordWrap(true);
    listenProblems_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette warning = listenProblems_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    listenProblems_->setPalette(warning);
    listenProblems_->hide();

    folders_ = newTable("SharedFolders", {"folder", "pattern", "state", "entries", "last scan", "outcome"});
    folders_->setTextElideMode(Qt::ElideMiddle); // both ends of a long folder show
    folders_->setColumnWidth(0, 180);
    folders_->setColumnWidth(1, 50);
    folders_->setColumnWidth(2, 105);
    folders_->setColumnWidth(3, 45);
    folders_->setColumnWidth(4, 64);
    folders_->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);

    mediaDetails_ = new QLabel;
    mediaDetails_->setObjectName("MediaDetails");
    mediaDetails_->hide(); // until the players' side reports

    pathEdit_ = new QLineEdit;
    pathEdit_->setObjectName("PathEdit");
    pathEdit_->setPlaceholderText("Type or drop a file here to see whether it is shared");
    pathEdit_->setClearButtonEnabled(true);
    // The tab sees the field's events before the field does, which lets eventFilter() take over
    // drops.
    pathEdit_->installEventFilter(this);
    connect(pathEdit_, &QLineEdit::textChanged, this, &SharedFilesTab::updateVerdict);

    verdict_ = new QLabel;
    verdict_->setObjectName("PathVerdict");
    verdict_->setWordWrap(true);
    verdict_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    verdict_->setTextFormat(Qt::PlainText);

    refused_ = newTable("RefusedRequests", {"time", "client", "request"});
    refused_->setTextElideMode(Qt::ElideMiddle);
    refused_->setColumnWidth(0, 125);
    refused_->setColumnWidth(1, 100);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel("Why is this file (not) shared?"));
    pathRow->addWidget(pathEdit_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(listenProblems_);
    layout->addWidget(folders_, 3);
    layout->addWidget(mediaDetails_);
    layout->addLayout(pathRow);
    layout->addWidget(verdict_);
    layout->addWidget(new QLabel(QString("Refused requests (the latest %1, newest first)")
                                     .arg(RefusalRecord::kDefaultCapacity)));
    layout->addWidget(refused_, 2);

    // The timer is only set up here. followRefusals() and showEvent() start it and hideEvent()
    // stops it, so a hidden tab does no polling.
    refusalTimer_ = new QTimer(this);
    refusalTimer_->setInterval(1000);
    connect(refusalTimer_, &QTimer::timeout, this, [this] {
        if (refusals_ && refusals_->recorded() != refusalsShown_) refreshRefusals();
    });
    // Gives the verdict its first text, for an empty path and no rows. It needs both `pathEdit_`
    // and `verdict_`, so it must come after they are created.
    updateVerdict();
}

void SharedFilesTab::showFolders(std::vector<ShareRowText> rows, const std::vector<FolderFollowing>& following,
                                 const QDateTime& scannedAt, bool listOutsideLinks, bool includeSubfolders,
                                 std::vector<std::string> access) {
    rows_ = std::move(rows);
    access_ = std::move(access);
    following_ = following;
    scannedAt_ = scannedAt;
    listOutsideLinks_ = listOutsideLinks;
    includeSubfolders_ = includeSubfolders;
    // Each outcome looks at its folder again: only while someone can see it.
    foldersStale_ = true;
    // On a hidden tab the verdict waits too, since drawFolders() is what refreshes it after new
    // rows; explain() or a change of the typed path computes it from the new rows sooner.
    if (isVisible()) drawFolders();
}

void SharedFilesTab::drawFolders() {
    foldersStale_ = false;
    const QString when = scannedAt_.toString("hh:mm:ss");
    QList<QTreeWidgetItem*> items;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const ShareRowText& row = rows_[i];
        // The outcome is worked out afresh at each draw, so the entry count is from now, while the
        // "last scan" column keeps the time passed to showFolders().
        RowOutcome outcome = ExplainRow(row.directory, row.mask, includeSubfolders_);
        // The server's own check names the folder and the right in the way,
        // which opening the folder cannot: one that may be read but not
        // searched opens, and lists nothing.
        if (i < access_.size() && !access_[i].empty()) {
            // `access_` runs parallel to `rows_` and may be shorter, hence the bounds check. The
            // state must be replaced before folderState() reads it, so that the state and outcome
            // columns agree.
            outcome.state = RowOutcome::State::NotReadable;
            outcome.text = "not readable: " + access_[i];
        }
        QString state = folderState(outcome.state);
        // A row that searches nothing gets no "followed" part, even if its folder text happens to
        // equal a followed one.
        const bool searches = outcome.state != RowOutcome::State::EmptyDirectory &&
                              outcome.state != RowOutcome::State::EmptyMask &&
                              outcome.state != RowOutcome::State::NoNamePattern;
        for (const FolderFollowing& f : following_) {
            // The first match is enough, and several rows on one folder each get it: a folder that
            // exists and is watched reads "found, watched".
            if (searches && f.folder == outcome.place.folder) {
                state += ", " + f.how;
                break;
            }
        }
        auto* item = new QTreeWidgetItem({bytesText(outcome.place.folder), bytesText(outcome.place.namePattern), state,
                                          QString::number(outcome.entries), when, bytesText(outcome.text)});
        item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        // The state and outcome texts can be longer than their columns, so the tooltip gives them
        // whole.
        for (int column : {2, 5}) item->setToolTip(column, item->text(column));
        items.append(item);
    }
    // clear() deletes the old items; the tree takes ownership of the new ones.
    folders_->clear();
    folders_->addTopLevelItems(items);
    // The verdict is derived from the same rows and options, so it is recomputed along with the
    // table.
    updateVerdict();
}

// A null record leaves the table as it stands, and the timer's ticks then do nothing. If the tab
// is hidden, showEvent() starts the timer later.
void SharedFilesTab::followRefusals(std::shared_ptr<const RefusalRecord> record) {
    refusals_ = std::move(record);
    refreshRefusals();
    if (isVisible()) refusalTimer_->start();
}

void SharedFilesTab::refreshRefusals() {
    if (!refusals_) return;
    // The count is read before the list. A refusal arriving between the two calls makes the next
    // tick see a different count and redraw; in the opposite order it could stay unshown until
    // another one came.
    refusalsShown_ = refusals_->recorded();
    QList<QTreeWidgetItem*> items;
    for (const Refusal& r : refusals_->newestFirst()) {
        QString request;
        switch (r.kind) {
        case Refusal::Kind::Open:
            request = "OPEN " + bytesText(r.path);
            break;
        case Refusal::Kind::Request:
            request = bytesText(r.path);
            break;
        // This kind has no request to quote, so a fixed sentence stands in for the path.
        case Refusal::Kind::ConnectionCap:
            request = "connection closed: too many connections from this address";
            break;
        }
        items.append(new QTreeWidgetItem(
            {timeText(r.time), bytesText(r.clientAddress), bytesText(r.protocol) + ": " + request}));
    }
    refused_->clear();
    refused_->addTopLevelItems(items);
}

void SharedFilesTab::showListenProblems(const QString& text) {
    listenProblems_->setText(text);
    // Hiding the empty label also frees its place in the layout.
    listenProblems_->setVisible(!text.isEmpty());
}

void SharedFilesTab::explain(const QString& path) {
    pathEdit_->setText(path);
    // setText() emits textChanged only when the text differs, so explaining the same path again
    // needs this direct call to look afresh.
    updateVerdict();
}

QString SharedFilesTab::verdict() const {
    return verdict_->text();
}

void SharedFilesTab::updateVerdict() {
    // The typed text is turned into the bytes the file system uses for names, because the rows
    // hold their folders as bytes too.
    const std::string path = QFile::encodeName(pathEdit_->text()).toStdString();
    verdict_->setText(bytesText(ExplainPath(path, rows_, listOutsideLinks_, includeSubfolders_).text));
}

bool SharedFilesTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pathEdit_) {
        if (event->type() == QEvent::DragEnter) {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            // Qt delivers a drop only where the drag was accepted. Returning true keeps the event
            // from the line edit; a drag without a path goes on to its normal handling.
            if (droppedPath(drag->mimeData())) {
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            if (const std::optional<QString> path = droppedPath(drop->mimeData())) {
                // The dropped path replaces the whole field, where the line edit's own handling
                // would insert it into the text already there.
                explain(*path);
                drop->acceptProposedAction();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SharedFilesTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up with a showFolders() that came while the tab was hidden.
    if (foldersStale_) drawFolders();
    pathEdit_->setFocus(); // ready to take the path to explain
    if (refusals_) {
        // Refusals recorded while the tab was hidden show at once instead of after the timer's
        // first second.
        if (refusals_->recorded() != refusalsShown_) refreshRefusals();
        refusalTimer_->start();
    }
}

void SharedFilesTab::hideEvent(QHideEvent* event) {
    // Refusals missed from here on are found by showEvent(), which compares the counts again.
    refusalTimer_->stop();
    QWidget::hideEvent(event);
}
