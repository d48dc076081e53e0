// Tests of the directory list's store file: a real SQLite file in a temporary folder.
#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"

#include "tests/support/fs_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <csignal>
#include <random>
#include <set>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<DirectoryRow>;

// Posting saves the list straight away, so one call is one save attempt. What post() returns is
// dropped: tests that expect the save to fail look at the store error handler, changed() or
// close() instead.
void addRow(DirectoryList& list, const DirectoryRow& row)
{
    list.append();
    list.setField(DirectoryField::Directory, row.directory);
    list.setField(DirectoryField::FileMask, row.fileMask);
    list.post();
}

// Opens a fresh list on `folder`'s store file and returns its rows.
Rows loadRows(const fs::path& folder, std::string* failure = nullptr)
{
    // A second list with no link to the one under test, so the rows come from the file and not
    // from memory. Opening has an effect of its own: an unreadable store is moved aside, so
    // calling this on a damaged file changes the folder.
    DirectoryList list;
    list.setStoreFolder(folder);
    const Expected<void> opened = list.open();
    // Written on success too, so a message left by an earlier call cannot be mistaken for a new
    // one. Callers that pass no pointer learn of a failed open only through rows that do not
    // match.
    if (failure)
        *failure = opened ? std::string() : opened.error();
    return rowsOf(list);
}


