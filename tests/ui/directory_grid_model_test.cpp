// Tests of the directory list's table model: what each operation tells the views.
#include "ui/directory_grid_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The model over a list with rows /a/, /b/, /c/, browsing row 1, with Qt's
// model tester checking every signal against the model's answers.
class GridModel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"/a/", "/b/", "/c/"}) {
            list_.append();
            list_.setField(DirectoryField::Directory, folder);
            list_.post();
        }
        // The rows are added and the cursor is set before the model exists, so the model starts
        // out over three posted rows with /b/ as the current one.
        list_.moveTo(1);
        model_ = std::make_unique<DirectoryGridModel>(list_);
        tester_ = std::make_unique<QAbstractItemModelTester>(model_.get(),
                                                             QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    QString folderAt(int row) const { return model_->index(row, DirectoryGridModel::DirectoryColumn).data().toString(); }

    // Order matters here: members are destroyed from the last to the first, so the tester goes
    // before the model it watches, and the model before the list it was built over.
    DirectoryList list_;
    std::unique_ptr<DirectoryGridModel> model_;
    std::unique_ptr<QAbstractItemModelTester> tester_;
};

// Keeps just the first row of a range, so a signal covering several rows would leave one entry;
// the steps below add or drop one row at a time.
struct Signalled {
    int resets = 0;
    std::vector<int> inserted;
    std::vector<int> removed;
};

TEST_F(GridModel, RowsComeAndGoWithPreciseSignalsNeverAReset) {
    // The steps share one model, and each begins where the one before it ended. From a, b, c with
    // row 1 current, insert makes a new row 1 and cancel takes it out again; editing a row that
    // exists adds and drops none; insert with delete adds and drops row 1; last() then goes to row
    // 2, so /c/ is the one deleted.
    const struct {
        const char* name;
        std::function<void(DirectoryGridModel&)> step;
        std::vector<int> inserted;
        std::vector<int> removed;
    } steps[] = {
        {"insert before the current row", [](DirectoryGridModel& m) { m.insert(); }, {1}, {}},
        {"cancel the insert", [](DirectoryGridModel& m) { m.cancel(); }, {}, {1}},
        {"edit, then cancel", [](DirectoryGridModel& m) { m.edit(); m.cancel(); }, {}, {}},
        {"insert, then delete the unposted row", [](DirectoryGridModel& m) { m.insert(); m.remove(); }, {1}, {1}},
        {"move and delete", [](DirectoryGridModel& m) { m.last(); m.remove(); }, {}, {2}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Signalled seen;
        const QMetaObject::Connection watching[] = {
            QObject::connect(model_.get(), &QAbstractItemModel::modelReset, [&] { ++seen.resets; }),
            QObject::connect(model_.get(), &QAbstractItemModel::rowsInserted,
                             [&](const QModelIndex&, int first, int) { seen.inserted.push_back(first); }),
            QObject::connect(model_.get(), &QAbstractItemModel::rowsRemoved,
                             [&](const QModelIndex&, int first, int) { seen.removed.push_back(first); }),
        };
        s.step(*model_);
        // The lambdas write to `seen`, which dies at the end of this pass, so a connection left in
        // place would let the next step write to a dead object.
        for (const auto& connection : watching) QObject::disconnect(connection);
        EXPECT_EQ(seen.resets, 0);
        EXPECT_EQ(seen.inserted, s.inserted);
        EXPECT_EQ(seen.removed, s.removed);
        EXPECT_EQ(model_->rowCount(), list_.rowCount());
    }
    EXPECT_EQ(folderAt(0), "/a/");
    EXPECT_EQ(folderAt(1), "/b/");
}

TEST_F(GridModel, MovingAnnouncesTheRowsLeftAndReachedAndTheirHeaderMarks) {
    QSignalSpy data(model_.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy headers(model_.get(), &QAbstractItemModel::headerDataChanged);
    model_->edit();
    model_->setData(model_->index(1, 0), "/typed/");
    EXPECT_EQ(model_->headerData(1, Qt::Vertical).toString(), "I");
    // Editing and typing send signals of their own; clearing them leaves the spies with what the
    // move alone sends.
    data.clear();
    headers.clear();

    model_->moveTo(0); // posts the edit of row 1
    std::vector<int> rows;
    for (const auto& args : data) rows.push_back(args.at(0).toModelIndex().row());
    // The row left comes first, since it is posted before the cursor moves on, then the row
    // reached.
    EXPECT_EQ(rows, (std::vector<int>{1, 0}));
    EXPECT_EQ(headers.size(), 2);
    EXPECT_EQ(folderAt(1), "/typed/");
    EXPECT_EQ(model_->headerData(0, Qt::Vertical).toString(), ">");
    EXPECT_EQ(model_->headerData(1, Qt::Vertical).toString(), "");
}

TEST_F(GridModel, BrowsingOnAnEmptyListInsertsTheFirstRow) {
    DirectoryList empty;
    DirectoryGridModel model(empty);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.browseTo("/films/chosen.mkv");
    // Fatal on failure, as without a row the index below would be invalid. The file name is
    // dropped from the chosen path: /films/chosen.mkv gives /films/.
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(model.index(0, 0).data().toString(), "/films/");
}
TEST_F(GridModel, OutcomesRefreshedByTheAfterPostHookAreAnnouncedOnceTheRowsHaveSettled) {
    list_.setAfterPost([&] { model_->refreshOutcomes(); }); // as the window's rebuild does
    // One log for three signals keeps their order relative to each other, which separate spies
    // could not show.
    std::vector<std::string> seen;
    QObject::connect(model_.get(), &QAbstractItemModel::rowsRemoved, [&] { seen.push_back("removed"); });
    QObject::connect(model_.get(), &QAbstractItemModel::rowsInserted, [&] { seen.push_back("inserted"); });
    QObject::connect(model_.get(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        if (from.column() == DirectoryGridModel::OutcomeColumn)
            seen.push_back("outcomes of " + std::to_string(to.row() - from.row() + 1) + " rows");
    });

    model_->remove(); // saves and rebuilds inside the removal
    // Three rows less one leaves rows 0 and 1, hence 1 - 0 + 1 = 2. The hook runs during the
    // removal, so the model has to hold its announcement back until the views know the new row
    // numbers.
    EXPECT_EQ(seen, (std::vector<std::string>{"removed", "outcomes of 2 rows"}));
    seen.clear();
    DirectoryList empty;
    DirectoryGridModel first(empty);
    empty.setAfterPost([&] { first.refreshOutcomes(); });
    QObject::connect(&first, &QAbstractItemModel::rowsInserted, [&] { seen.push_back("inserted"); });
    QObject::connect(&first, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex&) {
        if (from.column() == DirectoryGridModel::OutcomeColumn) seen.push_back("outcomes");
    });
    first.browseTo("/nowhere-at-all/chosen.mkv"); // posts inside the insert of the first row
    EXPECT_EQ(seen, (std::vector<std::string>{"inserted", "outcomes"}));
    EXPECT_EQ(first.index(0, DirectoryGridModel::OutcomeColumn).data().toString(), "folder not found");
}
} // namespace
