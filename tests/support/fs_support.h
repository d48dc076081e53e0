// Test helpers for files: temporary folders, whole-file reads and writes, store files and their rows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as a `Directory` value: its path with a trailing '/'.
    std::string slashed() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

// Throws std::runtime_error when the file cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// `size` bytes of the letters a..z over and over.
void writeFileOfSize(const std::filesystem::path& path, std::size_t size);
std::string readFile(const std::filesystem::path& path);

// Runs SQL on a database file with the C library, as the sqlite3 shell would:
// several statements when `values` is empty, else one statement whose
// parameters are bound, in order, to `values` as text of exactly those bytes.
// A failure is a test failure.
void runSql(const std::filesystem::path& file, const std::string& sql, const std::vector<std::string>& values = {});

// Writes `folder`/directories.cds holding `rows`, as anyone could by hand.
void writeStoreFile(const std::filesystem::path& folder, const std::vector<DirectoryRow>& rows);

// The stored rows of `list`, in order.
std::vector<DirectoryRow> rowsOf(const DirectoryList& list);

// Rows and entries print as text in failure messages, not as raw bytes.
void PrintTo(const DirectoryRow& row, std::ostream* os);
void PrintTo(const ShareEntry& entry, std::ostream* os);
