// The "Shared Dirs" grid.
#include "ui/directory_grid.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QValidator>

#include <algorithm>
#include <functional>

#include "ui/directory_grid_model.h"
#include "ui/text.h"

namespace {
// Draws a frame around the current cell, over the row's selection: solid while
// the grid has focus, dotted otherwise.
class CurrentCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Runs on each editor as it is made, before the key that opens it arrives.
    std::function<void(QWidget*, const QModelIndex&)> editorMade;

    // The hook is called while the base view is still inside its edit() call, so the validator and
    // the typing signal set up by watchEditor() are in place for the first key.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (editor && editorMade) editorMade(editor, index);
        return editor;
    }

    // The base class paints first, so the frame lies on top of the cell's background and text.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        if (!view || view->currentIndex() != index) return;
        const bool focused = view->hasFocus();
        const bool selected = option.state & QStyle::State_Selected;
        // On a selected row the background already has the Highlight colour, so the frame takes
        // the text colour to stay visible.
        QPen pen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Highlight));
        pen.setWidth(focused ? 2 : 1);
        if (!focused) pen.setStyle(Qt::DotLine);
        painter->save();
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        // The inset keeps even the two-pixel pen inside the cell, where repainting a neighbour
        // cannot cut into it. A cell of 100 by 20 gets a frame of 97 by 17.
        painter->drawRect(QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5));
        painter->restore();
    }
};

// Refuses text longer than a stored field, and says so.
class FieldWidthValidator : public QValidator {
public:
    FieldWidthValidator(DirectoryGrid* grid, QObject* parent) : QValidator(parent), grid_(grid) {}

    // Measures the encoded bytes, not the characters, so in a UTF-8 locale an accented letter can
    // count as two. Invalid makes the line edit take back the change and keep its previous text.
    State validate(QString& input, int&) const override {
        const std::size_t bytes = toBytes(input).size();
        if (bytes <= DirectoryList::kFieldWidth) return Acceptable;
        emit grid_->editHint(QString("A cell holds at most %1 bytes; that would make %2, so it was not taken.")
                                 .arg(DirectoryList::kFieldWidth)
                                 .arg(bytes));
        return Invalid;
    }

private:
    // Not owned. The validator belongs to the line edit, which lives inside the grid, so the grid
    // outlives it.
    DirectoryGrid* grid_;
};

// What to tell the operator about a folder as it is being typed, if anything.
QString folderHint(const QString& folder) {
    // An empty result clears the hint. With the home directory /home/user, "~/Films" suggests
    // "/home/user/Films"; a tilde further along the name is ordinary text and gives no hint.
    if (!folder.startsWith('~')) return {};
    const QString meant = QDir::toNativeSeparators(QDir::homePath()) + folder.mid(1);
    return QString("~ is not expanded: the folder is taken as typed. Type %1 instead.").arg(meant);
}

bool isEnter(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Ctrl+Tab or Ctrl+Shift+Tab: the key that leaves a control that consumes Tab.
bool isLeavingTab(const QKeyEvent* key) {
    // Qt usually reports Shift+Tab as Key_Backtab, so both key codes have to be accepted.
    return (key->modifiers() & Qt::ControlModifier) && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab);
}

bool isForwardTab(const QKeyEvent* key) {
    return key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
}
} // namespace

// The model is not owned, by the view or through model_, and must outlive the grid. The typed
// pointer is kept because model() only returns the abstract base.
DirectoryGrid::DirectoryGrid(DirectoryGridModel* model, QWidget* parent) : QTableView(parent), model_(model) {
    setObjectName("DBGrid1");
    setModel(model);
    auto* delegate = new CurrentCellDelegate(this);
    delegate->editorMade = [this](QWidget* editor, const QModelIndex& index) { watchEditor(editor, index); };
    setItemDelegate(delegate);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    // Makes the base class turn Tab and Shift+Tab into the MoveNext and MovePrevious actions that
    // moveCursor() handles.
    setTabKeyNavigation(true);
}

