// Tests of the directory list's store file: a real SQLite file in a temporary folder.
#include "catalogue/directory_list.h"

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
    list.setField(DirectoryField::Directory, row.directory);
    list.setField(DirectoryField::FileMask, row.fileMask);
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
Rows loadRows(const fs::path& folder, std::string* failure = nullptr)
{
    DirectoryList list;
    list.setStoreFolder(folder);
    const Expected<void> opened = list.open();
    if (failure)
        *failure = opened ? std::string() : opened.error();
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
        list.setStoreFolder(dir.path());
        EXPECT_TRUE(list.open().ok()) << "no file yet is no failure";
        for (const DirectoryRow& row : written)
            addRow(list, row);
        EXPECT_TRUE(list.close().ok());
    }

    Rows expected = written;
    expected.back() = {std::string(250, 'd'), std::string(250, 'm')};
    std::string failure;
    EXPECT_EQ(loadRows(dir.path(), &failure), expected);
    EXPECT_EQ(failure, "");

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
        std::string failure;
        EXPECT_EQ(loadRows(dir.path(), &failure), c.rows);
        EXPECT_EQ(failure, "");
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
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });
    // Browsing, a cancelled edit and an edit posted with the same values.
    list.last();
    list.first();
    list.setField(DirectoryField::FileMask, "*.mkv");
    list.cancel();
    list.setField(DirectoryField::FileMask, "*");
    EXPECT_TRUE(list.post());
    EXPECT_FALSE(list.changed());
    EXPECT_TRUE(list.close().ok());

    EXPECT_EQ(afterPosts, 1);
    EXPECT_EQ(readFile(store), bytes);
    EXPECT_EQ(mtimeOf(store).tv_sec, old[1].tv_sec);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DirectoryStore, EveryPostAndDeleteIsSavedBeforeTheHookRuns)
{
    TempDir dir;
    DirectoryList list;
    list.setStoreFolder(dir.path());
    ASSERT_TRUE(list.open().ok());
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
        list.setStoreFolder(dir.path());
        const fs::path movedTo = dir.path() / "directories.cds.unreadable";
        const Expected<void> opened = list.open();
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().find(store.string() + ": "), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find(". The file was moved to " + movedTo.string()), std::string::npos)
            << opened.error();
        EXPECT_EQ(readFile(movedTo), bytes);
        EXPECT_EQ(list.rowCount(), 0);

        addRow(list, {"/new/", "*"});
        EXPECT_TRUE(list.close().ok());
        EXPECT_EQ(readFile(movedTo), bytes);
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
    EXPECT_EQ(afterPosts, 1);
    EXPECT_TRUE(list.changed());
    EXPECT_EQ(list.rowCount(), 1);
    EXPECT_FALSE(list.close().ok());
    EXPECT_TRUE(list.isOpen());

    fs::create_directory(folder);
    EXPECT_TRUE(list.close().ok());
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
            list.setStoreFolder(dir.path());
            if (!list.open())
                ::_exit(2);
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
        std::string failure;
        const Rows rows = loadRows(dir.path(), &failure);
        ASSERT_EQ(failure, "");
        ASSERT_GE(rows.size(), rowsSaved + savesBeforeKill);
        rowsSaved = rows.size();
        for (int i = 0; i < static_cast<int>(rows.size()); ++i)
            ASSERT_EQ(rows[i].directory, "/row/" + std::to_string(i) + "/");
    }
}

} // namespace
