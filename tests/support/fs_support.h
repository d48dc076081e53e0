// Test helpers for files: temporary folders, whole-file reads and writes, links, store files and their rows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/directory_list.h"
#include "catalogue/path_text.h"
#include "catalogue/share_catalogue.h"

// The same test source runs on Linux and, under wine, on Windows; cases that
// cannot exist on one of them skip there, with the reason.
#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// The separator a `Directory` value ends in on this platform ("/" or "\").
inline const std::string kSep(1, path_text::kSeparator);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as a `Directory` value: its path with a trailing separator.
    std::string slashed() const { return path_.string() + kSep; }
    // `relative` ("a/b.avi", '/' between parts on every platform) below the
    // folder, as a path of this platform.
    std::filesystem::path at(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

// Throws std::runtime_error when the file cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// `size` bytes of the letters a..z over and over.
void writeFileOfSize(const std::filesystem::path& path, std::size_t size);
std::string readFile(const std::filesystem::path& path);

// Makes `link`, a symbolic link to `target` (as given: relative to the link's
// folder, or absolute). False where the system cannot make one: wine says it
// made it but makes nothing, and Windows wants a privilege or developer mode.
bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);
// Why a test that needs links skips where makeSymlink cannot make them.
inline constexpr const char* kNoSymlinks = "symbolic links cannot be made here (wine makes none)";

// True when permission bits keep this process out: not as root on Linux, and
// never on Windows, where they are no more than the read-only attribute.
bool permissionBitsApply();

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
