// Tests of the directory list's store file: a real SQLite file in a temporary folder.
#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<DirectoryRow>;

// Runs SQL on a database file with the C library, the way the sqlite3 shell would.
void runSql(const fs::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

void addRow(DirectoryList& list, const DirectoryRow& row)
{
    list.append();
    list.setField(DirectoryField::Directory, row.Directory);
    list.setField(DirectoryField::filemask, row.filemask);
    list.post();
}

Rows rowsOf(const DirectoryList& list)
{
    Rows rows;
    for (int i = 0; i < list.rowCount(); ++i)
        rows.push_back(list.row(i));
    return rows;
}

// Opens a fresh list on `folder`'s store file and returns its rows.
Rows loadRows(const fs::path& folder, DirectoryList::OpenReport* report = nullptr)
{
    DirectoryList list;
    list.ClientDataSet1BeforeOpen(folder);
    DirectoryList::OpenReport r = list.open();
    if (report)
        *report = r;
    return rowsOf(list);
}

struct timespec mtimeOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim;
}

TEST(DirectoryStore, RoundTripKeepsRowsOrderAndBytes)
{
    TempDir dir;
    const Rows written = {
        {"/srv/films/", "*.avi"},
        {"", ""},
        {"/srv/caf\xe9/\xff\xfe/", "\x80*"}, // not valid UTF-8
        {std::string("/nul\0inside/", 12), "*"},
        {"/srv/films/", "*.avi"}, // duplicates are kept
        {std::string(300, 'd'), std::string(260, 'm')},
    };
    {
        DirectoryList list;
        list.ClientDataSet1BeforeOpen(dir.path());
        EXPECT_FALSE(list.open().loaded);
        for (const DirectoryRow& row : written)
            addRow(list, row);
        EXPECT_EQ(list.close(), "");
    }

    Rows expected = written;
    expected.back() = {std::string(250, 'd'), std::string(250, 'm')};
    DirectoryList::OpenReport report;
    EXPECT_EQ(loadRows(dir.path(), &report), expected);
    EXPECT_TRUE(report.loaded);
    EXPECT_EQ(report.error, "");

    // Another program reading the file sees the agreed layout.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "directories.cds").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Directory FROM DirectoryList ORDER BY rowid LIMIT 1 OFFSET 2",
                                 -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(sqlite3_column_type(stmt, 0) == SQLITE_TEXT ? "text" : "other"), "text");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(DirectoryStore, HandMadeFileLoads)
{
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
        DirectoryList::OpenReport report;
        EXPECT_EQ(loadRows(dir.path(), &report), c.rows);
        EXPECT_TRUE(report.loaded);
        EXPECT_EQ(report.error, "");
    }
}

TEST(DirectoryStore, StartAndCloseWithoutChangeLeavesFileUntouched)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version=1;"
                  "INSERT INTO DirectoryList VALUES('/srv/a/', '*'), ('/srv/b/', '*.avi');");
    // An old time stamp, so that any rewrite shows however coarse the clock.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), old, 0), 0);
    const std::string bytes = readFile(store);

    DirectoryList list;
    list.ClientDataSet1BeforeOpen(dir.path());
    ASSERT_TRUE(list.open().loaded);
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });
    // Browsing, a cancelled edit and an edit posted with the same values.
    list.last();
    list.first();
    list.setField(DirectoryField::filemask, "*.mkv");
    list.cancel();
    list.setField(DirectoryField::filemask, "*");
    EXPECT_TRUE(list.post());
    EXPECT_FALSE(list.changed());
    EXPECT_EQ(list.close(), "");

    EXPECT_EQ(afterPosts, 1);
    EXPECT_EQ(readFile(store), bytes);
    EXPECT_EQ(mtimeOf(store).tv_sec, old[1].tv_sec);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DirectoryStore, EveryPostAndDeleteIsSavedBeforeTheHookRuns)
{
    TempDir dir;
    DirectoryList list;
    list.ClientDataSet1BeforeOpen(dir.path());
    list.open();
    Rows seenByHook;
    list.setAfterPost([&] { seenByHook = loadRows(dir.path()); });

    addRow(list, {"/a/", "*"});
    EXPECT_EQ(seenByHook, (Rows{{"/a/", "*"}}));
    addRow(list, {"/b/", "*"});
    EXPECT_EQ(seenByHook, (Rows{{"/a/", "*"}, {"/b/", "*"}}));
    list.first();
    list.remove();
    EXPECT_EQ(seenByHook, (Rows{{"/b/", "*"}}));
    EXPECT_FALSE(list.changed());
}

TEST(DirectoryStore, UnreadableFileIsMovedAsideAndNeverOverwritten)
{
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
             fs::resize_file(f, 1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path store = dir.path() / "directories.cds";
        c.make(store);
        const std::string bytes = readFile(store);

        DirectoryList list;
        list.ClientDataSet1BeforeOpen(dir.path());
        const DirectoryList::OpenReport report = list.open();
        EXPECT_FALSE(report.loaded);
        EXPECT_NE(report.error.find(store.string()), std::string::npos) << report.error;
        EXPECT_EQ(report.movedTo, dir.path() / "directories.cds.unreadable");
        EXPECT_EQ(readFile(report.movedTo), bytes);
        EXPECT_EQ(list.rowCount(), 0);

        addRow(list, {"/new/", "*"});
        EXPECT_EQ(list.close(), "");
        EXPECT_EQ(readFile(report.movedTo), bytes);
        EXPECT_EQ(loadRows(dir.path()), (Rows{{"/new/", "*"}}));
    }
}

