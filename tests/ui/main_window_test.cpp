// Tests of the main window: first start, log and panels over real TCP, the directory editor, store, failures.
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <csignal>
#include <fstream>
#include <system_error>

#include "catalogue/directory_store.h"
#include "server/socket.h"
#include "ui/directory_grid.h"
#include "ui/directory_grid_model.h"
#include "ui/directory_navigator.h"
#include "ui/text.h"
#include "ui/transfer_panel.h"
#include "app/server_lock.h"
#include "app/signal_close.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {
using Window = WindowTest;

// Panels in the order they stack on the Connections tab.
std::vector<TransferPanel*> stackedPanels(const MainWindow& form) {
    // The vertical position is what decides the order, so the result means something only after
    // the layout has placed the panels. While they still share one y the sort may return them in
    // any order, so callers first wait for a sign of a finished layout.
    auto list = form.findChildren<TransferPanel*>();
    std::vector<TransferPanel*> panels(list.begin(), list.end());
    std::sort(panels.begin(), panels.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    return panels;
}

// Matches the label's whole text and gives nullptr when no panel carries that name. With several
// panels of one name the first found wins, so a test that looks up panels this way must open
// differently named files.
TransferPanel* panelFor(const MainWindow& form, const QString& fileName) {
    for (TransferPanel* p : form.findChildren<TransferPanel*>())
        if (p->fileNameLabel()->text() == fileName) return p;
    return nullptr;
}

// Adds a stored share to the base fixture before any window exists, because the rows are read when
// the window starts. The file sizes are picked for the checks: 0 bytes for the empty case, and
// 1000 bytes so that ten bytes make one percent.
class WindowWithShare : public Window {
protected:
    void SetUp() override {
        // The base set-up comes first, since everything below works inside folder().
        Window::SetUp();
        share_ = folder() / "share";
        fs::create_directory(share_);
        writeFileOfSize(share_ / "empty.bin", 0);
        writeFileOfSize(share_ / "movie.bin", 1000);
        // The mask *.bin keeps the catalogue at exactly two entries. A plain * would also match
        // "." and "..", as the browse tests show with their count of 3.
        writeStoreFile(folder(), {{share_.string() + "/", "*.bin"}});
    }
    // As the catalogue lists it: the row's folder, then the name.
    std::string path(const char* name) const { return share_.string() + "/" + name; }

    // Set in SetUp(), so path() gives a usable name only from then on.
    fs::path share_;
};

TEST_F(Window, FirstStartShowsConnectionsTheSingleMemoLineAndNoMedia) {
    MainWindow& form = start();
    EXPECT_EQ(form.windowTitle(), "Form1");

    auto* pages = child<QTabWidget>("PageControl1");
    // Pairs of object name and caption in tab order. The tests find pages by the object name, so
    // that name has to stay even if a caption changes.
    const char* tabs[][2] = {{"TabSheet1", "Shared Media"}, {"TabSheet2", "Shared Dirs"},
                             {"TabSheet3", "Shared Files"}, {"TabSheet4", "Extra Options"},
                             {"TabSheet5", "Debug log"},    {"TabSheet6", "Connections"}};
    // An assertion that ends the test, because the loop below dereferences widget(i), which is
    // null for a page that does not exist.
    ASSERT_EQ(pages->count(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(pages->widget(i)->objectName(), tabs[i][0]);
        EXPECT_EQ(pages->tabText(i), tabs[i][1]);
    }
    EXPECT_EQ(pages->currentWidget()->objectName(), "TabSheet6");

    EXPECT_EQ(child<QPlainTextEdit>("Memo1")->toPlainText(), "Memo1");
    auto* media = child<QTreeWidget>("ListView1");
    EXPECT_EQ(media->topLevelItemCount(), 0);
    EXPECT_EQ(media->headerItem()->text(0), "filename");
    EXPECT_EQ(media->headerItem()->text(2), "size");
    EXPECT_TRUE(form.findChildren<TransferPanel*>().isEmpty());
    EXPECT_NE(child<QScrollArea>("ScrollBox1"), nullptr);

    auto* grid = child<QTableView>("DBGrid1");
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal).toString(), "Directory");
    EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal).toString(), "filemask");
    // Column widths and the viewport are settled by layout, so the window has to be shown before
    // anything is measured.
    form.show();
    // Checks both directions: no column is narrower than its header needs, and all of them
    // together are no wider than the viewport. It runs once at the first size and once after
    // widening.
    const auto columnsFit = [&](const char* when) {
        SCOPED_TRACE(when);
        int columns = 0;
        for (int c = 0; c < grid->model()->columnCount(); ++c) {
            EXPECT_GE(grid->columnWidth(c), grid->horizontalHeader()->sectionSizeHint(c)) << "column " << c << " fits its header";
            columns += grid->columnWidth(c);
        }
        EXPECT_LE(columns, grid->viewport()->width()) << "every column shows without scrolling";
    };
    // A page that is not current may not have been laid out yet, so the grid's page is brought
    // forward before its columns are measured.
    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet2"));
    columnsFit("as shown");
    const int folderWidth = grid->columnWidth(0);
    const int outcomeWidth = grid->columnWidth(2);
    form.resize(form.width() + 200, form.height());
    // The two columns together must take all 200 extra pixels: if they had 300 before, they must
    // reach 500. How the gain is divided is left open, except that column 0 must get some of it.
    // The resize reaches the grid through events, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return grid->columnWidth(0) + grid->columnWidth(2) == folderWidth + outcomeWidth + 200; }))
        << "Directory and Shares take the new width";
    EXPECT_GT(grid->columnWidth(0), folderWidth);
    columnsFit("the window made wider");

    // The empty views draw a hint; it is no list item.
    EXPECT_EQ(media->topLevelItemCount(), 0);
    for (const char* view : {"ListView1", "ScrollBox1"}) {
        SCOPED_TRACE(view);
        QWidget* area = child<QAbstractScrollArea>(view)->viewport();
        // Brings the view's page to the front, the view being a direct child of its page, so that
        // the viewport has its final size when it is grabbed.
        pages->setCurrentWidget(area->window()->findChild<QWidget*>(view)->parentWidget());
        const QImage shot = area->grab().toImage();
        // The bottom right corner serves as the background colour, on the condition that the hint
        // does not reach that far. One pixel of another colour in the top 40 rows then counts as
        // the hint, whatever its wording or font.
        const QRgb background = shot.pixel(shot.width() - 1, shot.height() - 1);
        bool drawn = false;
        for (int y = 0; y < std::min(shot.height(), 40) && !drawn; ++y)
            for (int x = 0; x < shot.width() && !drawn; ++x) drawn = shot.pixel(x, y) != background;
        EXPECT_TRUE(drawn) << "no hint in the empty view";
    }
}