TEST(DirectoryStore, RoundTripKeepsRowsOrderAndBytes)
{
    TempDir dir;
    // The rows cover what a text column could spoil: bytes that are not UTF-8, repeated rows, and
    // a NUL inside a value. That one needs its length of 12 (4 + 1 + 7 bytes), since a plain
    // literal would end at the NUL and leave "/nul". The last row is wider than a field on both
    // sides.
    const Rows written = {
        {"/srv/films/", "*.avi"},
        {"", ""},
        {"/srv/caf\xe9/\xff\xfe/", "\x80*"}, // not valid UTF-8
        {std::string("/nul\0inside/", 12), "*"},
        {"/srv/films/", "*.avi"}, // duplicates are kept
        {std::string(300, 'd'), std::string(260, 'm')},
    };
    {
        // The writing list goes out of scope before the file is read back, so the comparison below
        // rests on what was stored.
        DirectoryList list;
        list.setStoreFolder(dir.path());
        EXPECT_TRUE(list.open().ok()) << "no file yet is no failure";
        for (const DirectoryRow& row : written)
            addRow(list, row);
        EXPECT_TRUE(list.close().ok());
    }

    // The other rows come back byte for byte. The last one is cut to the field width, 300 and 260
    // bytes becoming 250 each, and the cut is not reported as a failure.
    Rows expected = written;
    expected.back() = {std::string(250, 'd'), std::string(250, 'm')};
    std::string failure;
    EXPECT_EQ(loadRows(dir.path(), &failure), expected);
    EXPECT_EQ(failure, "");

    // Another program reading the file sees the agreed layout.
    sqlite3* db = nullptr;
    // Plain SQLite calls are used from here on, so a mistake shared by the list's own reading and
    // writing code cannot hide itself.
    ASSERT_EQ(sqlite3_open((dir.path() / "directories.cds").string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    // Row order in the list is rowid order in the table. OFFSET 2 picks the third row, whose bytes
    // are not valid UTF-8: it must still be stored as TEXT and not as a blob, or a program reading
    // the documented layout would see another type.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Directory FROM DirectoryList ORDER BY rowid LIMIT 1 OFFSET 2",
                                 -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(sqlite3_column_type(stmt, 0) == SQLITE_TEXT ? "text" : "other"), "text");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Files written by hand or by another program may be looser than the ones the list writes. These
// variations have to load without a failure message, which is checked apart from the rows.
TEST(DirectoryStore, HandMadeFileLoads)
{
    // The cases show what is tolerated: a NULL mask, a user_version left at SQLite's default of 0,
    // and columns in another order with an extra one among them, which requires finding columns by
    // name and not by position. SQLite's printf('%.300c', 'm') repeats the letter 300 times, so
    // that mask loads cut to 250.
    const struct {
        const char* name;
        const char* sql;
        Rows rows;
    } cases[] = {
        {"AsDocumented",
         "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
         "INSERT INTO DirectoryList VALUES('/srv/b/', '*.avi');"
         "INSERT INTO DirectoryList VALUES('/srv/a/', NULL);",
         {{"/srv/b/", "*.avi"}, {"/srv/a/", ""}}},
        {"VersionPragmaForgotten",
         "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);"
         "INSERT INTO DirectoryList VALUES('/srv/', '*');",
         {{"/srv/", "*"}}},
        {"ColumnsInOtherOrderAndLongValues",
         "CREATE TABLE DirectoryList(filemask TEXT, Directory TEXT, note TEXT); PRAGMA user_version=1;"
         "INSERT INTO DirectoryList VALUES(printf('%.300c', 'm'), '/x/', 'n');",
         {{"/x/", std::string(250, 'm')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        runSql(dir.path() / "directories.cds", c.sql);
        std::string failure;
        EXPECT_EQ(loadRows(dir.path(), &failure), c.rows);
        EXPECT_EQ(failure, "");
    }
}

// Values far wider than a field, as a hostile or broken writer might leave them.
TEST(DirectoryStore, TenThousandByteValuesLoadCutTo250Bytes)
{
    TempDir folder;
    const fs::path store = folder.path() / DirectoryList::kStoreName;
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT)");
    runSql(store, "PRAGMA user_version = 1");
    // Bytes of an 8-bit code page, so a cut in the middle of what would be a
    // UTF-8 sequence shows as well.
    std::string directory, mask;
    // i % 0x7f runs from 0 to 126, so the directory bytes run from 0x80 to 0xfe and none is a NUL
    // that could end the value early. Neighbouring bytes differ in both strings, so a cut at the
    // wrong place shows: byte 249, the last one kept, is 0xfa in the directory and 'p' in the
    // mask.
    for (int i = 0; i < 10000; ++i) {
        directory += static_cast<char>(0x80 + i % 0x7f);
        mask += static_cast<char>('a' + i % 26);
    }
    runSql(store, "INSERT INTO DirectoryList VALUES(?, ?)", {directory, mask});
    // A short directory beside a long mask shows that the two fields are cut independently of each
    // other.
    runSql(store, "INSERT INTO DirectoryList VALUES(?, ?)", {"/short/", mask});

    DirectoryList list;
    list.setStoreFolder(folder.path());
    // Overlong values must not make the store count as unreadable, because that would move the
    // file aside and lose the operator's list from view.
    const Expected<void> opened = list.open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.row(0), (DirectoryRow{directory.substr(0, 250), mask.substr(0, 250)}));
    EXPECT_EQ(list.row(1), (DirectoryRow{"/short/", mask.substr(0, 250)}));
}

TEST(DirectoryStore, StartAndCloseWithoutChangeLeavesFileUntouched)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                  "INSERT INTO DirectoryList VALUES('/srv/a/', '*'), ('/srv/b/', '*.avi');");
    // An old time stamp, so that any rewrite shows however coarse the clock.
    const fs::file_time_type old = fs::last_write_time(store) - std::chrono::hours(24 * 365);
    fs::last_write_time(store, old);
    // Both the bytes and the time stamp are compared at the end. A rewrite with the same contents
    // would pass a comparison of bytes alone.
    const std::string bytes = readFile(store);

    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });
    // Browsing, a cancelled edit and an edit posted with the same values.
    list.last();
    list.first();
    // Setting a field puts the row into editing. cancel() drops the new mask, so neither a save
    // nor the after-post hook may follow from it.
    list.setField(DirectoryField::FileMask, "*.mkv");
    list.cancel();
    // The mask is "*" already, so this post succeeds with nothing to store.
    list.setField(DirectoryField::FileMask, "*");
    EXPECT_TRUE(list.post());
    // Settings set to what they are already: no setting row is written for them.
    EXPECT_FALSE(list.setSetting(Setting::AutoRescan, 1));
    EXPECT_FALSE(list.resetSettings());
    EXPECT_FALSE(list.changed());
    EXPECT_TRUE(list.close().ok());

    // The one call comes from the post with equal values: the hook follows a successful post even
    // when the file needs no write. The cancelled edit and the two settings calls do not run it.
    EXPECT_EQ(afterPosts, 1);
    EXPECT_EQ(readFile(store), bytes);
    EXPECT_EQ(fs::last_write_time(store), old);
    // The store is the sole entry in the folder, so opening and closing left no journal, lock or
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The Settings table as a sqlite3 shell would show it, and the format version.
std::map<std::string, std::string> settingsRows(const fs::path& store, int* userVersion)
{
    sqlite3* db = nullptr;
    // Opened read-only so that looking at the store cannot change it, nor create it when it is
    // missing.
    EXPECT_EQ(sqlite3_open_v2(store.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::map<std::string, std::string> rows;
    sqlite3_stmt* query = nullptr;
    // Preparing fails when there is no Settings table. The map then stays empty, and the statement
    // pointer is null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM Settings", -1, &query, nullptr) == SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW)
            rows[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] =
                reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
    }
    sqlite3_finalize(query);
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr);
    sqlite3_step(query);
    *userVersion = sqlite3_column_int(query, 0);
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
}

