// Tests of the "Shared Dirs" grid as an operator drives it: keys, focus, the delete question, each row's outcome.
#include "ui/directory_grid.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>

#include "ui/directory_grid_model.h"
#include "ui/directory_navigator.h"
#include "ui/text.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {
const DirectoryRow kA{"/srv/a/", "*.avi"};
const DirectoryRow kB{"/srv/b/", "*.mkv"};

// Keys go where the focus is, as they do for an operator.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
}

// One key at a time, each to the control focused then: the first key typed on
// a cell opens its editor, which takes the rest.
void type(const QString& text) {
    for (const QChar c : text) QTest::keyClicks(QApplication::focusWidget(), QString(c));
}

// The window shown and active on "Shared Dirs", the grid focused on `cell`.
class SharedDirs : public WindowTest {
protected:
    // The store file is written before start(), so the window finds the rows when it opens its
    // list; with no rows there is no file and no cell to make current. A failed wait is reported
    // with EXPECT because gtest's ASSERT macros return without a value and this method returns the
    // grid.
    DirectoryGrid* open(const std::vector<DirectoryRow>& rows, std::pair<int, int> cell = {0, 0}) {
        if (!rows.empty()) writeStoreFile(folder(), rows);
        MainWindow& form = start();
        child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet2"));
        form.show();
        form.activateWindow();
        // Qt gives keyboard focus to a widget in the active window, and press() and type() need a
        // focused widget to send to.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
        auto* grid = child<DirectoryGrid>("DBGrid1");
        grid->setFocus();
        if (!rows.empty()) grid->setCurrentIndex(grid->model()->index(cell.first, cell.second));
        return grid;
    }
};

