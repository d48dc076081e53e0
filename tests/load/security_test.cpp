// Damaged store files and a writer killed mid-save: put aside or kept whole, nothing lost.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/directory_list.h"
#include "tests/load/load_support.h"

extern char** environ;

using namespace load;
namespace fs = std::filesystem;

namespace {

void runSql(const fs::path& file, const std::string& sql, const std::string& first = {},
            const std::string& second = {})
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (sqlite3_bind_parameter_count(statement) == 2) {
        sqlite3_bind_text(statement, 1, first.data(), static_cast<int>(first.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, second.data(), static_cast<int>(second.size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

struct TempFolder {
    TempFolder()
    {
        char name[] = "/tmp/reelhouse-store-XXXXXX";
        if (!::mkdtemp(name))
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

TEST(StoreFile, TenThousandByteValuesLoadCutTo250Bytes)
{
    TempFolder folder;
    const fs::path store = folder.path / DirectoryList::kStoreName;
    runSql(store, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT)");
    runSql(store, "PRAGMA user_version = 1");
    // Bytes of an 8-bit code page, so a cut in the middle of what would be a
    // UTF-8 sequence shows as well.
    std::string directory, mask;
    for (int i = 0; i < 10000; ++i) {
        directory += static_cast<char>(0x80 + i % 0x7f);
        mask += static_cast<char>('a' + i % 26);
    }
    runSql(store, "INSERT INTO DirectoryList VALUES(?, ?)", directory, mask);
    runSql(store, "INSERT INTO DirectoryList VALUES(?, ?)", "/short/", mask);

    DirectoryList list;
    list.ClientDataSet1BeforeOpen(folder.path);
    const DirectoryList::OpenReport report = list.open();
    ASSERT_TRUE(report.loaded) << report.error;
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.row(0), (DirectoryRow{directory.substr(0, 250), mask.substr(0, 250)}));
    EXPECT_EQ(list.row(1), (DirectoryRow{"/short/", mask.substr(0, 250)}));
}

// The helper saves the same list over and over, with a generation number in the
// first row's mask, and prints the number of every save that finished.
TEST(StoreFile, KillDuringSaveLeavesTheOldOrTheNewList)
{
    TempFolder folder;
    std::mt19937 random(7);
    long lastFinished = -1;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string folderText = folder.path.string();
        char* argv[] = {const_cast<char*>(STORE_SAVER), const_cast<char*>(folderText.c_str()), nullptr};
        pid_t saver = 0;
        ASSERT_EQ(::posix_spawn(&saver, STORE_SAVER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        // Let a few saves finish, then kill at an arbitrary moment of a later one.
        FILE* lines = ::fdopen(out[0], "r");
        long finished = -1;
        const int savesFirst = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < savesFirst; ++i)
            ASSERT_EQ(std::fscanf(lines, "%ld", &finished), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ASSERT_EQ(::kill(saver, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        while (std::fscanf(lines, "%ld", &finished) == 1) {
        }
        std::fclose(lines);

        DirectoryList list;
        list.ClientDataSet1BeforeOpen(folder.path);
        const DirectoryList::OpenReport report = list.open();
        ASSERT_TRUE(report.loaded) << report.error;
        ASSERT_EQ(report.movedTo, fs::path());
        ASSERT_EQ(list.rowCount(), 3);
        const long generation = std::stol(list.row(0).filemask);
        EXPECT_TRUE(generation == finished || generation == finished + 1)
            << "generation " << generation << " after save " << finished << " finished";
        EXPECT_GE(generation, lastFinished);
        EXPECT_EQ(list.row(1), (DirectoryRow{"/srv/films/", "*.avi"}));
        EXPECT_EQ(list.row(2), (DirectoryRow{"/srv/music/", "*"}));
        lastFinished = finished;
    }
}

} // namespace