// The open editor is looked up through the current index. Committing has to come before closing:
// it sends the text through the delegate to the model's setData(), and the closing alone would
// drop it.
void DirectoryGrid::commitOpenEditor() {
    if (state() != EditingState) return;
    QWidget* editor = indexWidget(currentIndex());
    if (!editor) return;
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// Only the editor's text goes. If typing had already put the row into edit through beginTyping(),
// the row stays in that state until it is posted or cancelled.
void DirectoryGrid::discardOpenEditor() {
    if (state() != EditingState) return;
    if (QWidget* editor = indexWidget(currentIndex())) closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// The editor is opened last, since giving the grid focus afterwards would take it from the editor.
// The cell is made current first because the other methods find the editor through the current
// index. A cell outside the model is ignored.
void DirectoryGrid::editCell(int row, int column) {
    const QModelIndex index = model_->index(row, column);
    if (!index.isValid()) return;
    setFocus(Qt::OtherFocusReason);
    setCurrentIndex(index);
    edit(index);
}

// The comparison also takes in the outcome column, which lies past the last editable one.
bool DirectoryGrid::isLastCell(const QModelIndex& index) const {
    return index.row() == model_->rowCount() - 1 && index.column() >= DirectoryGridModel::FileMaskColumn;
}

bool DirectoryGrid::isFirstCell(const QModelIndex& index) const {
    return index.row() == 0 && index.column() == DirectoryGridModel::DirectoryColumn;
}

QModelIndex DirectoryGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (action != MoveNext && action != MovePrevious) return QTableView::moveCursor(action, modifiers);
    // Tab walks the editable cells row by row and stops at either end (an
    // invalid index), where the focus goes on to the next control.
    const QModelIndex at = currentIndex();
    // With no current cell, Tab enters at the first one; in an empty list this index is invalid
    // too, so the focus moves on.
    if (!at.isValid()) return model_->index(0, DirectoryGridModel::DirectoryColumn);
    int row = at.row();
    int column = at.column();
    constexpr int lastEditable = DirectoryGridModel::FileMaskColumn;
    // With two rows, Tab in the file mask of row 0 goes to the directory of row 1, and from the
    // file mask of row 1 it asks for row 2, which does not exist.
    if (action == MoveNext) {
        if (column < lastEditable) {
            ++column;
        } else {
            ++row;
            column = DirectoryGridModel::DirectoryColumn;
        }
    } else if (column > DirectoryGridModel::DirectoryColumn) {
        // From the outcome column this steps back to the file mask of the same row.
        column = std::min(column - 1, lastEditable);
    } else {
        --row;
        column = lastEditable;
    }
    return model_->index(row, column); // invalid past either end
}

// The text is committed while the editor is still open. The qualified call matters: the item
// view's own version would treat the request as a move between cells.
void DirectoryGrid::leave(bool forward) {
    commitOpenEditor();
    QWidget::focusNextPrevChild(forward); // past the grid's own Tab handling
}

// Handles keys that reach the grid itself; those typed in an open editor pass through
// eventFilter() first. Enter and Escape are taken only while the row has an edit or insert
// pending, and otherwise go to the base class.
void DirectoryGrid::keyPressEvent(QKeyEvent* event) {
    const bool browsing = model_->list().state() == DirectoryList::State::Browse;
    bool handled = true;
    if (isLeavingTab(event)) {
        leave(isForwardTab(event));
    } else if (event->key() == Qt::Key_Insert && event->modifiers() == Qt::NoModifier) {
        emit insertRequested();
    } else if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::ControlModifier) {
        emit deleteRequested();
    } else if (isEnter(event) && !browsing) {
        model_->post();
    } else if (event->key() == Qt::Key_Escape && !browsing && state() != EditingState) {
        model_->cancel();
    } else {
        handled = false;
    }
    if (handled)
        event->accept();
    else
        QTableView::keyPressEvent(event);
}

bool DirectoryGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    const bool editing = QTableView::edit(index, trigger, event);
    // Installed after the delegate's filter, so it sees the editor's keys first.
    if (editing)
        if (QWidget* editor = indexWidget(index)) editor->installEventFilter(this);
    return editing;
}

void DirectoryGrid::watchEditor(QWidget* editor, const QModelIndex& index) {
    emit editHint({});
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line) return;
    line->setValidator(new FieldWidthValidator(this, line));
    // The row number is copied because a QModelIndex should not be kept beyond the call.
    const int row = index.row();
    const bool folder = index.column() == DirectoryGridModel::DirectoryColumn;
    // textEdited comes only from the user's changes, so filling the editor with the cell's value
    // does not put the row into edit. After the first change beginTyping() finds the row already
    // in edit and returns at once.
    connect(line, &QLineEdit::textEdited, this, [this, row, folder](const QString& text) {
        model_->beginTyping(row);
        if (folder) emit editHint(folderHint(text));
    });
}

void DirectoryGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // Read before the base class runs, because closing with a next or previous hint can change the
    // current cell.
    const QModelIndex at = currentIndex();
    const bool out = (hint == QAbstractItemDelegate::EditNextItem && isLastCell(at)) ||
                     (hint == QAbstractItemDelegate::EditPreviousItem && isFirstCell(at));
    emit editHint({});
    QTableView::closeEditor(editor, out ? QAbstractItemDelegate::NoHint : hint);
    // Moves the focus only after the editor has closed, so that the closing cannot pull it back
    // into the grid.
    if (out) QWidget::focusNextPrevChild(hint == QAbstractItemDelegate::EditNextItem);
}

// Returning true keeps the key from both the delegate and the editor. For Enter the commit must
// precede the post, or the row would be posted without the text just typed. Plain Tab and Escape
// pass on to the usual handling, which ends in closeEditor().
bool DirectoryGrid::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && state() == EditingState && watched == indexWidget(currentIndex())) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (isEnter(key)) {
            commitOpenEditor();
            model_->post();
            return true;
        }
        if (isLeavingTab(key)) {
            leave(isForwardTab(key));
            return true;
        }
    }
    return QTableView::eventFilter(watched, event);
}
