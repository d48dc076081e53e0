// Tests of the "Shared Media" list: header sorting that leaves "*CAT" alone, tooltips for cut cells and sizes.
#include "ui/shared_media_view.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>

#include "ui_test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {
class SharedMedia : public WindowTest {
protected:
    void SetUp() override {
        share_ = folder() / "share";
        fs::create_directory(share_);
        writeFileOfSize(share_ / "b.avi", 30);
        writeFileOfSize(share_ / "A.avi", 10);
        writeFileOfSize(share_ / "c.avi", 20);
        writeStoreFile(folder(), {{share_.string() + "/", "*.avi"}});
    }

    SharedMediaView* show() {
        MainWindow& form = start();
        child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet1"));
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        return child<SharedMediaView>("ListView1");
    }

    std::vector<std::string> catalogue() {
        TestClient client(form_->serverPort());
        client.handshake();
        client.send("*CAT");
        const auto length = client.readStatus("*CAT");
        return ParseCatalogue(client.readText(static_cast<std::size_t>(length), "*CAT"));
    }

    fs::path share_;
};

QString names(const QTreeWidget* view) {
    QStringList out;
    for (int i = 0; i < view->topLevelItemCount(); ++i) out << view->topLevelItem(i)->text(0);
    return out.join(' ');
}

void clickHeader(QTreeWidget* view, int column) {
    QHeaderView* header = view->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

TEST_F(SharedMedia, HeaderClicksSortTheViewAndReverseAndReturnWhileCatStaysInItsOrder) {
    SharedMediaView* view = show();
    const std::vector<std::string> served = catalogue();
    ASSERT_EQ(names(view), "A.avi b.avi c.avi");
    const struct {
        int column;
        const char* shown;
    } clicks[] = {
        {SharedMediaView::SizeColumn, "A.avi c.avi b.avi"}, // sizes as numbers: 10 20 30
        {SharedMediaView::SizeColumn, "b.avi c.avi A.avi"}, // reversed
        {SharedMediaView::SizeColumn, "A.avi b.avi c.avi"}, // the catalogue's order again
        {SharedMediaView::NameColumn, "A.avi b.avi c.avi"},
        {SharedMediaView::NameColumn, "c.avi b.avi A.avi"},
    };
    for (const auto& click : clicks) {
        clickHeader(view, click.column);
        EXPECT_EQ(names(view), click.shown);
        EXPECT_EQ(catalogue(), served) << "the view's order is not the catalogue's";
    }
    // A rescan keeps the view's order.
    writeFileOfSize(share_ / "d.avi", 1);
    child<QAction>("Rescanfolders1")->trigger();
    EXPECT_EQ(names(view), "d.avi c.avi b.avi A.avi");
}

QTreeWidgetItem* itemNamed(const QTreeWidget* view, const QString& name) {
    const auto found = view->findItems(name, Qt::MatchExactly, SharedMediaView::NameColumn);
    return found.isEmpty() ? nullptr : found.first();
}

// A folder that keeps changing rescans often: what the operator selected stays selected.
TEST_F(SharedMedia, SelectionSurvivesARescanForEveryEntryStillListed) {
    SharedMediaView* view = show();
    clickHeader(view, SharedMediaView::SizeColumn); // sorted: the row moves when entries come
    const QRect cell = view->visualItemRect(itemNamed(view, "c.avi"));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    ASSERT_EQ(view->selectedItems().size(), 1);

    writeFileOfSize(share_ / "d.avi", 1); // sorts first
    QTest::keyClick(view, Qt::Key_F5);
    ASSERT_NE(itemNamed(view, "d.avi"), nullptr) << "the rescan ran";
    ASSERT_EQ(view->selectedItems().size(), 1);
    EXPECT_EQ(view->selectedItems().first()->text(0), "c.avi");
    EXPECT_EQ(view->currentItem(), itemNamed(view, "c.avi"));
    // The keyboard goes on from the entry selected.
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->currentItem(), itemNamed(view, "b.avi"));

    fs::remove(share_ / "b.avi");
    QTest::keyClick(view, Qt::Key_F5);
    ASSERT_EQ(itemNamed(view, "b.avi"), nullptr);
    EXPECT_TRUE(view->selectedItems().isEmpty()) << "an entry gone takes its selection with it";
}

QString toolTipAt(QTreeWidget* view, int row, int column) {
    QToolTip::hideText(); // it goes after a short fade
    EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }));
    const QRect cell = view->visualItemRect(view->topLevelItem(row));
    const QPoint at(view->header()->sectionViewportPosition(column) + 4, cell.center().y());
    QHelpEvent event(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(SharedMedia, CutCellsAndSizesExplainThemselvesInTooltips) {
    const std::string longName(120, 'n');
    writeFileOfSize(share_ / (longName + ".avi"), 0);
    fs::resize_file(share_ / "c.avi", 1468006400); // sparse
    SharedMediaView* view = show();
    ASSERT_EQ(view->topLevelItemCount(), 4);
    const int longRow = 3; // after "c.avi"
    ASSERT_EQ(view->topLevelItem(longRow)->text(0).size(), 124);

    EXPECT_EQ(toolTipAt(view, longRow, SharedMediaView::NameColumn),
              QString::fromStdString(share_.string() + "/" + longName + ".avi"))
        << "a cut name shows with its folder";
    EXPECT_EQ(toolTipAt(view, 0, SharedMediaView::NameColumn), "") << "a name that fits needs no tooltip";
    EXPECT_EQ(toolTipAt(view, 2, SharedMediaView::SizeColumn), "1468006400 bytes, 1.4 GiB");
    EXPECT_EQ(view->topLevelItem(2)->text(SharedMediaView::SizeColumn), "1468006400") << "the column stays decimal";
}
} // namespace