// Walks up from the focused widget, because an open cell editor is a descendant of the grid and
// holds the focus itself; it must still count as being in the grid.
bool focusIsIn(const QWidget* widget) {
    for (const QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (w == widget) return true;
    return false;
}

TEST_F(SharedDirs, KeyboardPaths) {
    // Enter posts and goes one row down in the same column if there is one: on kB alone, Insert
    // puts the new row at 0 and Enter ends on {1, 0}, while on a single row the cell stays. The
    // first Escape closes the editor, the second cancels the row. Tab passes over the read-only
    // third column. Leaving the grid, it skips disabled buttons, so the one reached depends on the
    // current row: nbFirst from row 1 of two, nbNext from row 0 of two, nbInsert with a single
    // row.
    const struct {
        const char* name;
        std::vector<DirectoryRow> start;
        std::pair<int, int> from;
        std::function<void()> keys;
        std::vector<DirectoryRow> rows; // stored afterwards
        DirectoryList::State state;
        const char* focus; // object name of the focused control ("DBGrid1": the grid, an editor in it included)
        std::pair<int, int> cell; // the grid's current cell afterwards
    } cases[] = {
        {"Insert, type both cells, Enter posts", {}, {0, 0},
         [] { press(Qt::Key_Insert); type("/srv/a/"); press(Qt::Key_Tab); type("*.avi"); press(Qt::Key_Return); },
         {kA}, DirectoryList::State::Browse, "DBGrid1", {0, 1}},
        {"Enter on a typed folder posts it alone", {kB}, {0, 0},
         [] { press(Qt::Key_Insert); type("/srv/a/"); press(Qt::Key_Enter); },
         {{"/srv/a/", ""}, kB}, DirectoryList::State::Browse, "DBGrid1", {1, 0}},
        {"Escape twice drops the inserted row", {kA}, {0, 0},
         [] { press(Qt::Key_Insert); type("/x/"); press(Qt::Key_Escape); press(Qt::Key_Escape); },
         {kA}, DirectoryList::State::Browse, "DBGrid1", {0, 0}},
        {"Escape drops the typing, a second Escape the row's edit", {kA}, {0, 0},
         [] { type("/x/"); press(Qt::Key_Tab); type("*.x"); press(Qt::Key_Escape); press(Qt::Key_Escape); },
         {kA}, DirectoryList::State::Browse, "DBGrid1", {0, 1}},
        {"F2 edits the framed cell", {kA}, {0, 1},
         [] { press(Qt::Key_F2); press(Qt::Key_End); type("x"); press(Qt::Key_Return); },
         {{"/srv/a/", "*.avix"}}, DirectoryList::State::Browse, "DBGrid1", {0, 1}},
        {"Tab walks the editable cells and rows", {kA, kB}, {0, 0},
         [] { press(Qt::Key_Tab); press(Qt::Key_Tab); },
         {kA, kB}, DirectoryList::State::Browse, "DBGrid1", {1, 0}},
        {"Tab from the last cell leaves the grid", {kA, kB}, {1, 1},
         [] { press(Qt::Key_Tab); },
         {kA, kB}, DirectoryList::State::Browse, "nbFirst", {1, 1}},
        {"Tab out of an editor in the last cell keeps its text", {kA}, {0, 1},
         [] { press(Qt::Key_F2); type("2"); press(Qt::Key_Tab); },
         {kA}, DirectoryList::State::Edit, "nbInsert", {0, 1}},
        {"Shift+Tab from the first cell leaves the grid backwards", {kA, kB}, {0, 0},
         [] { press(Qt::Key_Backtab, Qt::ShiftModifier); },
         {kA, kB}, DirectoryList::State::Browse, "qt_tabwidget_tabbar", {0, 0}},
        {"Ctrl+Tab leaves from any cell, editor open", {kA, kB}, {0, 0},
         [] { type("/y/"); press(Qt::Key_Tab, Qt::ControlModifier); },
         {kA, kB}, DirectoryList::State::Edit, "nbNext", {0, 0}},
        {"Arrows move between cells", {kA, kB}, {0, 0},
         [] { press(Qt::Key_Down); press(Qt::Key_Right); press(Qt::Key_Right); },
         {kA, kB}, DirectoryList::State::Browse, "DBGrid1", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryGrid* grid = open(c.start, c.from);
        c.keys();
        QCoreApplication::processEvents();
        // An edit not yet posted does not show here: after Ctrl+Tab out of "/y/" the row still
        // reads /srv/a/ and the state is Edit.
        EXPECT_EQ(rowsOf(form_->directoryList()), c.rows);
        EXPECT_EQ(form_->directoryList().state(), c.state);
        QWidget* expected = form_->findChild<QWidget*>(c.focus);
        ASSERT_NE(expected, nullptr) << c.focus;
        EXPECT_TRUE(focusIsIn(expected)) << "focus is on "
                                         << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
        EXPECT_EQ(std::make_pair(grid->currentIndex().row(), grid->currentIndex().column()), c.cell);
        stop();
        // Cases that start empty write no store, so a file left behind would become their start.
        // It is removed after stop(), because closing the window can still save an edit in
        // progress.
        fs::remove(folder() / DirectoryList::kStoreName);
    }
}

TEST_F(SharedDirs, CtrlDeleteAsksNamingTheShareThenDeletes) {
    DirectoryGrid* grid = open({kA, kB}, {0, 0});
    // The question must not block: keyClick has to return with the box still open for the lambda
    // to find it by object name. On a timeout the lambda returns null and the caller's ASSERT ends
    // the test.
    const auto ask = [&] {
        QTest::keyClick(grid, Qt::Key_Delete, Qt::ControlModifier);
        QMessageBox* box = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (box = form_->findChild<QMessageBox*>("DeleteBox")) != nullptr; }));
        return box;
    };

    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains("/srv/a/") && box->text().contains("*.avi")) << box->text().toStdString();
    box->button(QMessageBox::No)->click();
    // Both questions use the same object name, so the first box has to be gone before the second
    // is asked; otherwise the search could return the old one.
    ASSERT_TRUE(waitUntil([&] { return form_->findChild<QMessageBox*>("DeleteBox") == nullptr; }));
    EXPECT_EQ(rowsOf(form_->directoryList()), (std::vector<DirectoryRow>{kA, kB}));

    box = ask();
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitUntil([&] { return form_->directoryList().rowCount() == 1; }));
    EXPECT_EQ(rowsOf(form_->directoryList()), (std::vector<DirectoryRow>{kB}));
    // A second window reads the store file afresh, so the row missing there shows that the delete
    // reached the disk.
    stop();
    start();
    EXPECT_EQ(rowsOf(form_->directoryList()), (std::vector<DirectoryRow>{kB})) << "the delete was saved";
}