TEST(DirectoryStore, SettingsAreSavedWithTheListAndUnknownRowsKept)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                  "INSERT INTO DirectoryList VALUES('/srv/a/', '*');");
    int version = 0;
    {
        DirectoryList list;
        list.setStoreFolder(dir.path());
        ASSERT_TRUE(list.open().ok());
        // The hand-made store has a directory table and no Settings table. That has to load as the
        // defaults, not as a wrong layout.
        EXPECT_EQ(list.settings(), Settings{}) << "a store without the table loads with the defaults";
        EXPECT_TRUE(list.setSetting(Setting::HttpPort, 9000));
        EXPECT_FALSE(list.changed()) << "saved at once";
        // One row is expected and no more: settings still at their default are not written out.
        // The format version also stays at 1 although the save has added a table.
        EXPECT_EQ(settingsRows(store, &version), (std::map<std::string, std::string>{{"http_port", "9000"}}));
        EXPECT_EQ(version, 1);
        ASSERT_TRUE(list.close().ok());
    }

    // A row of a later version, added by hand, survives the next save.
    runSql(store, "INSERT INTO Settings VALUES('from_a_newer_version', 'x')");
    // A new list reads the store with the unknown row in it. The save in addRow is caused by a
    // directory row, yet it has to carry over the settings too, including a name this program has
    // no Setting for.
    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
    EXPECT_EQ(list.settings().value(Setting::HttpPort), 9000);
    addRow(list, {"/srv/b/", "*"});
    EXPECT_EQ(settingsRows(store, &version),
              (std::map<std::string, std::string>{{"from_a_newer_version", "x"}, {"http_port", "9000"}}));
    EXPECT_EQ(version, 1);
    EXPECT_EQ(loadRows(dir.path()), (Rows{{"/srv/a/", "*"}, {"/srv/b/", "*"}}));
}

TEST(DirectoryStore, EveryPostAndDeleteIsSavedBeforeTheHookRuns)
{
    TempDir dir;
    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
    Rows seenByHook;
    // The hook reads the file through a second list while the first is still inside its post. It
    // therefore checks that the data is on disk and that the first list holds no lock at that
    // moment. Were the hook run before the save, seenByHook would lag one step behind, with no
    // rows after "/a/" is posted.
    list.setAfterPost([&] { seenByHook = loadRows(dir.path()); });

    addRow(list, {"/a/", "*"});
    EXPECT_EQ(seenByHook, (Rows{{"/a/", "*"}}));
    addRow(list, {"/b/", "*"});
    EXPECT_EQ(seenByHook, (Rows{{"/a/", "*"}, {"/b/", "*"}}));
    list.first();
    // remove() saves and runs the same hook as a post, although the hook is named for posts alone.
    list.remove();
    EXPECT_EQ(seenByHook, (Rows{{"/b/", "*"}}));
    EXPECT_FALSE(list.changed());
}

