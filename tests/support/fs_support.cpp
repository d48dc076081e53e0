// Test helpers for files.
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
    // A random name, made or tried again: create_directory fails on a taken one.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("reelhouse-test." + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, ec); // private, as mkdtemp makes it
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made in " + fs::temp_directory_path().string());
}

fs::path TempDir::at(const std::string& relative) const {
    return path_ / fs::path(relative).make_preferred();
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("write " + path.string());
}

void writeFileOfSize(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    writeFile(path, bytes);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void runSql(const fs::path& file, const std::string& sql, const std::vector<std::string>& values) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK) << file;
    if (values.empty()) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    } else {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (std::size_t i = 0; statement && i < values.size(); ++i)
            sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        if (statement) {
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

void writeStoreFile(const fs::path& folder, const std::vector<DirectoryRow>& rows) {
    const fs::path file = folder / DirectoryList::kStoreName;
    runSql(file, "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT); PRAGMA user_version = 1;");
    for (const DirectoryRow& row : rows)
        runSql(file, "INSERT INTO DirectoryList(Directory, filemask) VALUES(?, ?)", {row.directory, row.fileMask});
}

std::vector<DirectoryRow> rowsOf(const DirectoryList& list) {
    std::vector<DirectoryRow> rows;
    for (int i = 0; i < list.rowCount(); ++i) rows.push_back(list.row(i));
    return rows;
}

void PrintTo(const DirectoryRow& row, std::ostream* os) {
    *os << "{" << testing::PrintToString(row.directory) << ", " << testing::PrintToString(row.fileMask) << "}";
}

void PrintTo(const ShareEntry& entry, std::ostream* os) {
    *os << "{" << testing::PrintToString(entry.directory) << ", " << testing::PrintToString(entry.fileName) << ", "
        << entry.size << "}";
}