TEST(DirectoryStore, MovedAsideNameTakenGetsNumberedSuffix)
{
    TempDir dir;
    writeFile(dir.path() / "directories.cds.unreadable", "first");
    writeFile(dir.path() / "directories.cds.unreadable.1", "second");
    writeFile(dir.path() / "directories.cds", "third");

    DirectoryList list;
    list.ClientDataSet1BeforeOpen(dir.path());
    EXPECT_EQ(list.open().movedTo, dir.path() / "directories.cds.unreadable.2");
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable"), "first");
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable.1"), "second");
    EXPECT_EQ(readFile(dir.path() / "directories.cds.unreadable.2"), "third");
}

TEST(DirectoryStore, FailedSaveIsReportedAndRetriedByTheNextSave)
{
    TempDir dir;
    const fs::path folder = dir.path() / "not-yet";
    DirectoryList list;
    list.ClientDataSet1BeforeOpen(folder);
    list.open();
    std::vector<std::string> errors;
    list.setOnStoreError([&](const std::string& e) { errors.push_back(e); });
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });

    addRow(list, {"/a/", "*"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find((folder / "directories.cds").string()), std::string::npos) << errors[0];
    EXPECT_EQ(afterPosts, 1);
    EXPECT_TRUE(list.changed());
    EXPECT_EQ(list.rowCount(), 1);
    EXPECT_NE(list.close(), "");
    EXPECT_TRUE(list.isOpen());

    fs::create_directory(folder);
    EXPECT_EQ(list.close(), "");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(loadRows(folder), (Rows{{"/a/", "*"}}));
}

// A writer killed at any moment leaves a store that loads, holding every row
// whose save had finished and at most the one being saved.
TEST(DirectoryStore, SaveKilledMidwayLeavesOldOrNewList)
{
    TempDir dir;
    std::size_t rowsSaved = 0;
    for (int round = 0; round < 12; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            DirectoryList list;
            list.ClientDataSet1BeforeOpen(dir.path());
            list.open();
            for (;;) {
                addRow(list, {"/row/" + std::to_string(list.rowCount()) + "/", "*"});
                const char saved = 1;
                if (::write(pipeFds[1], &saved, 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(pipeFds[1]);
        const int savesBeforeKill = 1 + round % 4;
        char byte;
        for (int i = 0; i < savesBeforeKill; ++i)
            ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        SCOPED_TRACE("round " + std::to_string(round));
        DirectoryList::OpenReport report;
        const Rows rows = loadRows(dir.path(), &report);
        ASSERT_EQ(report.error, "");
        ASSERT_GE(rows.size(), rowsSaved + savesBeforeKill);
        rowsSaved = rows.size();
        for (int i = 0; i < static_cast<int>(rows.size()); ++i)
            ASSERT_EQ(rows[i].Directory, "/row/" + std::to_string(i) + "/");
    }
}

} // namespace

TEST(DirectoryStore, ReloadTakesAnOutsideSaveOnlyWhileNothingIsPending)
{
    TempDir dir;
    const fs::path store = dir.path() / "directories.cds";
    ASSERT_EQ(directory_store::save(store, {{"/a/", "*"}, {"/b/", "*"}, {"/c/", "*"}}), "");
    DirectoryList list;
    list.ClientDataSet1BeforeOpen(dir.path());
    ASSERT_TRUE(list.open().loaded);
    list.moveTo(2);

    auto reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Same);

    // Another program removed a row: the current row moves back onto the last one.
    ASSERT_EQ(directory_store::save(store, {{"/a/", "*"}, {"/c/", "*.mkv"}}), "");
    reloaded = list.reload();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(*reloaded, DirectoryList::Reload::Replaced);
    EXPECT_EQ(rowsOf(list), (Rows{{"/a/", "*"}, {"/c/", "*.mkv"}}));
    EXPECT_EQ(list.currentIndex(), 1);
    EXPECT_FALSE(list.changed());

    // A row being edited is the operator's: kept, and saved over the file when posted.
    list.setField(DirectoryField::filemask, "*.avi");
    ASSERT_EQ(directory_store::save(store, {{"/z/", "*"}}), "");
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
    ASSERT_EQ(directory_store::save(store, {{"/a/", "*"}}), "");
    DirectoryList list;
    list.ClientDataSet1BeforeOpen(dir.path());
    ASSERT_TRUE(list.open().loaded);

    writeFile(store, "half written by someone else");
    auto reloaded = list.reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_NE(reloaded.error().find("the list is kept"), std::string::npos) << reloaded.error();
    EXPECT_EQ(readFile(store), "half written by someone else");
    EXPECT_FALSE(fs::exists(dir.path() / "directories.cds.unreadable"));

    fs::remove(store);
    reloaded = list.reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_NE(reloaded.error().find("gone"), std::string::npos) << reloaded.error();
    EXPECT_EQ(rowsOf(list), (Rows{{"/a/", "*"}}));
}
