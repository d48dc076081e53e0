// Tests of the directory list as a grid and a navigator drive it (no store file).
#include "catalogue/directory_list.h"

#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<DirectoryRow>;
using State = DirectoryList::State;

// Drives the directory list through the calls a grid and its navigator make, and checks rows,
// position, state and the after-post hook. Most cases are table rows holding a start list, some
// steps and the expected outcome; a helper fills the list and returns it to browsing. The list
// keeps a posted row apart from the values being edited, and many cases turn on that difference. A
// second table covers picking a folder, which fills in a row and posts it in one go.
const DirectoryRow kA{"/a/", "*.avi"};
const DirectoryRow kB{"/b/", "*"};
const DirectoryRow kC{"/c/", "*.mkv"};

// Fills `list` with `rows` in order and leaves it browsing the first row.
void seed(DirectoryList& list, const Rows& rows)
{
    // Goes backwards because insert() puts the new row before the current one: for A, B, C it adds
    // C, then B ahead of it, then A.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        list.first();
        list.insert();
        list.setField(DirectoryField::Directory, it->directory);
        list.setField(DirectoryField::FileMask, it->fileMask);
        list.post();
    }
    // The last row added is already the first, but the cases count on this starting point, so it
    // is set outright.
    list.first();
}

// One sequence of steps and what it leaves behind. The rows are the stored ones, so values typed
// but not posted do not appear in them, and a freshly inserted row shows up empty. The current row
// is -1 when the list is empty.
struct StateCase {
    const char* name;
    Rows start;
    std::function<void(DirectoryList&)> steps;
    Rows rows;       // stored rows afterwards
    int current;     // current row afterwards
    State state;     // state afterwards
    int afterPosts;  // runs of the after-post hook during the steps
};

// The rules behind the rows: insert() goes before the current row and append() after the last, and
// cancelling takes the new row out again. Setting a field while browsing starts an edit, or an
// insert if the list is empty. The hook runs once for a post and once for deleting a stored row,
// but not when a row that was never posted is dropped.
const std::vector<StateCase> kStateCases = {
    {"InsertGoesBeforeCurrent", {kA, kB, kC},
     [](DirectoryList& l) { l.moveTo(1); l.insert(); },
     {kA, {}, kB, kC}, 1, State::Insert, 0},
    {"AppendGoesAfterLast", {kA, kB},
     [](DirectoryList& l) { l.append(); },
     {kA, kB, {}}, 2, State::Insert, 0},
    {"CancelOfAppendReturnsToLast", {kA, kB},
     [](DirectoryList& l) { l.append(); l.cancel(); },
     {kA, kB}, 1, State::Browse, 0},
    {"InsertIntoEmptyListMakesFirstRow", {},
     [](DirectoryList& l) { l.insert(); },
     {{}}, 0, State::Insert, 0},
    {"CancelOfInsertRemovesTheRow", {kA, kB},
     [](DirectoryList& l) { l.moveTo(1); l.insert(); l.setField(DirectoryField::Directory, "/x/"); l.cancel(); },
     {kA, kB}, 1, State::Browse, 0},
    {"CancelOfEditRestoresValues", {kA, kB},
     [](DirectoryList& l) { l.setField(DirectoryField::Directory, "/x/"); l.cancel(); },
     {kA, kB}, 0, State::Browse, 0},
    {"PostFromEdit", {kA, kB},
     [](DirectoryList& l) { l.moveTo(1); l.setField(DirectoryField::FileMask, "*.ogm"); l.post(); },
     {kA, {"/b/", "*.ogm"}}, 1, State::Browse, 1},
    {"PostFromInsert", {kA},
     [](DirectoryList& l) { l.insert(); l.setField(DirectoryField::Directory, "/n/"); l.post(); },
     {{"/n/", ""}, kA}, 0, State::Browse, 1},
    {"PostCutsValuesTo250Bytes", {},
     [](DirectoryList& l) {
         // One value is far over the limit and one a single byte over; each is cut to 250 by
         // itself.
         l.setField(DirectoryField::Directory, std::string(300, 'd'));
         l.setField(DirectoryField::FileMask, std::string(251, 'm'));
         l.post();
     },
     {{std::string(250, 'd'), std::string(250, 'm')}}, 0, State::Browse, 1},
    {"CellEditOnEmptyListInserts", {},
     [](DirectoryList& l) { l.setField(DirectoryField::FileMask, "*"); },
     {{}}, 0, State::Insert, 0},
    {"PostWhileBrowsingDoesNothing", {kA},
     [](DirectoryList& l) { EXPECT_FALSE(l.post()); },
     {kA}, 0, State::Browse, 0},
    {"MovingOffAnEditedRowPostsIt", {kA, kB},
     [](DirectoryList& l) { l.setField(DirectoryField::Directory, "/x/"); l.next(); },
     {{"/x/", "*.avi"}, kB}, 1, State::Browse, 1},
    {"DeleteOfOnlyRow", {kA},
     [](DirectoryList& l) { EXPECT_TRUE(l.remove()); },
     {}, -1, State::Browse, 1},
    {"DeleteInMiddleKeepsPosition", {kA, kB, kC},
     [](DirectoryList& l) { l.moveTo(1); l.remove(); },
     {kA, kC}, 1, State::Browse, 1},
    {"DeleteOfLastRowMovesToNewLast", {kA, kB},
     [](DirectoryList& l) { l.last(); l.remove(); },
     {kA}, 0, State::Browse, 1},
    {"DeleteOfEditedRowDropsTheEdit", {kA, kB},
     [](DirectoryList& l) { l.setField(DirectoryField::Directory, "/x/"); l.remove(); },
     {kB}, 0, State::Browse, 1},
    {"DeleteWhileInsertingOnlyDropsTheNewRow", {kA},
     [](DirectoryList& l) { l.insert(); EXPECT_TRUE(l.remove()); },
     {kA}, 0, State::Browse, 0},
    {"DeleteOnEmptyList", {},
     [](DirectoryList& l) { EXPECT_FALSE(l.remove()); },
     {}, -1, State::Browse, 0},
    {"RefreshCancelsPendingEdit", {kA},
     [](DirectoryList& l) { l.setField(DirectoryField::FileMask, "x"); l.refresh(); },
     {kA}, 0, State::Browse, 0},
};