TEST_F(SharedDirs, NavigatorInsertOpensTheNewRowsFolderEditorAndTabSwitchPosts) {
    DirectoryGrid* grid = open({kB});
    child<DirectoryNavigator>("DBNavigator1")->button(DirectoryNavigator::Insert)->click();
    EXPECT_EQ(grid->currentIndex(), grid->model()->index(0, DirectoryGridModel::DirectoryColumn));
    ASSERT_NE(grid->indexWidget(grid->currentIndex()), nullptr) << "the Directory editor is open";
    EXPECT_TRUE(grid->indexWidget(grid->currentIndex())->hasFocus());
    type("/srv/a/");
    // The typed text is still in the editor. Leaving the tab has to move it into the row and then
    // post the row; posting without the first step would lose it.
    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet1"));
    EXPECT_EQ(rowsOf(form_->directoryList()), (std::vector<DirectoryRow>{{"/srv/a/", ""}, kB}));
    EXPECT_EQ(form_->directoryList().state(), DirectoryList::State::Browse);
}

TEST_F(SharedDirs, TextStillInAnOpenEditorIsKeptWhenTheWindowCloses) {
    open({kA}, {0, 1});
    press(Qt::Key_F2);
    type("*.ogm");
    // Three things have to happen in order while closing: the editor's text goes into the row, the
    // row is posted, the list is saved. The next start then reads *.ogm from the file.
    form_->close();
    stop();
    start();
    EXPECT_EQ(rowsOf(form_->directoryList()), (std::vector<DirectoryRow>{{"/srv/a/", "*.ogm"}}));
}

TEST_F(SharedDirs, EveryControlOnTheTabTakesFocusAndSaysWhatItDoes) {
    open({kA});
    auto buttons = child<QWidget>("Panel1")->findChildren<QToolButton*>();
    // The count guards the loop below: were the buttons moved out of the panel, the loop would
    // check nothing and pass.
    ASSERT_EQ(buttons.size(), DirectoryNavigator::ButtonCount + 1);
    for (QToolButton* button : buttons) {
        SCOPED_TRACE(button->objectName().toStdString());
        // The policy is a set of bits: StrongFocus contains the Tab bit and passes, while
        // ClickFocus and NoFocus give 0 and fail.
        EXPECT_NE(button->focusPolicy() & Qt::TabFocus, 0);
        EXPECT_FALSE(button->toolTip().isEmpty());
        EXPECT_EQ(button->accessibleName(), button->toolTip());
    }
    EXPECT_EQ(child<QToolButton>("SpeedButton1")->toolTip(), "Set this row's folder: choose the folder, or any file in it");
    EXPECT_NE(child<QToolButton>("nbEdit")->text(), "^");
}

