// Tests of the window's DebugLog and TransferDisplay: posted from threads, carried out in order, dropped late.
#include "ui/window_adapters.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextBlock>
#include <QScrollArea>

#include <algorithm>
#include <thread>

#include "ui/transfer_panel.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace {
using WindowAdapters = WindowTest;

TEST_F(WindowAdapters, WorkFromOtherThreadsRunsInPostingOrder) {
    MainWindow& form = start();
    auto log = form.debugLog();
    auto display = form.transferDisplay();
    auto* memo = child<QPlainTextEdit>("Memo1");

    std::vector<TransferHandle> handles;
    std::thread worker([&] {
        const TransferHandle gone = display->show("gone.avi", "10.0.0.1", 100);
        display->setProgress(gone, 100);
        display->remove(gone);
        const TransferHandle kept = display->show("kept.avi", "10.0.0.2", 10);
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
    EXPECT_EQ(panels[0]->remoteAddressLabel()->text(), "10.0.0.2");
    waitUntil([&] { return panels[0]->percent() == 50; }); // progress is shown at the window's pace
    EXPECT_EQ(panels[0]->percent(), 50);
}

TEST_F(WindowAdapters, BurstsOfProgressEndAtTheLatestPositionOfEachPanel) {
    MainWindow& form = start();
    auto display = form.transferDisplay();
    std::thread worker([&] {
        const TransferHandle first = display->show("first.avi", "10.0.0.1", 1000);
        const TransferHandle second = display->show("second.avi", "10.0.0.2", 1000);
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
    auto* memo = child<QPlainTextEdit>("Memo1");
    ASSERT_TRUE(waitUntil([&] { return memo->document()->blockCount() == 2; }));
    EXPECT_EQ(memo->document()->lastBlock().text(), text);
}

TEST_F(WindowAdapters, CallsAfterTheWindowIsGoneAreDropped) {
    MainWindow& form = start();
    auto log = form.debugLog();
    auto display = form.transferDisplay();

    // Queued but not yet carried out when the window goes.
    log->append("queued");
    display->show("queued.avi", "10.0.0.1", 10);
    stop();

    std::thread late([&] {
        log->append("late");
        const TransferHandle h = display->show("late.avi", "10.0.0.1", 10);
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
