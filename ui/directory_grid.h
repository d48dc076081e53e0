// The "Shared Dirs" grid: the directory list's cells, edited with mouse or keyboard alone.
#pragma once

#include <QTableView>

class DirectoryGridModel;

// A table view over DirectoryGridModel (object name "DBGrid1") that edits like
// a dataset grid and never traps the keyboard:
//
//   arrows            move between cells
//   Tab, Shift+Tab    the next or previous editable cell (the outcome column
//                     is skipped); from the last cell out of the grid to the
//                     next control, from the first cell to the previous one
//   Ctrl+Tab          out of the grid from any cell (Ctrl+Shift+Tab back),
//                     keeping an open editor's text
//   F2, typing        edit the current cell; the first key typed puts the
//                     row into edit (the navigator's post and cancel enable)
//   Enter             keeps the cell's text and posts the row
//   Escape            in an editor, drops what was typed; otherwise cancels
//                     the row's edit, or drops a row being inserted
//   Insert            insertRequested(); Ctrl+Delete: deleteRequested()
//
// The current cell carries a frame, so the cell F2 edits is the one the
// operator sees; the current row is selected as a whole.
//
// A cell editor takes at most DirectoryList::kFieldWidth bytes (the store's
// width, in the local 8-bit encoding); a key or a paste that would go past it
// is refused, and editHint() says why. A folder typed with a leading '~' gets
// a hint too: the scan does not expand it. The hint is cleared (an empty text)
// when an editor opens or closes.
class DirectoryGrid : public QTableView {
    Q_OBJECT
public:
    explicit DirectoryGrid(DirectoryGridModel* model, QWidget* parent = nullptr);
    using QTableView::edit;

    // Commits and closes an open cell editor (its text goes into the row's
    // edit, not posted). Nothing when no editor is open.
    void commitOpenEditor();
    // Closes an open cell editor and drops its text.
    void discardOpenEditor();
    // Makes (row, column) current, gives the grid focus and opens the cell's editor.
    void editCell(int row, int column);

signals:
    void insertRequested();
    void deleteRequested();
    void editHint(const QString& text);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Leaves the grid for the next (or previous) control in the focus chain.
    void leave(bool forward);
    bool isLastCell(const QModelIndex& index) const;
    bool isFirstCell(const QModelIndex& index) const;
    void watchEditor(QWidget* editor, const QModelIndex& index);

    DirectoryGridModel* model_;
};