TEST_F(WindowWithShare, StatusBarSaysPortFilesSharedAndOpenTransfers) {
    MainWindow& form = start();
    auto* status = child<QLabel>("lblStatus");
    const QString listening = QString("Listening on port %1").arg(form.serverPort());
    // The empty file counts as shared too, which makes the number 2.
    EXPECT_EQ(status->text(), listening + " · 2 files shared · 0 transfers");

    TestClient client(form.serverPort());
    client.handshake();
    ASSERT_EQ(client.request("OPEN", path("movie.bin")), "1000 OK");
    // The client may have its answer before the window has handled the news, so the label is
    // polled. Ending the pattern at "transfer" also checks the singular, and the leading dot keeps
    // a count such as 11 from matching.
    ASSERT_TRUE(waitUntil([&] { return status->text().endsWith("· 1 transfer"); })) << status->text().toStdString();
    EXPECT_EQ(client.request("CLSE"), "0 OK");
    ASSERT_TRUE(waitUntil([&] { return status->text().endsWith("· 0 transfers"); })) << status->text().toStdString();
}

// The players' side announces itself on every interface, so this runs only
// where tests/ui/in_private_network.sh made a network of its own.
TEST_F(WindowWithShare, StatusBarShowsThePlayersSideAsTheServiceReportsIt) {
    if (!qEnvironmentVariableIsSet("REELHOUSE_PRIVATE_NETWORK"))
        GTEST_SKIP() << "announces on the machine's network; run through in_private_network.sh";
    MainWindow& form = start(nullptr, true);
    auto* status = child<QLabel>("lblStatus");
    // Reported from the players' own thread once announced on loopback.
    const auto shows = [&](const QString& pattern) {
        // The patterns end in $, so the players' part has to be the last one in the status line.
        const QRegularExpression expected(pattern);
        return waitUntil([&] { return expected.match(status->text()).hasMatch(); });
    };
    EXPECT_TRUE(shows(" · UPnP/DLNA on HTTP port \\d+, description port \\d+$")) << status->text().toStdString();

    form.changeSetting(Setting::ServeUpnp, 0);
    // Checked without waiting: switching the service off has to update the label before
    // changeSetting() returns.
    EXPECT_TRUE(status->text().endsWith("· 0 transfers")) << "off: no part " << status->text().toStdString();
    // The port is changed while the service is off, so the next switch-on is what has to pick up
    // 18200.
    form.changeSetting(Setting::HttpPort, 18200);
    form.changeSetting(Setting::ServeUpnp, 1);
    EXPECT_TRUE(shows(" · UPnP/DLNA on HTTP port 18200, description port \\d+$")) << status->text().toStdString();
}

// The players' side probes the listed media files; Shared Files follows it.
TEST_F(WindowWithShare, SharedFilesShowsHowFarMediaDetailsHaveCome) {
    if (!qEnvironmentVariableIsSet("REELHOUSE_PRIVATE_NETWORK"))
        GTEST_SKIP() << "announces on the machine's network; run through in_private_network.sh";
    writeFileOfSize(share_ / "a.mp3", 100); // not really audio: probing fails, and it counts all the same
    writeFileOfSize(share_ / "b.avi", 100);
    // SetUp() has already stored a row with *.bin, which would hide the two new files. The store
    // is written anew with * so that all four files are listed.
    fs::remove(folder() / "directories.cds");
    writeStoreFile(folder(), {{share_.string() + "/", "*"}});
    MainWindow& form = start(nullptr, true);
    form.show();
    auto* progress = child<QLabel>("MediaDetails");
    // Four files are shared but only a.mp3 and b.avi are counted; the .bin files are not among
    // those whose details are looked up.
    EXPECT_TRUE(waitUntil([&] { return progress->text() == "media details: 2 files"; }))
        << progress->text().toStdString();
    EXPECT_TRUE(fs::exists(folder() / "media.db")) << "the cache the service was given";
}

