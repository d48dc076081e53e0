// The directory list as a Qt table model.
#include "ui/directory_grid_model.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>

#include <exception>
#include <optional>

#include "catalogue/share_explainer.h"
#include "ui/text.h"

// Keeps a reference to the list, which must therefore outlive the model. Changes made to the list
// directly are not announced to the views, so they should go through this class's operations.
DirectoryGridModel::DirectoryGridModel(DirectoryList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
    setObjectName("DataSource1");
}

// A valid parent means a question about a cell's children; a flat table has none.
int DirectoryGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : list_.rowCount();
}

int DirectoryGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// The current row is read from the list's edit buffer and the others from the stored rows, so a
// pending edit shows in the grid before it is posted.
QVariant DirectoryGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const bool current = index.row() == list_.currentIndex();
    if (index.column() == OutcomeColumn) {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::DecorationRole) return {};
        // Outcomes describe stored values, so a row still being edited or inserted gets a
        // placeholder and no icon.
        if (current && list_.state() != DirectoryList::State::Browse)
            return role == Qt::DecorationRole ? QVariant() : QVariant(QStringLiteral("not posted yet"));
        // Outcomes are worked out on the first read after refreshOutcomes(), so several refreshes
        // in a row cost one pass.
        if (outcomesStale_) explainRows();
        const DirectoryRow& stored = list_.row(index.row());
        // Looked up by directory and mask, not by row number, so an outcome stays with its row
        // when others are inserted or removed. A pair that has not been explained yet shows an
        // empty cell.
        const auto found = outcomes_.find({stored.directory, stored.fileMask});
        if (found == outcomes_.end()) return {};
        if (role != Qt::DecorationRole) return found->second.text;
        if (!found->second.sharesNothing) return {};
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    const DirectoryRow row = current ? list_.currentValues() : list_.row(index.row());
    return fromBytes(index.column() == DirectoryColumn ? row.directory : row.fileMask);
}

bool DirectoryGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole) return false;
    if (index.column() == OutcomeColumn) return false;
    const QString text = value.toString();
    // Reports success without touching the list. Otherwise opening an editor and leaving it
    // unchanged would put the row into edit.
    if (text == data(index, Qt::EditRole).toString() && index.row() == list_.currentIndex())
        return true; // leaving a cell untouched edits nothing
    const auto field = index.column() == DirectoryColumn ? DirectoryField::Directory : DirectoryField::FileMask;
    return keepingRows([&](DirectoryList& list) {
        // setField() works on the current row, so the list must be moved to the edited one first.
        // A failure in either step makes setData() return false.
        if (list.currentIndex() != index.row()) list.moveTo(index.row());
        list.setField(field, toBytes(text));
    });
}

QVariant DirectoryGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) {
        if (section == DirectoryColumn) return QStringLiteral("Directory");
        if (section == FileMaskColumn) return QStringLiteral("filemask");
        if (section == OutcomeColumn) return QStringLiteral("Shares");
        return {};
    }
    // Only the current row carries a mark: ">" when browsing, "I" in edit, "*" while being
    // inserted. The others get an empty text in place of row numbers.
    if (section != list_.currentIndex()) return QString();
    switch (list_.state()) {
    case DirectoryList::State::Browse: return QStringLiteral(">");
    case DirectoryList::State::Edit: return QStringLiteral("I");
    case DirectoryList::State::Insert: return QStringLiteral("*");
    }
    return {};
}

Qt::ItemFlags DirectoryGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (index.column() == OutcomeColumn) return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

// --- operations ------------------------------------------------------------------

Expected<void> DirectoryGridModel::open() {
    // Any number of rows may change here, so the views are reset around the step. The flag
    // changing_ holds off moveTo() and beginTyping() meanwhile, and it is lowered before the views
    // start reading again.
    Expected<void> opened = Done();
    beginResetModel();
    changing_ = true;
    guarded([&] { opened = list_.open(); });
    changing_ = false;
    endResetModel();
    finished();
    return opened;
}

