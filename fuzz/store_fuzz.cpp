// Fuzzes the store loader: arbitrary bytes as a whole store file, or arbitrary
// rows and value types in a well-formed one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <sqlite3.h>

#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"

namespace fs = std::filesystem;

namespace {

// Builds a store file from the input, loads it with directory_store::load and checks what comes
// back. The first byte chooses how: even writes the remaining bytes as the raw file, odd lets
// writeRows fill a real SQLite table from them. A failed load must give a reason, and a successful
// one must hold no value wider than the field. The file is removed before and after each run, so
// runs do not see each other's rows.
[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "store_fuzz: %s\n", why.c_str());
    std::abort();
}

// The process id keeps fuzzers running side by side off each other's file.
const fs::path& storePath()
{
    static const fs::path path = fs::temp_directory_path()
        / ("reelhouse-store-fuzz-" + std::to_string(::getpid()) + ".cds");
    return path;
}

// Input after the mode byte: rows of (type, length, bytes) pairs for the two
// columns, bound with the type each asks for.
void writeRows(sqlite3* db, const std::uint8_t* data, std::size_t size)
{
    // The columns have no declared type, so SQLite stores each value with the type it was bound
    // with. One transaction without journal or syncing keeps a run cheap.
    sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                     "CREATE TABLE DirectoryList(Directory, filemask); PRAGMA user_version = 1;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO DirectoryList VALUES(?, ?)", -1, &insert, nullptr);
    std::size_t at = 0;
    while (at < size) {
        for (int column = 1; column <= 2; ++column) {
            // Bytes 0, 2 and then eight more give a text of 8 bytes. Once the input is used up,
            // type and length fall to 0, so a half-finished row ends with an empty text.
            const std::uint8_t type = at < size ? data[at++] : 0;
            // Lengths up to 1,020 bytes, so values over the field width come often.
            const std::size_t wanted = at < size ? data[at++] * 4u : 0;
            const std::size_t length = std::min(wanted, size - at);
            const auto* bytes = reinterpret_cast<const char*>(data + at);
            at += length;
            switch (type % 5) {
            case 0: sqlite3_bind_text(insert, column, bytes, static_cast<int>(length), SQLITE_TRANSIENT); break;
            case 1: sqlite3_bind_blob(insert, column, bytes, static_cast<int>(length), SQLITE_TRANSIENT); break;
            case 2: sqlite3_bind_null(insert, column); break;
            // Numbers are made from the length alone, though its bytes are still consumed: length
            // 4 gives 27,676 and length 0 gives -4,000.
            case 3: sqlite3_bind_int64(insert, column, static_cast<sqlite3_int64>(length) * 7919 - 4000); break;
            case 4: sqlite3_bind_double(insert, column, static_cast<double>(length) / 3.0); break;
            }
        }
        sqlite3_step(insert);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    // The statement has to be finalized before the caller's sqlite3_close, which refuses to close
    // while one is open.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const fs::path& path = storePath();
    std::error_code ignored;
    fs::remove(path, ignored);
    if (data[0] % 2 == 0) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the load.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1),
                                                    static_cast<std::streamsize>(size - 1));
    } else {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            die("cannot create " + path.string());
        writeRows(db, data + 1, size - 1);
        sqlite3_close(db);
    }

    const auto result = directory_store::load(path, DirectoryList::kFieldWidth);
    if (!result && result.error().empty())
        die("a failed load must say why");
    for (const DirectoryRow& row : result ? result->rows : std::vector<DirectoryRow>{})
        if (row.directory.size() > DirectoryList::kFieldWidth || row.fileMask.size() > DirectoryList::kFieldWidth)
            die("a loaded value is wider than the field");
    fs::remove(path, ignored);
    return 0;
}