TEST_F(WindowWithShare, ClosingWithOpenTransfersAsksFirstButASignalDoesNot) {
    MainWindow& form = start();
    SignalCloser closer(&form);
    form.show();
    TestClient first(form.serverPort()), second(form.serverPort());
    first.handshake();
    second.handshake();
    ASSERT_EQ(first.request("OPEN", path("movie.bin")), "1000 OK");
    ASSERT_EQ(second.request("OPEN", path("empty.bin")), "0 OK");
    // Both panels must be there before Exit is triggered, since the question names the number of
    // transfers the window knows of at that moment.
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().size() == 2; }));

    // The trigger has to return while the question is still open. A box running its own event loop
    // inside this call would keep the test from ever reaching the click on No.
    child<QAction>("Exit1")->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = form.findChild<QMessageBox*>("QuitBox")) != nullptr; }));
    EXPECT_EQ(box->text(), "2 transfers are in progress. Stop them and quit?");
    box->button(QMessageBox::No)->click();
    // Gives a close that was merely queued the chance to happen before the window is checked;
    // without it the check could pass too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.isVisible()) << "No keeps the window";

    sendStopSignal(SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !form.isVisible(); })) << "a signal closes without asking";
    // This also requires that the box answered with No is gone by now, because a leftover child of
    // that name would be found here.
    EXPECT_EQ(form.findChild<QMessageBox*>("QuitBox"), nullptr);
}

// Counts read in the operator's locale; sizes elsewhere stay plain bytes.
TEST_F(Window, StatusBarGroupsCountsAsTheLocaleDoes) {
    const fs::path many = folder() / "many";
    fs::create_directory(many);
    // 1232 is the point of the number: it takes four digits before a locale puts in a group
    // separator. The mask f* matches just these names, so "." and ".." do not raise the count.
    for (int i = 0; i < 1232; ++i) writeFileOfSize(many / ("f" + std::to_string(i)), 0);
    writeStoreFile(folder(), {{many.string() + kSep, "f*"}});
    const struct {
        QLocale locale;
        const char* files;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "1,232 files shared"},
        {QLocale(QLocale::German, QLocale::Germany), "1.232 files shared"},
    };
    // A default-constructed QLocale takes the default of this moment. It is kept because
    // setDefault() acts on the whole process and would otherwise colour the tests that run
    // afterwards.
    const QLocale before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        // Set before start(), so that the window is built and writes its first status text under
        // this locale.
        QLocale::setDefault(c.locale);
        start();
        EXPECT_TRUE(child<QLabel>("lblStatus")->text().contains(c.files)) << child<QLabel>("lblStatus")->text().toStdString();
        stop();
    }
    QLocale::setDefault(before);
}

// Tab leaves the log like every other view; typing into it stays allowed.
TEST_F(Window, TabLeavesTheDebugLog) {
    MainWindow& form = start();
    form.show();
    form.activateWindow();
    // Keyboard focus exists only in an active window. Without this wait hasFocus() could be false
    // for reasons that have nothing to do with the Tab key.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QPlainTextEdit* memo = logView();
    memo->setFocus();
    // The typed letter must land at the very end, since the check below looks at the end of the
    // text.
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "x");
    QTest::keyClick(memo, Qt::Key_Tab);
    EXPECT_FALSE(memo->hasFocus());
    EXPECT_FALSE(memo->toPlainText().contains('\t'));
    EXPECT_TRUE(memo->toPlainText().endsWith("x")) << "the operator may still type notes";
    // The key goes to whichever widget took the focus, so the test does not depend on the tab
    // order beyond the log. Qt reports Shift+Tab as Key_Backtab, not as Key_Tab with Shift.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(memo->hasFocus()) << "and Shift+Tab comes back";
}

TEST_F(Window, ConnectingClientLogsThreeEmptyLinesThenTryingHandshake) {
    MainWindow& form = start();
    auto* memo = logView();
    TestClient client(form.serverPort());
    // Five blocks are the initial Memo1 line, three empty ones and the message. Waiting for the
    // fifth avoids comparing a half-written log.
    ASSERT_TRUE(waitUntil([&] { return memo->document()->blockCount() >= 5; }));
    const auto lines = memoLines(memo->toPlainText());
    // Only the first five lines are compared, so whatever the log adds afterwards does not disturb
    // the test.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"Memo1", "", "", "", "Trying handshake"}));
}