// Each kind of row that shares nothing says why, with a warning icon and the same text as its tooltip.
TEST_F(SharedDirs, EachRowShowsWhatItSharesOrWhyItSharesNothing) {
    const fs::path share = folder() / "share";
    fs::create_directory(share);
    writeFileOfSize(share / "a.avi", 1);
    writeFileOfSize(share / "b.avi", 2);
    const std::string base = folder().string();
    // Folder and mask are joined as plain text: a folder ending in "share" with the mask "*.avi"
    // becomes "share*.avi", looked for in the base folder. Wildcards count in the mask but not in
    // the folder: sh* would match share, yet that row is expected to report that its folder is not
    // found.
    const struct {
        const char* name;
        DirectoryRow row;
        std::string says; // contained in the outcome
        bool warns;
    } rows[] = {
        {"working row", {share.string() + kSep, "*.avi"}, "2 entries", false},
        {"missing folder", {base + kSep + "missing" + kSep, "*.avi"}, "folder not found", true},
        {"mask matching nothing", {share.string() + kSep, "*.xyz"}, "no name matches *.xyz", true},
        {"empty mask", {share.string() + kSep, ""}, "empty mask", true},
        {"folder without its separator", {share.string(), "*.avi"},
         "no `" + kSep + "` at the end: searching " + base + " for share*.avi", true},
        {"relative folder", {"share" + kSep, "*.avi"}, "relative folder", true},
        {"folder with wildcards", {base + kSep + "sh*" + kSep, "*.avi"}, "folder not found", true},
    };
    std::vector<DirectoryRow> stored;
    for (const auto& r : rows) stored.push_back(r.row);
    DirectoryGrid* grid = open(stored);
    QAbstractItemModel* model = grid->model();
    ASSERT_EQ(model->headerData(DirectoryGridModel::OutcomeColumn, Qt::Horizontal).toString(), "Shares");
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        SCOPED_TRACE(rows[i].name);
        const QModelIndex cell = model->index(i, DirectoryGridModel::OutcomeColumn);
        const QString text = cell.data().toString();
        EXPECT_TRUE(text.contains(QString::fromStdString(rows[i].says))) << text.toStdString();
        EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), text);
        // A null icon stands for no warning, so this fails both for a missing icon and for one
        // shown on the working row.
        EXPECT_EQ(!cell.data(Qt::DecorationRole).value<QIcon>().isNull(), rows[i].warns);
        EXPECT_FALSE(cell.flags() & Qt::ItemIsEditable);
    }
    // The outcome follows the folders at the next rescan (F5).
    writeFileOfSize(share / "c.avi", 3);
    press(Qt::Key_F5);
    // The two files from the start plus c.avi make 3. The other rows still add nothing, which is
    // why the tree below has 3 items too.
    EXPECT_EQ(model->index(0, DirectoryGridModel::OutcomeColumn).data().toString(), "3 entries");
    EXPECT_EQ(child<QTreeWidget>("ListView1")->topLevelItemCount(), 3) << "and so does Shared Media";
}

// However the typing starts, its first key puts the row into edit: post and
// cancel enable, the row says it is not posted, and a click on post posts it.
TEST_F(SharedDirs, FirstKeyTypedInACellPutsTheRowIntoEdit) {
    // Typing straight into a cell replaces its content, so x alone is posted; the other two open
    // the editor on the present text and press End, so x is appended and *.avi becomes *.avix.
    const struct {
        const char* name;
        std::function<void(DirectoryGrid*)> startTyping;
        DirectoryRow posted;
    } cases[] = {
        {"just typing", [](DirectoryGrid*) { type("x"); }, {"/srv/a/", "x"}},
        {"F2, then typing", [](DirectoryGrid*) { press(Qt::Key_F2); press(Qt::Key_End); type("x"); },
         {"/srv/a/", "*.avix"}},
        {"double-click, then typing",
         [](DirectoryGrid* grid) {
             const QRect cell = grid->visualRect(grid->model()->index(0, DirectoryGridModel::FileMaskColumn));
             // A real double-click: a click, then the second press that doubles it.
             QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
             QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
             press(Qt::Key_End);
             type("x");
         },
         {"/srv/a/", "*.avix"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryGrid* grid = open({kA}, {0, DirectoryGridModel::FileMaskColumn});
        auto* navigator = child<DirectoryNavigator>("DBNavigator1");
        const QModelIndex outcome = grid->model()->index(0, DirectoryGridModel::OutcomeColumn);
        // Without this, the later check that Post is enabled could pass on a button that had been
        // enabled all along.
        ASSERT_FALSE(navigator->button(DirectoryNavigator::Post)->isEnabled());

        c.startTyping(grid);
        EXPECT_EQ(form_->directoryList().state(), DirectoryList::State::Edit);
        EXPECT_TRUE(navigator->button(DirectoryNavigator::Post)->isEnabled());
        EXPECT_TRUE(navigator->button(DirectoryNavigator::Cancel)->isEnabled());
        EXPECT_EQ(outcome.data().toString(), "not posted yet");
        auto* editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex()));
        ASSERT_NE(editor, nullptr) << "the editor stays open";
        // Entering edit changes what the model shows, and a view answers changed data by loading
        // the model's value into an open editor; the typed text must survive that.
        EXPECT_EQ(editor->text().toStdString(), c.posted.fileMask) << "and keeps what was typed";

        // The editor is still open at this point, so its text has to reach the row before the
        // post.
        QTest::mouseClick(navigator->button(DirectoryNavigator::Post), Qt::LeftButton);
        EXPECT_EQ(rowsOf(form_->directoryList()), std::vector<DirectoryRow>{c.posted});
        EXPECT_EQ(form_->directoryList().state(), DirectoryList::State::Browse);
        EXPECT_NE(outcome.data().toString(), "not posted yet");
        stop();
        fs::remove(folder() / DirectoryList::kStoreName);
    }
}