TEST(DirectoryStore, UnreadableFileIsMovedAsideAndNeverOverwritten)
{
    // Each maker leaves a file that can be opened and read as bytes but is not a usable store:
    // wrong contents, wrong table, a column too few, or a format version above 1. Such a file is
    // moved, in contrast to one that merely cannot be read for now.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"NotSqlite", [](const fs::path& f) { writeFile(f, "garbage, not a database file\n"); }},
        {"WrongTable", [](const fs::path& f) { runSql(f, "CREATE TABLE Other(x); PRAGMA user_version=1;"); }},
        {"MissingColumn",
         [](const fs::path& f) { runSql(f, "CREATE TABLE DirectoryList(Directory TEXT); PRAGMA user_version=1;"); }},
        {"NewerVersion",
         [](const fs::path& f) {
             runSql(f, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=2;");
         }},
        {"Truncated",
         [](const fs::path& f) {
             runSql(f, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                       "INSERT INTO DirectoryList VALUES('/a/', '*');");
             // 1000 bytes keep SQLite's 100-byte header, so the file still looks like a database
             // at first sight, but it ends inside the first page at the default page size of 4096.
             fs::resize_file(f, 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path store = dir.path() / "directories.cds";
        c.make(store);
        // Taken before open(), because the file has left this name afterwards. The copy is
        // compared twice: after the move, and again after a later save.
        const std::string bytes = readFile(store);

        DirectoryList list;
        list.setStoreFolder(dir.path());
        const fs::path movedTo = dir.path() / "directories.cds.unreadable";
        const Expected<void> opened = list.open();
        ASSERT_FALSE(opened.ok());
        // The message names the store first, then where it went, so that an operator can find the
        // old file from the text alone.
        EXPECT_NE(opened.error().find(store.string() + ": "), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find(". The file was moved to " + movedTo.string()), std::string::npos)
            << opened.error();
        EXPECT_EQ(readFile(movedTo), bytes);
        EXPECT_EQ(list.rowCount(), 0);

        // With the damaged file out of the way its name is free again, so this list can save
        // normally and a later start finds a readable store.
        addRow(list, {"/new/", "*"});
        EXPECT_TRUE(list.close().ok());
        EXPECT_EQ(readFile(movedTo), bytes);
        EXPECT_EQ(loadRows(dir.path()), (Rows{{"/new/", "*"}}));
    }
}

// A store that cannot be read for a reason that may pass is not an unreadable
// one: it is reported, the list starts empty, and this run neither replaces
// nor moves it; saves say why they refuse and the list stays changed.
TEST(DirectoryStore, StoreThatCannotBeReadForNowIsKeptAsItIs)
{
    // Each case makes the store (false: it cannot be made on this platform).
    const struct {
        const char* name;
        std::function<bool(const fs::path&)> make;
        const char* why;
    } cases[] = {
        {"DanglingLink",
         [](const fs::path& f) { return makeSymlink(fs::path("/nonexistent-nas/directories.cds").make_preferred(), f); },
         "which does not exist"},
#ifndef _WIN32 // no FIFOs in the file system there
        {"Fifo", [](const fs::path& f) { return ::mkfifo(f.c_str(), 0600) == 0; }, "not a regular file"},
#endif
        {"Folder", [](const fs::path& f) { return fs::create_directory(f); }, "not a regular file"},
        {"NoPermission",
         [](const fs::path& f) {
             if (!permissionBitsApply())
                 return false; // root, or Windows: it would be read anyway
             runSql(f, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;");
             fs::permissions(f, fs::perms::none);
             return true;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path store = dir.path() / "directories.cds";
        if (!c.make(store))
            continue; // see the case
        // symlink_status looks at the link itself. A plain exists() follows it and would report
        // the dangling link as missing.
        ASSERT_TRUE(fs::exists(fs::symlink_status(store))) << "the case made nothing";
        // The kind of entry is remembered so that the end of the test can tell whether a save has
        // put a regular file in place of the link, FIFO or folder.
        const auto kind = fs::symlink_status(store).type();

        DirectoryList list;
        list.setStoreFolder(dir.path());
        const Expected<void> opened = list.open();
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().find(store.string() + ": "), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find(c.why), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find("kept as it is"), std::string::npos) << opened.error();
        EXPECT_EQ(list.rowCount(), 0);

        std::vector<std::string> errors;
        list.setOnStoreError([&](const std::string& e) { errors.push_back(e); });
        // The row is accepted into memory while its save is refused. That gives one error for one
        // post, and changed() stays true because the file does not hold the row.
        addRow(list, {"/new/", "*"});
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
        EXPECT_TRUE(list.changed());
        // close() tries the pending save again and is refused as well, so it has to fail and not
        // drop the unsaved row quietly.
        EXPECT_FALSE(list.close().ok());
        EXPECT_EQ(fs::symlink_status(store).type(), kind);
        EXPECT_FALSE(fs::exists(dir.path() / "directories.cds.unreadable"));
        if (std::string(c.name) == "NoPermission")
            fs::permissions(store, fs::perms::owner_all);
    }
}

// Another process in an exclusive transaction: the load waits for it, up to
// the busy timeout, and only then gives up, without calling the file unreadable.
TEST(DirectoryStore, BusyStoreIsWaitedForThenReportedAsBusy)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                  "INSERT INTO DirectoryList VALUES('/a/', '*');");
    // A second connection in this process stands in for the other program. BEGIN EXCLUSIVE keeps
    // readers out until the COMMIT below.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store.string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The 100 ms wait runs out while the lock is still held. The failure kind matters as much as
    // the text: Unavailable means the file may be fine, so a caller must not move it aside.
    const auto busy = directory_store::load(store, DirectoryList::kFieldWidth, std::chrono::milliseconds(100));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.failure().kind, directory_store::LoadFailure::Kind::Unavailable);
    EXPECT_NE(busy.error().find("locked"), std::string::npos) << busy.error();

    // The lock is let go after 300 ms, so the second load succeeds only if its default wait is
    // longer than that. If it gave up at once, it would fail as the first one did.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the other process's work
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    const auto waited = directory_store::load(store, DirectoryList::kFieldWidth);
    // The thread uses the holder connection, so it has to be finished before that connection is
    // closed. Joining ahead of the assertions also means that a failed one cannot leave the
    // function with the thread still running.
    release.join();
    sqlite3_close(holder);
    ASSERT_TRUE(waited.ok()) << waited.error();
    EXPECT_EQ(waited->rows, (Rows{{"/a/", "*"}}));
}

// A store kept elsewhere through a link is read and saved there; the link stays.
TEST(DirectoryStore, StoreLinkIsSavedThroughToItsTarget)
{
    TempDir dir, elsewhere;
    // The target has another name and another folder than the link, so a save that wrote to the
    // link's own place would be noticed.
    const fs::path target = elsewhere.path() / "real.cds";
    runSql(target, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                   "INSERT INTO DirectoryList VALUES('/a/', '*');");
    if (!makeSymlink(target, dir.path() / "directories.cds"))
        GTEST_SKIP() << kNoSymlinks;

    DirectoryList list;
    list.setStoreFolder(dir.path());
    EXPECT_TRUE(list.open().ok());
    addRow(list, {"/b/", "*.avi"});
    EXPECT_TRUE(list.close().ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "directories.cds"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "directories.cds"), target);
    // Read by the target's own path, without the link, to show that both the old row and the new
    // one are there. Together with the link checks this rules out a save that replaces the link
    // with a regular file.
    EXPECT_EQ(directory_store::load(target, DirectoryList::kFieldWidth)->rows, (Rows{{"/a/", "*"}, {"/b/", "*.avi"}}));
}

TEST(DirectoryStore, MovedAsideNameTakenGetsNumberedSuffix)
{
    TempDir dir;
    // The plain name and the first numbered one are both taken, so the store has to go to ".2".
    // The distinct contents show afterwards that no earlier file was overwritten or renamed.
    writeFile(dir.path() / "directories.cds.unreadable", "first");
    writeFile(dir.path() / "directories.cds.unreadable.1", "second");
    writeFile(dir.path() / "directories.cds", "third");

    DirectoryList list;
    list.setStoreFolder(dir.path());
    const Expected<void> opened = list.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().ends_with("moved to " + (dir.path() / "directories.cds.unreadable.2").string()))
        << opened.error();
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable"), "first");
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable.1"), "second");
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable.2"), "third");
}