TEST_F(WindowWithShare, TwoOpenedFilesStackTwoPanelsThatFollowTheirReads) {
    MainWindow& form = start();
    ASSERT_EQ(child<QTreeWidget>("ListView1")->topLevelItemCount(), 2) << "the start-up rebuild built the catalogue";

    TestClient first(form.serverPort()), second(form.serverPort());
    first.handshake();
    second.handshake();
    EXPECT_EQ(first.request("OPEN", path("empty.bin")), "0 OK");
    // The second file is opened only once the first panel exists. Otherwise the two connections
    // could reach the window in either order, and the checks on panels[0] and panels[1] would have
    // no fixed meaning.
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().size() == 1; }));
    EXPECT_EQ(second.request("OPEN", path("movie.bin")), "1000 OK");
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().size() == 2; }));

    form.show();
    // Waits for the layout: as long as every panel sits at y 0, sorting by position tells nothing.
    ASSERT_TRUE(waitUntil([&] { return stackedPanels(form).back()->y() > 0; }));
    const auto panels = stackedPanels(form);
    EXPECT_EQ(panels[0]->fileNameLabel()->text(), "empty.bin");
    EXPECT_EQ(panels[1]->fileNameLabel()->text(), "movie.bin");
    // The protocol, then the client's own address and port.
    const QString from = QString::fromUtf8("port %1 \u00b7 127.0.0.1:").arg(form.serverPort());
    for (TransferPanel* p : panels) {
        const QString label = p->remoteAddressLabel()->text();
        // toInt() gives 0 for text that is not entirely a number, so a result above 0 proves that
        // nothing but the port follows the address.
        EXPECT_TRUE(label.startsWith(from) && label.mid(from.size()).toInt() > 0) << label.toStdString();
    }
    EXPECT_NE(panels[0]->remoteAddressLabel()->text(), panels[1]->remoteAddressLabel()->text());
    EXPECT_EQ(panels[0]->y(), 0);
    EXPECT_EQ(panels[1]->y(), panels[0]->height());
    EXPECT_EQ(panels[0]->width(), child<QScrollArea>("ScrollBox1")->viewport()->width());

    EXPECT_EQ(first.request("READ", "0,100"), "0 OK");
    // READ takes an offset and a length, and the number in the answer says how many bytes follow
    // it.
    EXPECT_EQ(second.request("READ", "0,600"), "600 OK");
    // The payload has to be drained before the next request, or its bytes would be taken for the
    // next answer.
    second.readExact(600);
    // 600 of 1000 bytes make 60 percent.
    ASSERT_TRUE(waitUntil([&] { return panels[1]->percent() == 60; }));
    EXPECT_TRUE(waitUntil([&] { return panels[1]->rate() > 0; })) << "600 bytes went within the rate's window";
    EXPECT_TRUE(panels[1]->rateLabel()->text().endsWith("/s"));
    EXPECT_NE(panels[1]->rateLabel()->text(), "0 bytes/s");
    // A seek to the end, then back to fill the gap: the map shows each step.
    using Range = TransferSeekMap::Range;
    // Only 100 bytes are left after offset 900, so the answer is cut from 600 to 100. The
    // percentage follows the end of the last read, 900 + 100 = 1000, and shows 100 although just
    // 700 bytes were sent. The ranges hold the truth about what went out; their second number is
    // the position after the last byte.
    EXPECT_EQ(second.request("READ", "900,600"), "100 OK");
    second.readExact(100);
    ASSERT_TRUE(waitUntil([&] { return panels[1]->percent() == 100; }));
    EXPECT_EQ(panels[1]->positionBar()->text(), "100%");
    EXPECT_EQ(panels[1]->seekMap().ranges(), (std::vector<Range>{{0, 600}, {900, 1000}}));
    EXPECT_EQ(second.request("READ", "600,300"), "300 OK");
    second.readExact(300);
    // The last read ends at 600 + 300 = 900, so the bar goes back from 100 to 90 percent while the
    // map becomes complete.
    ASSERT_TRUE(waitUntil([&] { return panels[1]->percent() == 90; }));
    // The new piece from 600 to 900 touches both neighbours, and all three have to merge into a
    // single range.
    EXPECT_EQ(panels[1]->seekMap().ranges(), (std::vector<Range>{{0, 1000}}));
    EXPECT_EQ(panels[0]->percent(), 0);
    EXPECT_EQ(panels[0]->positionBar()->text(), "0%");
    EXPECT_TRUE(panels[0]->seekMap().empty()) << "an empty read sends nothing";
}

TEST_F(WindowWithShare, ClosingOrVanishingRemovesOnlyThatConnectionsPanel) {
    MainWindow& form = start();
    TestClient closing(form.serverPort()), staying(form.serverPort());
    closing.handshake();
    staying.handshake();
    ASSERT_EQ(closing.request("OPEN", path("empty.bin")), "0 OK");
    ASSERT_EQ(staying.request("OPEN", path("movie.bin")), "1000 OK");
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().size() == 2; }));

    EXPECT_EQ(closing.request("CLSE"), "0 OK");
    // The server ends the connection itself after CLSE; the client does not hang up first.
    EXPECT_TRUE(closing.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return panelFor(form, "empty.bin") == nullptr; }));
    EXPECT_NE(panelFor(form, "movie.bin"), nullptr);

    // Keep the other one busy past a read wait, then let it vanish.
    EXPECT_EQ(staying.request("TELL"), "0 OK");
    staying.vanish();
    // No CLSE was sent on this connection, so the panel can go only because the server notices the
    // loss by itself.
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().isEmpty(); }));
}

TEST_F(Window, PanelsStackFromTheTopAtFullWidthAndScrollWhenTheyOverflow) {
    MainWindow& form = start();
    form.show();
    // The panels are made straight through the display interface with an invented peer, so no
    // connections are needed to get enough of them to overflow the view.
    for (int i = 0; i < 15; ++i) form.transferDisplay()->show("f" + std::to_string(i), {"port 1400", "10.0.0.1", 40000}, 10);
    auto* box = child<QScrollArea>("ScrollBox1");
    // A scroll range above 0 says two things at once: the layout has run, and the stack is taller
    // than the viewport.
    ASSERT_TRUE(waitUntil([&] { return box->verticalScrollBar()->maximum() > 0; }));
    const auto panels = stackedPanels(form);
    ASSERT_EQ(panels.size(), 15u);
    const auto checkStack = [&](const char* when) {
        SCOPED_TRACE(when);
        int top = 0;
        for (TransferPanel* panel : panels) {
            EXPECT_EQ(panel->y(), top) << "each panel right below the one before";
            EXPECT_EQ(panel->width(), box->viewport()->width());
            // QRect::bottom() is the last row inside the rectangle, not the one after it. A panel
            // at 0 with a height of 50 has its bottom at 49, so the next one belongs at 50.
            top = panel->geometry().bottom() + 1;
        }
    };
    checkStack("as shown");
    const int narrow = panels[0]->width();
    form.resize(form.width() + 200, form.height());
    // The height is left alone, so the scroll bar stays and the viewport gains the full 200
    // pixels.
    ASSERT_TRUE(waitUntil([&] { return panels[0]->width() == narrow + 200; })) << "panels stretch with the window";
    checkStack("the window made wider");
}