Expected<DirectoryList::Reload> DirectoryGridModel::reload() {
    // With an edit pending or the list changed, its own answer is passed on without a reset, so
    // the views keep their place. This relies on the list leaving its rows alone in that case.
    if (list_.state() != DirectoryList::State::Browse || list_.changed()) return list_.reload();
    // Stays empty if the reload throws, which is how the code below tells an exception from a
    // result the list returned.
    std::optional<Expected<DirectoryList::Reload>> reloaded;
    beginResetModel();
    changing_ = true;
    guarded([&] { reloaded.emplace(list_.reload()); });
    changing_ = false;
    endResetModel();
    emit listChanged();
    if (!reloaded) return Failure{"read " + list_.storePath().string() + ": failed; the list is kept"};
    return std::move(*reloaded);
}

// These operations keep the number of rows, so keepingRows() need only announce the row left and
// the row reached.
void DirectoryGridModel::first() { keepingRows([](DirectoryList& l) { l.first(); }); }
void DirectoryGridModel::prior() { keepingRows([](DirectoryList& l) { l.prior(); }); }
void DirectoryGridModel::next() { keepingRows([](DirectoryList& l) { l.next(); }); }
void DirectoryGridModel::last() { keepingRows([](DirectoryList& l) { l.last(); }); }
void DirectoryGridModel::edit() { keepingRows([](DirectoryList& l) { l.edit(); }); }
void DirectoryGridModel::post() { keepingRows([](DirectoryList& l) { l.post(); }); }

void DirectoryGridModel::insert() {
    // A pending edit is posted first, as the list would, so the insert itself only adds a row.
    if (!keepingRows([](DirectoryList& l) { l.post(); })) return;
    // The new row takes the current position: with row 2 current it is announced as row 2 and the
    // old one becomes row 3. The lower bound of 0 covers a list without a current row.
    insertingRow(std::max(0, list_.currentIndex()), [](DirectoryList& l) { l.insert(); });
}

// Cancelling an insert makes the new row disappear, which views must hear as a removal; cancelling
// an edit only changes what the row shows.
void DirectoryGridModel::cancel() {
    if (list_.state() == DirectoryList::State::Insert)
        removingCurrentRow([](DirectoryList& l) { l.cancel(); });
    else
        keepingRows([](DirectoryList& l) { l.cancel(); });
}

void DirectoryGridModel::refresh() {
    cancel(); // a refresh of an in-memory list only cancels a pending edit
}

void DirectoryGridModel::remove() {
    if (list_.state() == DirectoryList::State::Insert) {
        removingCurrentRow([](DirectoryList& l) { l.remove(); });
        return;
    }
    // A pending edit is cancelled first, so that the announced step does nothing but remove the
    // row. If that fails or the list is empty, nothing is removed.
    if (!keepingRows([](DirectoryList& l) { l.cancel(); }) || list_.rowCount() == 0) return;
    removingCurrentRow([](DirectoryList& l) { l.remove(); });
}

void DirectoryGridModel::browseTo(const std::string& chosenFile) {
    // With no row at all, the browse step makes the first one.
    if (list_.rowCount() == 0) {
        insertingRow(0, [&](DirectoryList& l) { l.browseTo(chosenFile); });
        return;
    }
    keepingRows([&](DirectoryList& l) { l.browseTo(chosenFile); });
}

// Called for each change typed, but acts only on the first, while the current row is still being
// browsed.
void DirectoryGridModel::beginTyping(int row) {
    if (changing_ || row != list_.currentIndex() || list_.state() != DirectoryList::State::Browse) return;
    changing_ = true;
    guarded([&] { list_.edit(); });
    changing_ = false;
    // Only the outcome cell and the row mark are announced, not the whole row as keepingRows()
    // does. A change announced for the cell being edited would make the view refill the editor
    // from the model and overwrite what was typed.
    const QModelIndex outcome = index(row, OutcomeColumn);
    emit dataChanged(outcome, outcome);
    emit headerDataChanged(Qt::Vertical, row, row);
    finished();
}

void DirectoryGridModel::refreshOutcomes() {
    outcomesStale_ = true;
    // Inside an operation the rows may be half-way through an insert or a
    // removal; the column is announced once the operation is over.
    if (changing_)
        outcomesPending_ = true;
    else
        announceOutcomes();
}