TEST(DirectoryStore, FailedSaveIsReportedAndRetriedByTheNextSave)
{
    TempDir dir;
    // The folder does not exist yet. open() succeeds, as a missing store is no failure, and the
    // trouble first shows when a save needs somewhere to write.
    const fs::path folder = dir.path() / "not-yet";
    DirectoryList list;
    list.setStoreFolder(folder);
    ASSERT_TRUE(list.open().ok());
    std::vector<std::string> errors;
    list.setOnStoreError([&](const std::string& e) { errors.push_back(e); });
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });

    addRow(list, {"/a/", "*"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find((folder / "directories.cds").string()), std::string::npos) << errors[0];
    // The post itself counts as done: the hook runs and the row stays in the list. Only the saving
    // is outstanding, which changed() tells.
    EXPECT_EQ(afterPosts, 1);
    EXPECT_TRUE(list.changed());
    EXPECT_EQ(list.rowCount(), 1);
    // A close that cannot save leaves the list open with its rows, so the caller can put the cause
    // right and call it again, as happens below.
    EXPECT_FALSE(list.close().ok());
    EXPECT_TRUE(list.isOpen());

    fs::create_directory(folder);
    EXPECT_TRUE(list.close().ok());
    // Still the single error from the post: the failed close() told its caller through its return
    // value and did not call the error handler.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(loadRows(folder), (Rows{{"/a/", "*"}}));
}

// --- a writer killed mid-save -----------------------------------------------------
#ifndef _WIN32 // the writer is a forked child

// Reports one finished save to the test: a number, in one atomic pipe write.
void report(int out, long number)
{
    // A number this small goes through the pipe whole or not at all, so the reader cannot get half
    // of one. On failure the child leaves by _exit, which skips the exit handlers it inherited
    // from the test program.
    if (::write(out, &number, sizeof number) != static_cast<ssize_t>(sizeof number))
        ::_exit(1);
}

// Appends a row "/row/N/" per save and reports the row count after each.
void appendRowEachSave(DirectoryList& list, int out)
{
    // The name uses the count before the append and the report uses the count after it: the first
    // save stores "/row/0/" and reports 1. A writer started on a store with 5 rows goes on with
    // "/row/5/", so a row's number equals its index across all rounds.
    for (;;) {
        addRow(list, {"/row/" + std::to_string(list.rowCount()) + "/", "*"});
        report(out, list.rowCount());
    }
}