class DirectoryListStates : public testing::TestWithParam<StateCase> {};

TEST_P(DirectoryListStates, StepsLeaveRowsCurrentAndState)
{
    const StateCase& c = GetParam();
    DirectoryList list;
    seed(list, c.start);
    int afterPosts = 0;
    // Set after the list is filled, since every post made while filling it would be counted too.
    list.setAfterPost([&] { ++afterPosts; });

    c.steps(list);

    EXPECT_EQ(rowsOf(list), c.rows);
    EXPECT_EQ(list.currentIndex(), c.current);
    EXPECT_EQ(list.state(), c.state);
    EXPECT_EQ(afterPosts, c.afterPosts);
}

INSTANTIATE_TEST_SUITE_P(DirectoryList, DirectoryListStates, testing::ValuesIn(kStateCases),
                         [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(DirectoryList, CurrentValuesShowTheUnpostedEdit)
{
    DirectoryList list;
    seed(list, {kA});
    list.setField(DirectoryField::Directory, "/x/");
    EXPECT_EQ(list.currentValues(), (DirectoryRow{"/x/", "*.avi"}));
    // The stored row keeps "/a/" until the edit is posted; only currentValues() shows "/x/".
    EXPECT_EQ(list.row(0), kA);
    EXPECT_THROW(list.row(1), std::out_of_range);
}

TEST(DirectoryList, WalkVisitsRowsInOrderAndEndsPastTheLast)
{
    DirectoryList list;
    // An empty list is at both ends at once, so a walk over it stops before its first step.
    EXPECT_TRUE(list.bof());
    EXPECT_TRUE(list.eof());

    seed(list, {kA, kB, kC});
    Rows seen;
    // The loop ends because next() on the last row sets eof. The position stays on that row, so
    // the index afterwards is 2 and not 3.
    for (list.first(); !list.eof(); list.next())
        seen.push_back(list.currentValues());
    EXPECT_EQ(seen, (Rows{kA, kB, kC}));
    EXPECT_EQ(list.currentIndex(), 2);

    list.first();
    list.prior();
    EXPECT_TRUE(list.bof());
    EXPECT_EQ(list.currentIndex(), 0);
    list.last();
    // Standing on the last row is not yet the end; it takes a further next() to get there.
    EXPECT_FALSE(list.eof());
    EXPECT_EQ(list.currentIndex(), 2);
    EXPECT_THROW(list.moveTo(3), std::out_of_range);
}

struct BrowseCase {
    const char* name;
    Rows start;
    std::function<void(DirectoryList&)> before;
    Rows rows;
    int current;
};

// The mask is filled in with "*" only where it is empty. A mask typed before browsing survives, as
// "*.ogm" does in the edited row, and so does one typed into a new row.
const std::vector<BrowseCase> kBrowseCases = {
    {"EmptyListGetsFirstRow", {}, [](DirectoryList&) {},
     {{"/media/films/", "*"}}, 0},
    {"NonEmptyListChangesCurrentRowOnly", {kA, kB}, [](DirectoryList& l) { l.moveTo(1); },
     {kA, {"/media/films/", "*"}}, 1},
    {"NewRowWithoutAMaskGetsTheWholeFolder", {kA}, [](DirectoryList& l) { l.insert(); },
     {{"/media/films/", "*"}, kA}, 0},
    {"WhileInsertingFillsTheNewRow", {kA},
     [](DirectoryList& l) { l.insert(); l.setField(DirectoryField::FileMask, "*.avi"); },
     {{"/media/films/", "*.avi"}, kA}, 0},
    {"WhileEditingKeepsTheEditedMask", {kA, kB},
     [](DirectoryList& l) { l.setField(DirectoryField::FileMask, "*.ogm"); },
     {{"/media/films/", "*.ogm"}, kB}, 0},
};

class DirectoryListBrowse : public testing::TestWithParam<BrowseCase> {};

TEST_P(DirectoryListBrowse, SetsFolderWithSeparatorAndPosts)
{
    const BrowseCase& c = GetParam();
    DirectoryList list;
    seed(list, c.start);
    // Runs before the hook is set, so the count below belongs to browseTo() alone.
    c.before(list);
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });

    // The path names a file: its folder is kept with the closing separator, and "alien.avi" is
    // dropped.
    list.browseTo("/media/films/alien.avi");

    EXPECT_EQ(rowsOf(list), c.rows);
    EXPECT_EQ(list.currentIndex(), c.current);
    EXPECT_EQ(list.state(), State::Browse);
    // One post, even when an insert or an edit was already open: browsing finishes that row and
    // does not post it separately first.
    EXPECT_EQ(afterPosts, 1);
}

INSTANTIATE_TEST_SUITE_P(DirectoryList, DirectoryListBrowse, testing::ValuesIn(kBrowseCases),
                         [](const testing::TestParamInfo<BrowseCase>& info) { return info.param.name; });

} // namespace