// Types into a grid cell through the grid's own editor and keeps the text in
// the row's edit without posting it, as clicking a navigator button does.
void typeIntoCell(QTableView* grid, int row, int column, const QString& text) {
    const QModelIndex index = grid->model()->index(row, column);
    // Making the cell current comes first, because the list's current row follows the grid and the
    // edit applies to that row.
    grid->setCurrentIndex(index);
    grid->edit(index);
    // For a cell being edited indexWidget() returns the open editor, and null when there is none.
    // The same call therefore serves below to prove that the editor was closed.
    auto* editor = qobject_cast<QLineEdit*>(grid->indexWidget(index));
    // An ASSERT in a helper leaves only the helper. The test that called it carries on, already
    // marked as failed, so later errors there may be mere consequences.
    ASSERT_NE(editor, nullptr) << "no editor opened";
    editor->setText(text);
    auto* directoryGrid = qobject_cast<DirectoryGrid*>(grid);
    ASSERT_NE(directoryGrid, nullptr);
    // Closes the editor and hands its text to the model without a post, so the row stays pending
    // and the caller decides what happens to it.
    directoryGrid->commitOpenEditor();
    ASSERT_EQ(grid->indexWidget(index), nullptr) << "the editor stayed open";
}

TEST_F(Window, GridEditsPostedThroughTheNavigatorRebuildSharedMedia) {
    fs::create_directory(folder() / "a");
    fs::create_directory(folder() / "b");
    writeFileOfSize(folder() / "a" / "one.avi", 11);
    writeFileOfSize(folder() / "b" / "two.avi", 22);
    MainWindow& form = start();
    form.show();
    auto* grid = child<QTableView>("DBGrid1");
    auto* media = child<QTreeWidget>("ListView1");
    auto* navigator = child<DirectoryNavigator>("DBNavigator1");

    for (const char* sub : {"b", "a"}) { // insert goes before the current row
        navigator->button(DirectoryNavigator::Insert)->click();
        // The row number is asked for again before each cell, since inserting moves the current
        // row.
        typeIntoCell(grid, form.directoryList().currentIndex(), 0, QString::fromStdString((folder() / sub).string() + "/"));
        typeIntoCell(grid, form.directoryList().currentIndex(), 1, "*.avi");
        // Before the first post the catalogue is empty. Before the second it still holds just
        // two.avi from the row posted first.
        EXPECT_EQ(media->topLevelItemCount(), std::string(sub) == "b" ? 0 : 1) << "nothing shows before the post";
        navigator->button(DirectoryNavigator::Post)->click();
    }

    ASSERT_EQ(grid->model()->rowCount(), 2);
    ASSERT_EQ(media->topLevelItemCount(), 2);
    // The row for "a" was inserted second but in front of "b", and the catalogue follows the order
    // of the rows, not the order of posting.
    EXPECT_EQ(media->topLevelItem(0)->text(0), "one.avi");
    EXPECT_EQ(media->topLevelItem(0)->text(1), QString::fromStdString((folder() / "a").string() + "/"));
    EXPECT_EQ(media->topLevelItem(0)->text(2), "11");
    EXPECT_EQ(media->topLevelItem(1)->text(0), "two.avi");
    EXPECT_EQ(form.directoryList().currentIndex(), 1) << "the rebuild leaves the last row current";
    EXPECT_EQ(grid->currentIndex().row(), 1);
    EXPECT_FALSE(navigator->button(DirectoryNavigator::Post)->isEnabled());
}