// Keeps three rows and rewrites the first row's mask with the next generation
// number each save, reporting the generation saved.
void rewriteFirstRowEachSave(DirectoryList& list, int out)
{
    long generation = 0;
    // A store left by an earlier round goes on from its own number: a mask of "7" makes the next
    // save 8. A new store gets its three rows first, and those saves are not reported. The parent
    // kills only after a report, so a later round does not meet a store with one or two rows.
    if (list.rowCount() == 3) {
        generation = std::stol(list.row(0).fileMask) + 1;
    } else {
        for (const DirectoryRow& row : Rows{{"/srv/new/", "0"}, {"/srv/films/", "*.avi"}, {"/srv/music/", "*"}})
            addRow(list, row);
    }
    for (;; ++generation) {
        // Edits apply to the current row, so the first one is selected before its mask is set.
        list.first();
        list.setField(DirectoryField::FileMask, std::to_string(generation));
        if (!list.post())
            ::_exit(1);
        report(out, generation);
    }
}

void checkAppendedRows(const Rows& rows, long finished, long& previous)
{
    // Every finished save is there, and at most the one under way besides.
    ASSERT_GE(static_cast<long>(rows.size()), finished);
    // One row more than reported is allowed because the kill can fall between the end of a save
    // and its report. After a last report of 5 the file may hold 5 or 6 rows; 4 would be a lost
    // save.
    ASSERT_LE(static_cast<long>(rows.size()), finished + 1);
    ASSERT_GE(static_cast<long>(rows.size()), previous);
    // A matching count could still hide a missing, repeated or misplaced row, so each name is
    // checked against its index.
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].directory, "/row/" + std::to_string(i) + "/");
    previous = static_cast<long>(rows.size());
}

void checkRewrittenRow(const Rows& rows, long finished, long& previous)
{
    ASSERT_EQ(rows.size(), 3u);
    const long generation = std::stol(rows[0].fileMask);
    // The same tolerance as for appended rows: after generation 12 was reported, the file holds
    // 12, or 13 if that save was completed without its report.
    EXPECT_TRUE(generation == finished || generation == finished + 1)
        << "generation " << generation << " after save " << finished << " finished";
    EXPECT_GE(generation, previous);
    EXPECT_EQ(rows[1], (DirectoryRow{"/srv/films/", "*.avi"}));
    EXPECT_EQ(rows[2], (DirectoryRow{"/srv/music/", "*"}));
    // The last reported number is the least the store is bound to hold, so the next round may not
    // fall below it.
    previous = finished;
}

// One way of writing paired with the check that fits it. write runs in the child and check in the
// parent, so the two share nothing but the store file and the numbers sent through the pipe.
struct KilledWriterCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    int rounds;
    void (*write)(DirectoryList& list, int out);   // in the child, until killed
    // previous is handed from one round to the next, which lets the check notice a store that has
    // gone back to an older state.
    void (*check)(const Rows& rows, long finished, long& previous);
};

const KilledWriterCase kKilledWriters[] = {
    {"AppendingARowEachSave", 12, appendRowEachSave, checkAppendedRows},
    {"RewritingTheFirstRowEachSave", 20, rewriteFirstRowEachSave, checkRewrittenRow},
};

class KilledWriter : public testing::TestWithParam<KilledWriterCase> {};

