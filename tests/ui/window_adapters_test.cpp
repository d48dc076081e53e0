// Tests of the window's DebugLog and TransferDisplay: posted from threads, carried out in order, dropped late.
#include "ui/window_adapters.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextBlock>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>

#include <algorithm>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <thread>
#include <unistd.h>

#include "server/log_writer.h"
#include "ui/transfer_panel.h"
#include "ui/transfer_panel_stack.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace {
using WindowAdapters = WindowTest;

TEST_F(WindowAdapters, WorkFromOtherThreadsRunsInPostingOrder) {
    MainWindow& form = start();
    auto log = form.debugLog();
    auto display = form.transferDisplay();
    auto* memo = logView();
    QSignalSpy counts(form.findChild<TransferPanelStack*>(), &TransferPanelStack::countChanged);

    std::vector<TransferHandle> handles;
    std::thread worker([&] {
        const TransferHandle gone = display->show("gone.avi", {"port 1400", "10.0.0.1", 40000}, 100);
        display->setProgress(gone, 100);
        display->remove(gone);
        const TransferHandle kept = display->show("kept.avi", {"HTTP", "10.0.0.2", 51234}, 10);
        display->setProgress(kept, 5);
        for (int i = 0; i < 200; ++i) log->append("line " + std::to_string(i));
        handles = {gone, kept};
    });
    worker.join(); // every Show returned without the GUI thread running

    ASSERT_EQ(handles.size(), 2u);
    EXPECT_NE(handles[0], 0u);
    EXPECT_NE(handles[0], handles[1]);

    ASSERT_TRUE(waitUntil([&] { return memo->document()->blockCount() == 201; }));
    const auto lines = memoLines(memo->toPlainText());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i) + 1], "line " + std::to_string(i));

    const auto panels = form.findChildren<TransferPanel*>();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0]->fileNameLabel()->text(), "kept.avi");
    EXPECT_EQ(panels[0]->remoteAddressLabel()->text(), QString::fromUtf8("HTTP \u00b7 10.0.0.2:51234"));
    waitUntil([&] { return panels[0]->percent() == 50; }); // progress is shown at the window's pace
    EXPECT_EQ(panels[0]->percent(), 50);
    // A panel removed before the GUI thread ran was never built.
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0][0].toInt(), 1);
}

TEST_F(WindowAdapters, BurstsOfProgressEndAtTheLatestPositionOfEachPanel) {
    MainWindow& form = start();
    auto display = form.transferDisplay();
    std::thread worker([&] {
        const TransferHandle first = display->show("first.avi", {"port 1400", "10.0.0.1", 40000}, 1000);
        const TransferHandle second = display->show("second.avi", {"port 1400", "10.0.0.2", 40000}, 1000);
        for (int position = 1; position <= 1000; ++position) {
            display->setProgress(first, position);
            display->setProgress(second, position / 4);
        }
        display->setProgress(first, 300); // a client that went back
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return form.findChildren<TransferPanel*>().size() == 2; }));
    // Progress is shown at the window's pace: wait for it, bounded.
    auto expected = [](TransferPanel* panel) { return panel->fileNameLabel()->text() == "first.avi" ? 30 : 25; };
    waitUntil([&] {
        const auto panels = form.findChildren<TransferPanel*>();
        return std::all_of(panels.begin(), panels.end(), [&](TransferPanel* p) { return p->percent() == expected(p); });
    });
    for (TransferPanel* panel : form.findChildren<TransferPanel*>())
        EXPECT_EQ(panel->percent(), expected(panel)) << panel->fileNameLabel()->text().toStdString();
}

TEST_F(WindowAdapters, LinesAreDecodedWithTheLocal8BitCodec) {
    MainWindow& form = start();
    const QString text = QString::fromUtf8("caf\u00e9 \u00fcber");
    form.debugLog()->append(text.toLocal8Bit().toStdString());
    auto* memo = logView();
    ASSERT_TRUE(waitUntil([&] { return memo->document()->blockCount() == 2; }));
    EXPECT_EQ(memo->document()->lastBlock().text(), text);
}

// However many lines come, the view holds the latest 10,000, each shown as
// standard error shows it: control bytes escaped, long lines cut.
TEST_F(WindowAdapters, LogViewKeepsTheLatestLinesShownEscapedAndCut) {
    MainWindow& form = start();
    auto log = form.debugLog();
    std::thread worker([&] {
        for (int i = 0; i < 10050; ++i) log->append("line " + std::to_string(i));
        log->append("\x1b[2J" + std::string(1500, 'x'));
    });
    worker.join();
    auto* memo = logView();
    const QString last = "\\x1B[2J" + QString(996, 'x') + "... (1504 bytes)";
    ASSERT_TRUE(waitUntil([&] { return memo->document()->lastBlock().text() == last; }));
    EXPECT_EQ(memo->document()->blockCount(), MainWindow::kLogLinesKept);
    // The GUI thread ran only once all had been posted: no more waited for it
    // than the view keeps, and the view says how many it never got.
    EXPECT_EQ(memo->document()->firstBlock().text(), "[52 log lines not shown]");
    EXPECT_EQ(memo->document()->firstBlock().next().text(), "line 52");
}

