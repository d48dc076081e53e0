// Tests of the store file watcher, on real files replaced as the store's save replaces them.
#include "app/store_watcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>

#include "catalogue/directory_store.h"
#include "tests/app/event_wait.h"
#include "tests/support/fs_support.h"

namespace fs = std::filesystem;

namespace {

// Counts the watcher's callbacks while real files are saved, changed and removed in a temporary
// folder. Callbacks arrive through the event loop, so the tests wait by turning that loop until
// the count is reached. A separate pause of several settle times then shows that no extra call
// follows.
class StoreWatcherTest : public testing::Test {
protected:
    void save(const std::string& directory) {
        ASSERT_TRUE(directory_store::save(store_, {DirectoryRow{directory, "*"}}).ok());
    }
    // Lets every pending event and the settle time pass.
    void settle() {
        // Four settle times leave room for a late or doubled callback to show up in the count.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * StoreWatcher::kSettleMs);
        waitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // The paths below are built from this folder, so it has to stay the first member.
    TempDir dir_;
    const fs::path folder_ = dir_.path();
    const fs::path store_ = folder_ / DirectoryList::kStoreName;
    int calls_ = 0;
};

TEST_F(StoreWatcherTest, NoticesEachSaveByRenameAndTheFirstOneOfAMissingFile) {
    // The watcher starts before the store exists, so it has to notice the file being created.
    StoreWatcher watcher(store_, [this] { ++calls_; });
    save("/a/");
    ASSERT_TRUE(waitUntil([&] { return calls_ == 1; })) << "a store made where none was";
    save("/b/");
    ASSERT_TRUE(waitUntil([&] { return calls_ == 2; })) << "the watch did not follow the rename";
    save("/c/");
    ASSERT_TRUE(waitUntil([&] { return calls_ == 3; }));
    settle();
    EXPECT_EQ(calls_, 3) << "one save, one call";
}

TEST_F(StoreWatcherTest, NoticesRemovalAndWritesInPlaceButNotOtherFiles) {
    save("/a/");
    StoreWatcher watcher(store_, [this] { ++calls_; });
    // Same folder, different name: a watch on the folder sees this change too and must not report
    // it.
    std::ofstream(folder_ / "unrelated.txt") << "x";
    settle();
    EXPECT_EQ(calls_, 0);

    std::ofstream(store_, std::ios::app) << "appended";
    ASSERT_TRUE(waitUntil([&] { return calls_ == 1; })) << "a write in place";
    fs::remove(store_);
    ASSERT_TRUE(waitUntil([&] { return calls_ == 2; })) << "a removal";
}

} // namespace
