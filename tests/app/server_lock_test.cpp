// Tests of the lock that keeps one server to a store: real lock files in a temporary folder.
#include "app/server_lock.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalogue/directory_list.h"
#include "tests/support/fs_support.h"

namespace fs = std::filesystem;
using server_lock::Holder;

namespace {

// Takes, queries and releases the lock on real files, then checks the text functions around it
// without any lock. The taker's description is written into the lock file, so that a refused
// second taker and a plain query can both name who holds the store. Whether the store is in use
// depends on the lock being held, not on that text, which may outlive its writer. The later tests
// cover the text's round trip, the messages shown to people, and how a process works out what kind
// of holder it is.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerLockTest : public testing::Test {
protected:
    // The folder must be declared first: members are initialised in this order, and the store's
    // path is built from it.
    TempDir dir_;
    const fs::path store_ = dir_.path() / DirectoryList::kStoreName;
    const Holder service_{Holder::Kind::UserService, 812, "reelhouse.service"};
};

TEST_F(ServerLockTest, SecondTakerIsRefusedWithTheHolderUntilTheFirstLetsGo) {
    EXPECT_FALSE(server_lock::holder(store_)) << "no lock file yet";
    {
        // The inner block bounds the life of this lock. Leaving the block destroys it and releases
        // the store, which the checks after the block depend on.
        auto first = server_lock::take(store_, service_);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->held());
        EXPECT_EQ(server_lock::holder(store_), service_);

        // It differs from the first holder in kind and pid, so the query below would show it if a
        // refused attempt had overwritten the file.
        const Holder window{Holder::Kind::Window, 900, {}};
        const auto second = server_lock::take(store_, window);
        ASSERT_FALSE(second);
        // This flag tells "someone else has it" apart from a lock file that could not be made;
        // only with the former is there a holder to name.
        EXPECT_TRUE(second.failure().inUse);
        EXPECT_EQ(second.failure().holder, service_);
        EXPECT_EQ(second.error(), "a Reelhouse service (pid 812) uses this list (" + store_.string() +
                                      "): `systemctl --user stop reelhouse`");
        EXPECT_EQ(server_lock::holder(store_), service_) << "the refused one changed nothing";
    }
    EXPECT_EQ(contentsOf(server_lock::lockPath(store_)), "") << "the holder empties the file as it goes";
    EXPECT_FALSE(server_lock::holder(store_));
    // The lock taken here is a temporary and is gone again at the end of the statement.
    EXPECT_TRUE(server_lock::take(store_, service_));
}

// Two different path strings lead to the same folder, so comparing the paths as text would let
// both servers in.
TEST_F(ServerLockTest, OneStoreReachedThroughALinkIsOneLock) {
    std::error_code error;
    fs::create_directory_symlink(dir_.path(), dir_.path() / "link", error);
    // Making a link can need a special right, on Windows for instance, so a failure here skips the
    // test.
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    auto first = server_lock::take(store_, service_);
    ASSERT_TRUE(first) << first.error();
    const auto second = server_lock::take(dir_.path() / "link" / DirectoryList::kStoreName, service_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.failure().inUse);
}

TEST_F(ServerLockTest, TextLeftByAKilledServerStandsInNobodysWay) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // query. Nobody holds a lock on the file, which is the state a killed server leaves behind.
    std::ofstream(server_lock::lockPath(store_)) << server_lock::format(service_);
    EXPECT_FALSE(server_lock::holder(store_));
    const Holder headless{Holder::Kind::Headless, 77, {}};
    auto taken = server_lock::take(store_, headless);
    ASSERT_TRUE(taken) << taken.error();
    // The old text names a unit and the new holder has none, so the two are equal only if the old
    // text was cleared and not just overwritten from its start.
    EXPECT_EQ(server_lock::parse(contentsOf(server_lock::lockPath(store_))), headless);
}

// The folder is missing, so the attempt fails without any other server. The caller can tell this
// from the flag, and the message has the path.
TEST_F(ServerLockTest, AFolderThatCannotHoldTheLockIsNoRefusal) {
    const auto taken = server_lock::take(dir_.path() / "missing" / DirectoryList::kStoreName, service_);
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.failure().inUse);
    EXPECT_NE(taken.error().find("missing"), std::string::npos) << taken.error();
}