// A writer killed at any moment, in its own process, leaves a store that loads,
// holding the list of the last save that finished or of the one under way.
TEST_P(KilledWriter, LeavesTheOldListOrTheNew)
{
    const KilledWriterCase& c = GetParam();
    TempDir dir;
    // The fixed seed repeats the same choice of save counts and pauses on each run. Where in a
    // save the kill lands still depends on how the processes are scheduled.
    std::mt19937 random(7);
    long previous = 0;
    // The folder outlives the rounds, so each writer starts on the store that the last kill left
    // behind, which tests recovery by a writer as well as by the reader below.
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            // The list is made after the fork, so no open SQLite connection is carried from the
            // parent into the child. Each way out of this branch ends in _exit; returning would
            // run the rest of the test suite a second time.
            DirectoryList list;
            list.setStoreFolder(dir.path());
            if (!list.open())
                ::_exit(2);
            c.write(list, pipeFds[1]);
            ::_exit(1);
        }
        ::close(pipeFds[1]);

        // Let a few saves finish, then kill at an arbitrary moment of a later one.
        long finished = -1;
        // One to three reports are awaited. At least one is needed so that there is a finished
        // save to compare with; a child that stops early closes the pipe, and the read then fails
        // the assertion.
        const int savesFirst = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < savesFirst; ++i)
            ASSERT_EQ(::read(pipeFds[0], &finished, sizeof finished), static_cast<ssize_t>(sizeof finished));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting comes before the store is read, so the child is surely gone. Its status is
        // checked because kill() also succeeds on a child that has exited but has not been waited
        // for.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own";
        // Saves finished during the pause have left their numbers in the pipe, and the last one
        // read is the one that counts. The loop ends at end of file, which comes only because the
        // parent closed its own writing end and the child is dead.
        while (::read(pipeFds[0], &finished, sizeof finished) == static_cast<ssize_t>(sizeof finished)) {
        }
        ::close(pipeFds[0]);

        std::string failure;
        // This is an ordinary open, so it has to cope with whatever the killed save left behind,
        // without an error and without moving the store aside.
        const Rows rows = loadRows(dir.path(), &failure);
        ASSERT_EQ(failure, "");
        ASSERT_FALSE(fs::exists(dir.path() / "directories.cds.unreadable")) << "the store was put aside";
        c.check(rows, finished, previous);
    }
}

// The generator replaces the default index numbers, so a failing case shows up by its name.
INSTANTIATE_TEST_SUITE_P(DirectoryStore, KilledWriter, testing::ValuesIn(kKilledWriters),
                         [](const auto& info) { return std::string(info.param.name); });
#else
TEST(DirectoryStore, KilledWriterLeavesTheOldListOrTheNew)
{
    GTEST_SKIP() << "the killed writer is a forked child: no fork on Windows";
}
#endif

} // namespace

TEST(DirectoryStore, ReloadTakesAnOutsideSaveOnlyWhileNothingIsPending)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}, {"/b/", "*"}, {"/c/", "*"}}).ok());
    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
    // The last of three rows is made current, so that the shorter list saved below leaves the
    // position past the end: index 2 has to become 1.
    list.moveTo(2);

    // Nothing was saved since open(), so the list must not be replaced and a caller has no reason
    // to redraw.
    auto reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Same);

    // Another program removed a row: the current row moves back onto the last one.
    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}, {"/c/", "*.mkv"}}).ok());
    reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Replaced);
    EXPECT_EQ(rowsOf(list), (Rows{{"/a/", "*"}, {"/c/", "*.mkv"}}));
    EXPECT_EQ(list.currentIndex(), 1);
    EXPECT_FALSE(list.changed());

    // A change of the settings alone counts too.
    ASSERT_TRUE(list.settings().flag(Setting::AutoRescan));
    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}, {"/c/", "*.mkv"}}, {{"auto_rescan", "0"}}).ok());
    reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Replaced);
    EXPECT_FALSE(list.settings().flag(Setting::AutoRescan));

    // A row being edited is the operator's: kept, and saved over the file when posted.
    list.setField(DirectoryField::FileMask, "*.avi");
    // The outside save lands while the mask is being edited, so reload() must answer Kept and
    // leave both the rows and the editing state alone. The post then writes the whole list, and
    // "/z/" is gone from the file.
    ASSERT_TRUE(directory_store::save(store, {{"/z/", "*"}}).ok());
    reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Kept);
    EXPECT_EQ(list.state(), DirectoryList::State::Edit);
    ASSERT_TRUE(list.post());
    EXPECT_EQ(loadRows(dir.path()), (Rows{{"/a/", "*"}, {"/c/", "*.avi"}}));
}

TEST(DirectoryStore, ReloadOfAnUnreadableOrMissingFileKeepsTheListAndTheFile)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}}).ok());
    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());

    // open() would move such a file aside. reload() must not, since the list in memory is still
    // good and the other program may not have finished writing.
    writeFile(store, "half written by someone else");
    auto reloaded = list.reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_NE(reloaded.error().find("the list is kept"), std::string::npos) << reloaded.error();
    EXPECT_EQ(readFile(store), "half written by someone else");
    EXPECT_FALSE(fs::exists(dir.path() / "directories.cds.unreadable"));

    // At open() a missing file means a new, empty list. Here the list was loaded from a file, so
    // its absence is an error; taking it as empty would wipe the operator's rows.
    fs::remove(store);
    reloaded = list.reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_NE(reloaded.error().find("gone"), std::string::npos) << reloaded.error();
    EXPECT_EQ(rowsOf(list), (Rows{{"/a/", "*"}}));
}