TEST_F(Window, NavigatorButtonsFollowTheListState) {
    // The folders do not exist and need not: only the row count and the current row matter to the
    // buttons.
    writeStoreFile(folder(), {{"/x/", "*"}, {"/y/", "*"}, {"/z/", "*"}});
    MainWindow& form = start();
    auto* navigator = child<DirectoryNavigator>("DBNavigator1");
    auto* grid = child<QTableView>("DBGrid1");
    using B = DirectoryNavigator;

    // Enabled flags in button order: first prior next last insert delete edit post cancel refresh.
    struct Step {
        const char* what;
        int press; // -1: none
        int currentRow;
        const char* enabled;
    };
    // The steps build on each other, each starting where the one before ended, so their order must
    // stay. In the first, "1100111001" is the last of three rows at rest: first and prior lead
    // somewhere, next and last do not, insert, delete and edit are offered, post and cancel have
    // nothing to act on, refresh is on. During an edit, post and cancel come on and edit goes off.
    const Step steps[] = {
        {"after the start-up rebuild", -1, 2, "1100111001"},
        {"first", B::First, 0, "0011111001"},
        {"next", B::Next, 1, "1111111001"},
        {"edit", B::Edit, 1, "1111110111"},
        {"cancel", B::Cancel, 1, "1111111001"},
        {"insert", B::Insert, 1, "1111110111"},
        {"delete the unposted row", B::Delete, 1, "1111111001"},
        {"last", B::Last, 2, "1100111001"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A press of -1 leaves the list as it is, which lets the state right after the start be
        // checked by the same loop.
        if (step.press >= 0) navigator->button(static_cast<B::Button>(step.press))->click();
        EXPECT_EQ(form.directoryList().currentIndex(), step.currentRow);
        EXPECT_EQ(grid->currentIndex().row(), step.currentRow) << "the grid follows the current row";
        std::string enabled;
        for (int b = 0; b < B::ButtonCount; ++b)
            enabled += navigator->button(static_cast<B::Button>(b))->isEnabled() ? '1' : '0';
        EXPECT_EQ(enabled, step.enabled);
    }

    // Clicking a row in the grid makes it current.
    grid->setCurrentIndex(grid->model()->index(0, 1));
    // This is the opposite direction to the steps above: there the grid follows the list, here the
    // list has to follow the grid.
    EXPECT_EQ(form.directoryList().currentIndex(), 0);
}

TEST_F(Window, EmptyListOffersOnlyInsertAndRefresh) {
    start();
    auto* navigator = child<DirectoryNavigator>("DBNavigator1");
    std::string enabled;
    for (int b = 0; b < DirectoryNavigator::ButtonCount; ++b)
        enabled += navigator->button(static_cast<DirectoryNavigator::Button>(b))->isEnabled() ? '1' : '0';
    // Positions 4 and 8 of the button order, counted from 0, are insert and cancel; with no rows
    // just insert at 4 and refresh at 9 are on.
    EXPECT_EQ(enabled, "0000100001");
}

TEST_F(Window, BrowseOnAnEmptyListCreatesTheFirstRowAndCancelChangesNothing) {
    fs::create_directory(folder() / "films");
    writeFileOfSize(folder() / "films" / "chosen.mkv", 5);
    MainWindow& form = start();
    // No value stands for a cancelled dialog. The chooser below captures this by reference, so a
    // later assignment changes what the next click gets.
    std::optional<QString> answer;
    int asked = 0;
    form.setFileChooser([&](QWidget*) {
        ++asked;
        return answer;
    });
    auto* button = child<QToolButton>("SpeedButton1");
    auto* grid = child<QTableView>("DBGrid1");

    button->click(); // cancelled
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(grid->model()->rowCount(), 0);
    // Cancelling must not create the store file either, so a click without a choice leaves the
    // disk as it was.
    EXPECT_FALSE(fs::exists(folder() / DirectoryList::kStoreName));

    // As Qt's file dialog gives it: '/' between the parts on every platform.
    answer = QString::fromStdString((folder() / "films" / "chosen.mkv").generic_string());
    button->click();
    ASSERT_EQ(grid->model()->rowCount(), 1);
    const std::string expected = (folder() / "films").string() + kSep; // in the platform's own separator
    EXPECT_EQ(form.directoryList().row(0), (DirectoryRow{expected, "*"})) << "a first row shares the whole folder";
    EXPECT_EQ(form.directoryList().state(), DirectoryList::State::Browse) << "the row was posted";
    EXPECT_EQ(child<QTreeWidget>("ListView1")->topLevelItemCount(), 3) << "., .. and chosen.mkv";
    EXPECT_EQ(grid->model()->index(0, DirectoryGridModel::OutcomeColumn).data().toString(), "3 entries");

    // Narrowing the mask from * to *.mkv drops the two directory entries, taking the catalogue
    // from 3 to 1.
    typeIntoCell(grid, 0, 1, "*.mkv");
    child<DirectoryNavigator>("DBNavigator1")->button(DirectoryNavigator::Post)->click();
    EXPECT_EQ(child<QTreeWidget>("ListView1")->topLevelItemCount(), 1);
}

TEST_F(Window, BrowseAfterInsertGivesTheNewRowTheWholeFolder) {
    fs::create_directory(folder() / "films");
    writeFileOfSize(folder() / "films" / "chosen.mkv", 5);
    // This folder is never created, so the row adds no entries, and the 3 counted at the end come
    // from films alone.
    const DirectoryRow kept{(folder() / "other").string() + kSep, "*.avi"};
    writeStoreFile(folder(), {kept});
    MainWindow& form = start();
    form.setFileChooser([&](QWidget*) { return QString::fromStdString((folder() / "films" / "chosen.mkv").generic_string()); });
    QTest::mouseClick(child<DirectoryNavigator>("DBNavigator1")->button(DirectoryNavigator::Insert), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>("SpeedButton1"), Qt::LeftButton);
    // Insert puts the new row before the current one, so it ends up ahead of the stored row, which
    // must come through unchanged.
    EXPECT_EQ(rowsOf(form.directoryList()), (std::vector<DirectoryRow>{{(folder() / "films").string() + kSep, "*"}, kept}));
    EXPECT_EQ(child<QTreeWidget>("ListView1")->topLevelItemCount(), 3) << "., .. and chosen.mkv";
}

// Runs `drive` on the browse dialog once it is up (it runs its own event loop).
void whenChooserOpens(std::function<void(QFileDialog*)> drive) {
    // The timer has to outlive this function, which returns before the dialog opens, so it is made
    // on the heap and removes itself after its one use.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, drive = std::move(drive)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Until the dialog is the active modal widget the cast gives null, and the next tick tries
        // again.
        if (!dialog) return;
        // Stopped before drive runs, because the key presses may process events and another tick
        // would drive the dialog a second time.
        poll->stop();
        // Deletion is put off because the lambda now running, with drive stored in it, belongs to
        // this timer's connection and must last until it returns.
        poll->deleteLater();
        drive(dialog);
    });
    poll->start();
}