TEST(ServerLockText, HolderTextRoundTripsAndJunkNamesNobody) {
    for (const Holder& holder : {Holder{Holder::Kind::Window, 1, {}}, Holder{Holder::Kind::Headless, 4194304, {}},
                                 Holder{Holder::Kind::SystemService, 55, "reelhouse@films.service"}})
        EXPECT_EQ(server_lock::parse(server_lock::format(holder)), holder) << server_lock::format(holder);
    // Without a whole positive pid there is no holder: "12x" is not cut down to 12, and a kind
    // alone is not enough.
    for (const char* junk : {"", "pid=\n", "pid=12x\nkind=window\n", "kind=window\n", "pid=-4\n"})
        EXPECT_FALSE(server_lock::parse(junk)) << junk;
    // A kind this build does not know still leaves the pid usable, so a lock written by another
    // version names its process.
    EXPECT_EQ(server_lock::parse("pid=9\nkind=from-the-future\n"), (Holder{Holder::Kind::Unknown, 9, {}}));
}

TEST(ServerLockText, EachHolderSaysHowToStopIt) {
    // "S" takes the place of the store's path. The last case has pid 0, which means that no number
    // is known, so its messages leave the pid out.
    const struct {
        Holder holder;
        const char* refusal;
        const char* pickedUp;
    } cases[] = {
        {{Holder::Kind::Window, 5, {}}, "a Reelhouse window (pid 5) uses this list (S): close its window",
         "the running Reelhouse window (pid 5) picks the change up, unless an edit in its window is not posted yet"},
        {{Holder::Kind::Headless, 6, {}},
         "a Reelhouse server (pid 6) uses this list (S): stop it with Ctrl+C where it runs, or `kill 6`",
         "the running Reelhouse server (pid 6) picks the change up"},
        {{Holder::Kind::SystemService, 7, "reelhouse.service"},
         "the Reelhouse system service (pid 7) uses this list (S): `sudo systemctl stop reelhouse`",
         "the running Reelhouse system service (pid 7) picks the change up"},
        {{Holder::Kind::Unknown, 0, {}}, "another Reelhouse uses this list (S): stop it first",
         "the Reelhouse running on this list picks the change up"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_lock::refusal(c.holder, "S"), c.refusal);
        EXPECT_EQ(server_lock::pickedUp(c.holder), c.pickedUp);
    }
}

TEST(ServerLockSelf, ServicesAreToldFromTheirParentAndControlGroup) {
    const struct {
        const char* name;
        bool window;
        bool parentIsManager;
        const char* cgroup;
        Holder::Kind kind;
        const char* unit;
    } cases[] = {
        {"window", true, true, "0::/system.slice/reelhouse.service\n", Holder::Kind::Window, ""},
        {"by hand in a session", false, false, "0::/user.slice/user-1000.slice/session-2.scope\n",
         Holder::Kind::Headless, ""},
        {"by hand in a terminal's service", false, false,
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-term.service\n", Holder::Kind::Headless, ""},
        {"user service", false, true, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/reelhouse.service\n",
         Holder::Kind::UserService, "reelhouse.service"},
        {"system service", false, true, "0::/system.slice/reelhouse.service\n", Holder::Kind::SystemService,
         "reelhouse.service"},
        {"system service, cgroup v1", false, true,
         "12:memory:/system.slice/reelhouse.service\n1:name=systemd:/system.slice/reelhouse.service\n",
         Holder::Kind::SystemService, "reelhouse.service"},
        {"scope under the manager", false, true, "0::/system.slice/run-r1.scope\n", Holder::Kind::Headless, ""},
        {"no control group", false, true, "", Holder::Kind::Headless, ""},
    };
    for (const auto& c : cases) {
        // The facts are passed in as plain values, so every situation can be tested without a real
        // service manager. Pid 42 simply passes through.
        const Holder holder = server_lock::describe({c.window, 42, c.parentIsManager, c.cgroup});
        EXPECT_EQ(holder, (Holder{c.kind, 42, c.unit})) << c.name;
    }
}

} // namespace