// Key presses that carry any letter, not only ASCII ones.
void typeLetters(QWidget* widget, const QString& text) {
    // For ASCII letters the key code is the upper-case letter: a (0x61) is sent as 0x41,
    // Qt::Key_A. Beyond ASCII the key is sent as unknown, and the line edit goes by the text that
    // comes with it.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, c.unicode() < 0x80 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown,
                            QString(c), Qt::NoModifier);
}

// A cell takes what the store keeps, counted in bytes, and says so when it stops.
TEST_F(SharedDirs, CellEditorStopsAtTheStoredWidthAndSaysWhy) {
    // A letter beyond ASCII takes two bytes in UTF-8 and one in a Windows code page.
    const QString accented(QChar(0xe9));
    // Measured, not assumed: at two bytes 250 / 2 = 125 letters fill the cell, at one byte 250 do.
    // A limit counted in letters would pass the first case and, with two-byte letters, fail the
    // second.
    const int perLetter = static_cast<int>(toBytes(accented).size());
    const struct {
        const char* name;
        QString fills; // exactly the width
        QString more;
    } cases[] = {
        {"ASCII letters", QString(250, 'a'), "b"},
        {"letters beyond ASCII", accented.repeated(250 / perLetter), accented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryGrid* grid = open({kA}, {0, DirectoryGridModel::FileMaskColumn});
        auto* hint = child<QLabel>("lblEditHint");
        press(Qt::Key_F2);
        auto* editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex()));
        ASSERT_NE(editor, nullptr);
        // The row's *.avi would otherwise use up 5 of the 250 bytes; selected, it is replaced by
        // the first letter.
        editor->selectAll();
        typeLetters(editor, c.fills);
        EXPECT_EQ(editor->text(), c.fills);
        EXPECT_TRUE(hint->isHidden());
        typeLetters(editor, c.more);
        EXPECT_EQ(editor->text(), c.fills) << "the key past the width is refused";
        EXPECT_FALSE(hint->isHidden());
        EXPECT_TRUE(hint->text().contains("at most 250 bytes")) << hint->text().toStdString();
        press(Qt::Key_Return);
        EXPECT_TRUE(hint->isHidden()) << "the hint goes with the editor";
        EXPECT_EQ(form_->directoryList().row(0).fileMask, toBytes(c.fills));
        stop();
        fs::remove(folder() / DirectoryList::kStoreName);
    }
}

TEST_F(SharedDirs, FolderTypedWithATildeGetsAHint) {
    open({});
    auto* hint = child<QLabel>("lblEditHint");
    press(Qt::Key_Insert);
    type("~/Videos/");
    EXPECT_FALSE(hint->isHidden());
    EXPECT_TRUE(hint->text().contains("~ is not expanded")) << hint->text().toStdString();
    EXPECT_TRUE(hint->text().contains(QDir::toNativeSeparators(QDir::homePath()) + "/Videos/"))
        << hint->text().toStdString();
    // Takes away just the ~, leaving /Videos/ in the open editor, so the hint has to follow the
    // text as it changes and not wait for Enter.
    press(Qt::Key_Home);
    press(Qt::Key_Delete);
    EXPECT_TRUE(hint->isHidden()) << "a folder without the ~ needs no hint";
}
} // namespace
