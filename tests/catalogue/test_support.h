// Shared test helpers: a temporary folder, whole-file reads and writes, readable rows.
#pragma once

#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "reelhouse-cat.XXXXXX").string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp " + templ);
        path_ = templ;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as a `Directory` value: its path with a trailing '/'.
    std::string slashed() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("write " + path.string());
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rows and entries print as text in failure messages, not as raw bytes.
inline void PrintTo(const DirectoryRow& row, std::ostream* os)
{
    *os << "{" << testing::PrintToString(row.directory) << ", " << testing::PrintToString(row.fileMask) << "}";
}

inline void PrintTo(const ShareEntry& entry, std::ostream* os)
{
    *os << "{" << testing::PrintToString(entry.directory) << ", " << testing::PrintToString(entry.fileName)
        << ", " << entry.size << "}";
}