// The real dialog, driven by its keys: it says what it is for, opens in the
// row's folder (or the home folder), and takes a file or a folder.
TEST_F(Window, BrowseDialogOpensInTheRowsFolderAndTakesAFolderOrAFile) {
    const fs::path films = folder() / "films";
    fs::create_directories(films / "series");
    writeFileOfSize(films / "chosen.mkv", 5);
    const std::string missing = (folder() / "gone").string() + kSep;
    // The third case types a full path, since the dialog then stands in the home folder and a bare
    // name would be looked up there. The first two type names relative to the row's folder.
    const struct {
        const char* name;
        std::string rowFolder;
        QString typed; // in the dialog's name field
        QString opensIn;
        std::string chosen; // the row's folder afterwards
    } cases[] = {
        {"a file in the row's folder", films.string() + kSep, "chosen.mkv", fromPath(films), films.string() + kSep},
        {"a folder in it", films.string() + kSep, "series", fromPath(films), (films / "series").string() + kSep},
        {"a row whose folder is gone opens at home", missing, fromPath(films / "series"), QDir::homePath(),
         (films / "series").string() + kSep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStoreFile(folder(), {{c.rowFolder, "*.mkv"}});
        MainWindow& form = start();
        form.show();
        QString title, opened;
        // Set up before the click, because the click does not return until the dialog has closed.
        // For the same reason title and opened are filled in by the time they are compared.
        whenChooserOpens([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            opened = dialog->directory().absolutePath();
            // This is the object name Qt gives the name field in its own dialog; a native platform
            // dialog would have no such child.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            QTest::keyClicks(name, c.typed);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QTest::mouseClick(child<QToolButton>("SpeedButton1"), Qt::LeftButton);
        EXPECT_EQ(title, "Choose the folder to share");
        EXPECT_EQ(opened, QDir(c.opensIn).absolutePath());
        // An existing row keeps its mask *.mkv and only its folder changes, while a new row gets *
        // in the other browse tests.
        EXPECT_EQ(rowsOf(form.directoryList()), (std::vector<DirectoryRow>{{c.chosen, "*.mkv"}}));
        stop();
        // Removed so that the next case starts from its own row alone.
        fs::remove(folder() / DirectoryList::kStoreName);
    }
}

TEST_F(Window, TheListIsSavedAndLoadedAgainOnTheNextStart) {
    fs::create_directory(folder() / "films");
    writeFileOfSize(folder() / "films" / "one.mkv", 5);
    {
        MainWindow& form = start();
        form.setFileChooser([&](QWidget*) { return QString::fromStdString((folder() / "films" / "one.mkv").generic_string()); });
        child<QToolButton>("SpeedButton1")->click();
        typeIntoCell(child<QTableView>("DBGrid1"), 0, 1, "*.mkv");
        child<DirectoryNavigator>("DBNavigator1")->button(DirectoryNavigator::Post)->click();
        stop();
    }
    ASSERT_TRUE(fs::exists(folder() / DirectoryList::kStoreName));
    // Taken after the first window has stopped, so that a save made while closing is already
    // included.
    const auto stamp = fs::last_write_time(folder() / DirectoryList::kStoreName);

    start();
    auto* grid = child<QTableView>("DBGrid1");
    ASSERT_EQ(grid->model()->rowCount(), 1);
    // The header counts the rows the view has heard of, while rowCount() asks the model directly.
    // Rows loaded without a reset or insert signal would make the two differ.
    EXPECT_EQ(grid->verticalHeader()->count(), 1) << "the grid was told about the loaded rows";
    EXPECT_EQ(grid->model()->index(0, 0).data().toString(), QString::fromStdString((folder() / "films").string() + kSep));
    EXPECT_EQ(grid->model()->index(0, 1).data().toString(), "*.mkv");
    auto* media = child<QTreeWidget>("ListView1");
    ASSERT_EQ(media->topLevelItemCount(), 1);
    EXPECT_EQ(media->topLevelItem(0)->text(0), "one.mkv");
    stop();
    EXPECT_EQ(fs::last_write_time(folder() / DirectoryList::kStoreName), stamp) << "an unchanged list is not rewritten";
}

TEST_F(Window, EveryViewAndModelOfTheListGoesWithTheCentralWidget) {
    MainWindow& form = start();
    // The window deletes its central widget before its list: whatever shows the list must be inside it.
    for (const char* name : {"DataSource1", "DBGrid1", "DBNavigator1"}) {
        const QObject* object = form.findChild<QObject*>(name);
        ASSERT_NE(object, nullptr) << name;
        while (object && object != form.centralWidget()) object = object->parent();
        // The walk ends at the central widget or, for an object outside it, at null, which is what
        // makes this comparison fail.
        EXPECT_EQ(object, form.centralWidget()) << name << " is not inside the central widget";
    }
}

TEST_F(Window, TakenPortFailsWithTheSocketError) {
    // Port 0 lets the system choose a free port. The socket keeps it occupied to the end of the
    // test.
    ListeningSocket taken(0);
    const std::uint16_t port = taken.port();

    try {
        Service service(Service::Options{.port = port, .storeFolder = folder(), .players = false});
        MainWindow form(service);
        // Reached only when neither constructor threw. Either of the two may be the one that
        // fails.
        ADD_FAILURE() << "the window came up on a taken port";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
        const QString said = MainWindow::startFailureText(e, port);
        EXPECT_TRUE(said.startsWith(QString("port %1 is in use: is Reelhouse already running?").arg(port))) << said.toStdString();
        EXPECT_TRUE(said.contains("Address already in use")) << "beside the system's text";
    }
    // A start that fails must leave nothing behind in the store folder.
    EXPECT_FALSE(fs::exists(folder() / DirectoryList::kStoreName));
}

TEST_F(Window, SecondServerOnTheSameStoreIsRefusedWhateverItsPort) {
    MainWindow& first = start();
    const fs::path store = folder() / DirectoryList::kStoreName;
    for (const bool headless : {false, true}) {
        try {
            // With port 0 the second server can never collide over the port, so a refusal can come
            // only from the shared store. Both kinds are tried, with and without headless.
            Service second(Service::Options{.port = 0, .storeFolder = folder(), .players = false, .headless = headless});
            MainWindow form(second);
            ADD_FAILURE() << "a second server came up on the same store";
        } catch (const server_lock::StoreInUse& e) {
            // The holder named in the message is this very process, since both servers live in the
            // test. The lock therefore has to refuse a second user even within one process.
            EXPECT_EQ(MainWindow::startFailureText(e, 0).toStdString(),
                      "a Reelhouse window (pid " + std::to_string(QCoreApplication::applicationPid()) +
                          ") uses this list (" + store.string() + "): close its window");
        }
    }
    EXPECT_NE(first.serverPort(), 0) << "the first one still serves";
    stop();
    MainWindow& again = start();
    EXPECT_NE(again.serverPort(), 0) << "the store was let go at the first one's stop";
}

TEST_F(Window, UnreadableStoreFileIsReportedInABoxAndTheLog) {
    // Written before start(), as the file is read while the window comes up.
    writeFile(folder() / DirectoryList::kStoreName, "not a database, not at all, no");
    MainWindow& form = start();
    form.show();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = form.findChild<QMessageBox*>("ErrorBox")) != nullptr; }));
    EXPECT_TRUE(box->text().contains("moved to")) << box->text().toStdString();
    auto* memo = logView();
    // The log must hold the same wording as the box, so the details remain after the box is
    // dismissed.
    ASSERT_TRUE(waitUntil([&] { return memo->toPlainText().contains(box->text()); }));
    EXPECT_EQ(child<QTableView>("DBGrid1")->model()->rowCount(), 0);
}