// Lines logged while the log's tab is not shown wait, as many as the view
// keeps, and go into the view when it is shown, which then shows the bottom.
TEST_F(WindowAdapters, LinesLoggedWhileTheLogIsHiddenAppearWhenItIsShown) {
    MainWindow& form = start();
    form.setLogLinesKept(300);
    form.show(); // on the Connections tab
    auto log = form.debugLog();
    auto* memo = child<QPlainTextEdit>("Memo1");
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) log->append("line " + std::to_string(i));
    });
    worker.join();
    waitUntil([&] { return memo->document()->blockCount() > 1; }, std::chrono::milliseconds(300));
    EXPECT_EQ(memo->toPlainText(), "Memo1") << "the hidden view got lines";

    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet5"));
    ASSERT_TRUE(waitUntil([&] { return memo->document()->lastBlock().text() == "line 999"; }));
    EXPECT_EQ(memo->document()->blockCount(), 300);
    EXPECT_EQ(memo->document()->firstBlock().text(), "[701 log lines not shown]");
    EXPECT_EQ(memo->document()->firstBlock().next().text(), "line 701");
    QScrollBar* bar = memo->verticalScrollBar();
    EXPECT_TRUE(waitUntil([&] { return memo->isVisible() && bar->maximum() > 0 && bar->value() == bar->maximum(); }));
}

// The view follows new lines at the bottom and stays on what the operator
// reads once scrolled up, even as old lines drop off the top.
TEST_F(WindowAdapters, LogViewFollowsAtTheBottomAndStaysWhenScrolledUp) {
    MainWindow& form = start();
    form.setLogLinesKept(300);
    form.show();
    auto log = form.debugLog();
    auto* memo = logView();
    QScrollBar* bar = memo->verticalScrollBar();
    int sent = 0;
    const auto addLines = [&](int count) {
        std::thread worker([&] {
            for (int i = 0; i < count; ++i) log->append("line " + std::to_string(sent + i));
        });
        worker.join();
        sent += count;
        const QString last = "line " + QString::number(sent - 1);
        EXPECT_TRUE(waitUntil([&] { return memo->document()->lastBlock().text() == last; }));
    };
    const auto atBottom = [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };

    ASSERT_TRUE(waitUntil([&] { return memo->isVisible(); }));
    addLines(100);
    EXPECT_TRUE(atBottom());
    addLines(50);
    EXPECT_TRUE(atBottom());

    bar->setValue(120);
    const QString reading = memo->document()->findBlockByLineNumber(bar->value()).text();
    addLines(250); // 101 lines drop off the top
    EXPECT_EQ(memo->document()->blockCount(), 300);
    EXPECT_FALSE(atBottom());
    EXPECT_EQ(memo->document()->findBlockByLineNumber(bar->value()).text(), reading);

    bar->setValue(bar->maximum());
    addLines(20);
    EXPECT_TRUE(atBottom());
}

// The mirror on standard error gets every line as the view shows it.
TEST_F(WindowAdapters, LogLinesReachTheStandardErrorMirrorEscaped) {
    int fds[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(fds, 65536, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(fds), 0);
#endif
    auto mirror = std::make_shared<LogWriter>(fds[1]);
    start(mirror);
    form_->debugLog()->append("received greeting :\x1b]0;owned\x07");
    ASSERT_TRUE(mirror->flush(std::chrono::seconds(5)));
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("received greeting :\\x1B]0;owned\\x07\n"),
              std::string::npos);
    stop();
    mirror.reset();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(WindowAdapters, CallsAfterTheWindowIsGoneAreDropped) {
    MainWindow& form = start();
    auto log = form.debugLog();
    auto display = form.transferDisplay();

    // Queued but not yet carried out when the window goes.
    log->append("queued");
    display->show("queued.avi", {"port 1400", "10.0.0.1", 40000}, 10);
    stop();

    std::thread late([&] {
        log->append("late");
        const TransferHandle h = display->show("late.avi", {"port 1400", "10.0.0.1", 40000}, 10);
        EXPECT_NE(h, 0u) << "Show still hands back a handle";
        display->setProgress(h, 5);
        display->remove(h);
    });
    late.join();
    // Nothing is left to reach a freed control (a sanitizer build would tell).
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    SUCCEED();
}
} // namespace