// Explains the stored values of every row, and identical pairs of directory and mask only once.
// The new map is built aside and swapped in at the end, so an exception on the way leaves the
// previous outcomes in place.
void DirectoryGridModel::explainRows() const {
    outcomesStale_ = false;
    std::map<OutcomeKey, Outcome> next;
    for (int i = 0; i < list_.rowCount(); ++i) {
        const DirectoryRow& row = list_.row(i);
        OutcomeKey key{row.directory, row.fileMask};
        if (next.count(key)) continue;
        const RowOutcome outcome = ExplainRow(row.directory, row.fileMask, list_.settings().flag(Setting::IncludeSubfolders));
        // A row counts as sharing nothing both when it cannot be listed and when it lists zero
        // entries; either one brings the warning icon in data().
        const bool nothing = outcome.state != RowOutcome::State::Lists || outcome.entries == 0;
        next.emplace(std::move(key), Outcome{fromBytes(outcome.text), nothing});
    }
    outcomes_ = std::move(next);
}

void DirectoryGridModel::announceOutcomes() {
    outcomesPending_ = false;
    // An empty list has no last row to name, so nothing is sent.
    if (list_.rowCount() > 0) emit dataChanged(index(0, OutcomeColumn), index(list_.rowCount() - 1, OutcomeColumn));
}

// Closes an operation, after changing_ is lowered and the rows are announced, so that listeners
// find the model and the list in agreement.
void DirectoryGridModel::finished() {
    if (outcomesPending_) announceOutcomes();
    emit listChanged();
}

void DirectoryGridModel::moveTo(int row) {
    // Requests that arrive while an operation runs are dropped, since the views may change their
    // own current row in response to its signals. Asking for the row already current does nothing.
    if (changing_ || row < 0 || row >= list_.rowCount() || row == list_.currentIndex()) return;
    keepingRows([row](DirectoryList& list) { list.moveTo(row); });
}

// --- announcing changes ---------------------------------------------------------------

bool DirectoryGridModel::guarded(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        emit failed(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

void DirectoryGridModel::resetViews() {
    // After a failure half-way the rows are unknown; a late reset is better than stale rows.
    beginResetModel();
    endResetModel();
}

// Positions outside the list are skipped, so callers can pass -1 or a row that no longer exists.
void DirectoryGridModel::announceRows(int before, int after) {
    // The current row shows the edit buffer and the header mark, so both the row
    // left and the row reached may look different now.
    for (int row : {before, after}) {
        if (row < 0 || row >= list_.rowCount()) continue;
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
        emit headerDataChanged(Qt::Vertical, row, row);
    }
}

// The position and row count are noted before the operation for comparison afterwards. The rows
// are announced even if it failed, because it may have moved or changed something before throwing.
bool DirectoryGridModel::keepingRows(const std::function<void(DirectoryList&)>& operation) {
    const int before = list_.currentIndex();
    const int rows = list_.rowCount();
    changing_ = true;
    const bool ok = guarded([&] { operation(list_); });
    changing_ = false;
    if (list_.rowCount() != rows) {
        resetViews(); // not expected of these operations
    } else {
        announceRows(before, list_.currentIndex());
    }
    finished();
    return ok;
}

// If row 2 was current and the insert is at 2, the old row is now 3, and rows 3 and the new
// current one are announced. A current row above the insertion keeps its number.
void DirectoryGridModel::insertingRow(int row, const std::function<void(DirectoryList&)>& operation) {
    const int before = list_.currentIndex();
    reshaping(RowChange::Insert, row, operation);
    // The rows below moved down by one; the after-post hook may have moved the current row.
    announceRows(before < row ? before : before + 1, list_.currentIndex());
    finished();
}

void DirectoryGridModel::removingCurrentRow(const std::function<void(DirectoryList&)>& operation) {
    reshaping(RowChange::Remove, list_.currentIndex(), operation);
    // The row left no longer exists, so only the one that became current is announced.
    announceRows(-1, list_.currentIndex());
    finished();
}

// Qt requires the begin call before the rows change and the matching end call after. The end call
// is made even when the operation failed, to keep the pair balanced, and the reset then corrects a
// row count the views were wrongly told.
void DirectoryGridModel::reshaping(RowChange change, int row, const std::function<void(DirectoryList&)>& operation) {
    const bool inserting = change == RowChange::Insert;
    // Raised before the begin call, because views already react to that signal, for example by
    // moving off a row about to go.
    changing_ = true;
    if (inserting)
        beginInsertRows({}, row, row);
    else
        beginRemoveRows({}, row, row);
    const bool ok = guarded([&] { operation(list_); });
    if (inserting)
        endInsertRows();
    else
        endRemoveRows();
    changing_ = false;
    if (!ok) resetViews();
}
