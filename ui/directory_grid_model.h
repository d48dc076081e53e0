// The directory list as a Qt table model: the data source the grid and the navigator share.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "catalogue/directory_list.h"

// Two columns, "Directory" and "filemask", and a read-only third, "Shares":
// what the row shares as of the latest refreshOutcomes() ("3 entries"), or why
// it shares nothing ("folder not found"), with a warning icon then, and the
// same text as the row's tooltip. The outcome is shown, never stored. The
// current row shows its unposted edit (its outcome says it is not posted); the
// vertical header marks the current row ('>' browsing, 'I' editing, '*'
// inserting). A cell edit puts the row into edit (DirectoryList::setField).
//
// Every change of the list goes through the model's operations, which tell
// views exactly what changed: a row inserted or removed, the rows whose shown
// values or header mark changed (the current row before and after, which also
// covers a current-row move made by the after-post hook), and a reset only
// when a whole list is loaded. Each operation then emits listChanged(), so the
// navigator and the grid's current row follow. An exception thrown by the list
// is caught and reported through failed().
class DirectoryGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { DirectoryColumn = 0, FileMaskColumn = 1, OutcomeColumn = 2, ColumnCount };

    explicit DirectoryGridModel(DirectoryList& list, QObject* parent = nullptr);

    const DirectoryList& list() const { return list_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Loads the store file (see DirectoryList::open).
    Expected<void> open();
    // Reads the store file again after another program changed it (see
    // DirectoryList::reload). The views are reset only when the list may take
    // the file's rows; a pending edit, and the grid's editor, stay as they are.
    Expected<DirectoryList::Reload> reload();
    void first();
    void prior();
    void next();
    void last();
    void insert();
    void remove();
    void edit();
    void post();
    void cancel();
    void refresh();
    void browseTo(const std::string& chosenFile);
    // The first keystroke in a cell editor of `row`: puts the current row into
    // edit (its outcome then says it is not posted), telling the views about
    // the header mark and the outcome only, so the open editor keeps its text.
    void beginTyping(int row);
    // Marks every row's outcome out of date (the window calls it after each
    // catalogue rebuild) and tells the views. The rows are explained again,
    // from the folders as they are then, when a view next asks for an
    // outcome, so a rebuild while the grid is hidden costs no second scan.
    void refreshOutcomes();
    // Makes `row` current (posting a pending edit of another row first). A move
    // asked for while another operation runs is ignored: it is a view following
    // the model's own signals, and listChanged() tells it the outcome.
    void moveTo(int row);

signals:
    void listChanged();
    void failed(const QString& message);

private:
    // Runs `operation`, which keeps the row count, and announces the rows it touched.
    bool keepingRows(const std::function<void(DirectoryList&)>& operation);
    // Runs `operation`, which inserts one row at `row`.
    void insertingRow(int row, const std::function<void(DirectoryList&)>& operation);
    // Runs `operation`, which removes the current row.
    void removingCurrentRow(const std::function<void(DirectoryList&)>& operation);
    enum class RowChange { Insert, Remove };
    // Runs `operation`, which inserts or removes row `row`, inside the matching begin/end signals.
    void reshaping(RowChange change, int row, const std::function<void(DirectoryList&)>& operation);
    bool guarded(const std::function<void()>& step);
    void announceRows(int before, int after);
    void resetViews();
    // Tells views an operation is over: listChanged(), and the outcome column
    // when refreshOutcomes() ran inside the operation.
    void finished();
    void announceOutcomes();
    void explainRows() const;

    struct Outcome {
        QString text;
        bool sharesNothing = false;
    };
    // Keyed by a row's stored values, so that rows moving up or down keep theirs.
    using OutcomeKey = std::pair<std::string, std::string>;

    DirectoryList& list_;
    bool changing_ = false;
    bool outcomesPending_ = false;
    mutable bool outcomesStale_ = true;
    mutable std::map<OutcomeKey, Outcome> outcomes_;
};