TEST_F(Window, FailedSaveAfterAPostIsReportedInABoxAndTheLog) {
    MainWindow& form = start();
    form.show();
    // A folder in the store file's place cannot be replaced by the saved file.
    fs::create_directories(folder() / DirectoryList::kStoreName / "in-the-way");
    // The file x.avi is never created; the row is taken from the folder part of the answer.
    form.setFileChooser([&](QWidget*) { return QString::fromStdString((folder() / "x.avi").string()); });
    child<QToolButton>("SpeedButton1")->click();

    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = form.findChild<QMessageBox*>("ErrorBox")) != nullptr; }));
    auto* memo = logView();
    ASSERT_TRUE(waitUntil([&] { return memo->toPlainText().contains(box->text()); }));
    EXPECT_EQ(form.directoryList().rowCount(), 1) << "the row stays, to be saved later";
}

TEST_F(Window, ExitClosesTheWindowAndAboutNamesTheProgram) {
    MainWindow& form = start();
    form.show();
    child<QAction>("About1")->trigger();
    auto* about = form.findChild<QMessageBox*>("AboutBox");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->text().contains("Reelhouse"));
    // Any three numbers joined by dots will do, so a new version number does not break the test.
    EXPECT_TRUE(about->text().contains(QRegularExpression(R"(\d+\.\d+\.\d+)")));
    // The text has to ask for more than twice the title's own width, or the title could be cut
    // short.
    EXPECT_GT(about->sizeHint().width(), about->fontMetrics().horizontalAdvance(about->windowTitle()) * 2)
        << "room for the title beside the title bar's buttons";
    about->accept();
    EXPECT_EQ(child<QMenu>("File1")->title(), "&File");
    EXPECT_EQ(child<QMenu>("Help1")->title(), "&Help");

    child<QAction>("Exit1")->trigger();
    // With no transfers open there is no question to answer, so the window has to be gone as soon
    // as the trigger returns.
    EXPECT_FALSE(form.isVisible());
}

TEST_F(Window, TerminationSignalClosesTheWindowLikeItsCloseBox) {
    for (int signal : {SIGTERM, SIGINT}) {
        MainWindow& form = start();
        SignalCloser closer(&form);
        form.show();
        sendStopSignal(signal);
        EXPECT_TRUE(waitUntil([&] { return !form.isVisible(); })) << "signal " << signal;
        // Each signal gets a window of its own; the running one is stopped first so that the next
        // start finds the store released.
        stop();
    }
}
} // namespace

namespace {

TEST_F(WindowWithShare, AnOutsideChangeOfTheStoreFileIsReadAgainUnlessAnEditIsPending) {
    MainWindow& form = start();
    auto* media = child<QTreeWidget>("ListView1");
    auto* grid = child<QTableView>("DBGrid1");
    auto* memo = logView();
    auto* model = qobject_cast<DirectoryGridModel*>(grid->model());
    ASSERT_NE(model, nullptr);
    // The starting point of two entries is what gives the later count of 3 its meaning.
    ASSERT_EQ(media->topLevelItemCount(), 2);

    // As `reelhouse shares add` does: a whole new file renamed over the old one.
    fs::create_directory(folder() / "more");
    writeFile(folder() / "more" / "extra.avi", "12345");
    ASSERT_TRUE(directory_store::save(folder() / DirectoryList::kStoreName,
                                      {{share_.string() + "/", "*.bin"}, {(folder() / "more").string() + "/", "*.avi"}})
                    .ok());
    ASSERT_TRUE(waitUntil([&] { return media->topLevelItemCount() == 3; })) << "the new row was not picked up";
    EXPECT_EQ(grid->model()->rowCount(), 2);
    EXPECT_TRUE(waitUntil([&] {
        return memo->toPlainText().contains("changed outside the window and has been re-read");
    }));

    // The window's own post is no outside change; an outside change during an edit yields to the edit.
    model->moveTo(0);
    // Setting the data through the model opens an edit on row 0 without posting it, which is the
    // pending state the rest of the test needs.
    ASSERT_TRUE(model->setData(model->index(0, DirectoryGridModel::FileMaskColumn), "movie.bin"));
    ASSERT_EQ(form.directoryList().state(), DirectoryList::State::Edit);
    // The outside version is an empty list on purpose: had the window read it, the grid would fall
    // to 0 rows and the pending edit would be lost.
    ASSERT_TRUE(directory_store::save(folder() / DirectoryList::kStoreName, {}).ok());
    ASSERT_TRUE(waitUntil([&] { return memo->toPlainText().contains("while a change in the window is pending"); }));
    EXPECT_EQ(grid->model()->rowCount(), 2);
    model->post();
    // Row 0 now matches movie.bin alone, where *.bin had matched two files, and row 1 still brings
    // extra.avi: 1 + 1 = 2.
    EXPECT_EQ(media->topLevelItemCount(), 2) << "movie.bin and extra.avi";
}

} // namespace