TEST(DirectoryStore, UpdatesAndSavesAtOnceTakeTurnsAndAllLand)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    // Each update opens the folder afresh, so the threads' locks exclude each
    // other as another program's would.
    auto runAtOnce = [&](int updaters, bool windowSaves) {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < updaters; ++i) {
            // i is copied because the loop goes on changing it while the thread runs. The other
            // names are captured by reference, which holds because the threads are joined before
            // they go out of scope.
            threads.emplace_back([&, i] {
                // The callback changes contents that update() has read and will write back.
                // Reading, changing and writing have to happen under one lock, or two updates
                // would start from the same rows and the later write would drop the other's row.
                const auto updated = directory_store::update(store, DirectoryList::kFieldWidth, [&](auto& contents) {
                    contents.rows.push_back({"/u" + std::to_string(i) + "/", "*"});
                    return Done();
                });
                if (!updated.ok())
                    ++failures;
            });
        }
        if (windowSaves) {
            threads.emplace_back([&] {
                if (!directory_store::save(store, {{"/window/", "*"}}).ok())
                    ++failures;
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(failures, 0);
        auto rows = directory_store::load(store, DirectoryList::kFieldWidth);
        EXPECT_TRUE(rows.ok()) << rows.error();
        return rows.ok() ? rows->rows : Rows{};
    };

    // The first run starts with no file, so the store is created in the middle of the contest.
    // Eight updates adding a row each must give eight rows; fewer means that one overwrote
    // another.
    EXPECT_EQ(runAtOnce(8, false).size(), 8u) << "an update undid another";

    // The window's save replaces the list whole; the updates after it add to it.
    const Rows rows = runAtOnce(8, true);
    ASSERT_FALSE(rows.empty());
    std::set<std::string> seen;
    for (const DirectoryRow& row : rows)
        EXPECT_TRUE(seen.insert(row.directory).second) << row.directory;
    EXPECT_EQ(rows.front().directory, "/window/");
}

TEST(DirectoryStore, UpdateKeepsTheSettingsAndAFailedOneLeavesTheFileAsItIs)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}}, {{"auto_rescan", "0"}, {"from_later", "x"}}).ok());
    // The callback touches the rows alone. The settings have to be written back as they were read,
    // including "from_later", which this program does not know.
    ASSERT_TRUE(directory_store::update(store, DirectoryList::kFieldWidth, [](auto& contents) {
                    contents.rows.push_back({"/b/", "*"});
                    return Done();
                }).ok());
    const auto loaded = directory_store::load(store, DirectoryList::kFieldWidth);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->rows, (Rows{{"/a/", "*"}, {"/b/", "*"}}));
    EXPECT_EQ(loaded->settings, (std::map<std::string, std::string>{{"auto_rescan", "0"}, {"from_later", "x"}}));

    const std::string before = readFile(store);
    // The rows are cleared before the failure is returned, so the file stays whole only if
    // update() drops the changed contents. The callback's own message reaches the caller
    // unaltered.
    const auto refused = directory_store::update(store, DirectoryList::kFieldWidth, [](auto& contents) -> Expected<void> {
        contents.rows.clear();
        return Failure{"no such row"};
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no such row");
    EXPECT_EQ(readFile(store), before);

    // As with reload(), an unreadable store makes update() fail with the file left under its own
    // name; moving it aside is left to open().
    writeFile(store, "not a database");
    const auto unreadable =
        directory_store::update(store, DirectoryList::kFieldWidth, [](auto&) -> Expected<void> { return Done(); });
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(readFile(store), "not a database");
}

// A change that changes nothing writes nothing: the file is not replaced, a
// missing one is not made (so a watching server has nothing to re-read).
TEST(DirectoryStore, UpdateThatChangesNothingWritesNothing)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    // Erasing a key that is not there leaves the contents equal to what was read, although the
    // callback ran and reported success.
    const auto nothing = [](directory_store::Contents& contents) {
        contents.settings.erase("absent");
        return Done();
    };
    // With no file the callback gets empty contents and leaves them empty. That counts as success,
    // and no empty store may appear.
    ASSERT_TRUE(directory_store::update(store, DirectoryList::kFieldWidth, nothing).ok());
    EXPECT_FALSE(fs::exists(store));

    ASSERT_TRUE(directory_store::save(store, {{"/a/", "*"}}).ok());
    // An hour back, so that a rewrite, however quick, shows.
    const auto written = fs::last_write_time(store) - std::chrono::hours(1);
    fs::last_write_time(store, written);
    ASSERT_TRUE(directory_store::update(store, DirectoryList::kFieldWidth, nothing).ok());
    EXPECT_EQ(fs::last_write_time(store), written);
}
