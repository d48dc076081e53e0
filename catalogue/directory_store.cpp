// Reading and writing the directory list's store file, an SQLite 3 database.
#include "catalogue/directory_store.h"

#include "catalogue/directory_list.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "catalogue/store_files.h"

#ifdef _WIN32
// The Windows build's stat has no links to tell apart.
#define lstat stat
#define S_ISLNK(mode) false
#endif

namespace fs = std::filesystem;

namespace directory_store {
namespace {

// Written to SQLite's user_version, which is 0 in a database that never set it. load() accepts
// both values.
constexpr int kFormatVersion = 1;

// NULL reads as an empty string. The cut holds rows written by another program to the same width
// as posted rows.
std::string columnBytes(const SQLite::Column& column, std::size_t fieldWidth)
{
    if (column.isNull())
        return {};
    std::string value = column.getString();
    if (value.size() > fieldWidth)
        value.resize(fieldWidth);
    return value;
}

std::string errnoText(int err)
{
    return std::strerror(err);
}

// Paths are bytes; the file operations behind them are per platform.
void removeQuietly(const fs::path& path)
{
    store_files::removeQuietly(path.string());
}

// Expects a path with no database yet: CREATE TABLE fails if the table exists. Rows, settings and
// version go into one transaction, which rolls back if an exception leaves before the commit.
void writeDatabase(const fs::path& path, const std::vector<DirectoryRow>& rows,
                   const std::map<std::string, std::string>& settings)
{
    SQLite::Database db(store_files::sqliteName(path.string()), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    SQLite::Transaction transaction(db);
    db.exec("CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT)");
    SQLite::Statement insert(db, "INSERT INTO DirectoryList(Directory, filemask) VALUES(?, ?)");
    for (const DirectoryRow& row : rows) {
        // Bound as text with an explicit length: SQLite stores the bytes as
        // given, whether or not they are valid UTF-8.
        insert.bind(1, row.directory);
        insert.bind(2, row.fileMask);
        insert.exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
    }
    db.exec("CREATE TABLE Settings(name TEXT PRIMARY KEY, value TEXT)");
    SQLite::Statement setting(db, "INSERT INTO Settings(name, value) VALUES(?, ?)");
    for (const auto& [name, value] : settings) {
        setting.bind(1, name);
        setting.bind(2, value);
        setting.exec();
        setting.reset();
    }
    db.exec("PRAGMA user_version = " + std::to_string(kFormatVersion));
    transaction.commit();
}

using store_files::SaveLock;

// Waits at most kLockWait for the lock. Where there is nothing to lock, the
// save goes on without (see SaveLock::Attempt).
Expected<SaveLock> lockForSave(const fs::path& path)
{
    SaveLock lock;
    const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
    // The lock is tried at least once before the time is checked, then about every 10 ms. Only
    // Busy repeats the loop; any other outcome lets the save proceed.
    while (lock.tryLock(path.string()) == SaveLock::Attempt::Busy) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return Failure{"save " + path.string() + ": busy, another program has been saving it for "
                           + std::to_string(kLockWait.count()) + " s"};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lock;
}

// A store that is a link is saved where the link points, so the link stays.
Expected<fs::path> whereToSave(const fs::path& linkOrFile)
{
    std::error_code ec;
    // A store that does not exist yet is no link either, so a first save gets the path back
    // unchanged.
    if (!fs::is_symlink(fs::symlink_status(linkOrFile, ec)))
        return linkOrFile;
    // Renaming a new file onto a link would replace the link, hence the resolved path. canonical()
    // follows a chain of links to its end and fails if the target is missing.
    fs::path target = fs::canonical(linkOrFile, ec);
    if (ec)
        return Failure{"save " + linkOrFile.string() + ": the file the link points to: " + ec.message()};
    return target;
}

// The file a save writes (see whereToSave), with its save lock held.
struct LockedStore {
    fs::path path;
    SaveLock lock;
};

Expected<LockedStore> lockStore(const fs::path& linkOrFile)
{
    // The link is resolved before locking, so a program that comes through the link and one that
    // names the file directly ask for the lock on the same path.
    Expected<fs::path> path = whereToSave(linkOrFile);
    if (!path)
        return path.failure();
    Expected<SaveLock> lock = lockForSave(*path);
    if (!lock)
        return lock.failure();
    return LockedStore{std::move(*path), std::move(lock).value()};
}

Expected<void> saveLocked(const fs::path& path, const std::vector<DirectoryRow>& rows,
                          const std::map<std::string, std::string>& settings);

} // namespace

Expected<Contents, LoadFailure> load(const fs::path& path, std::size_t fieldWidth,
                                     std::chrono::milliseconds busyTimeout)
{
    using Kind = LoadFailure::Kind;
    // The kind decides the file's fate in DirectoryList::open(): Invalid has it moved aside, while
    // Unavailable leaves it where it is.
    const auto failed = [&](Kind kind, const std::string& why) {
        return LoadFailure{{"read " + path.string() + ": " + why}, kind};
    };

    struct stat own {};
    // lstat describes the entry itself and stat what it leads to. Both are needed to tell a
    // missing entry from a link to nothing.
    if (::lstat(path.string().c_str(), &own) != 0)
        return failed(Kind::Unavailable, errnoText(errno));
    struct stat target {};
    if (::stat(path.string().c_str(), &target) != 0) {
        // Kept at once, as later calls may overwrite errno.
        const int err = errno;
        if (S_ISLNK(own.st_mode) && err == ENOENT) {
            std::error_code ec;
            return failed(Kind::Unavailable,
                          "it is a link to " + fs::read_symlink(path, ec).string() + ", which does not exist");
        }
        return failed(Kind::Unavailable, errnoText(err));
    }
    if (!S_ISREG(target.st_mode))
        return failed(Kind::Unavailable, "not a regular file");

    Contents contents;
    std::vector<DirectoryRow>& rows = contents.rows;
    try {
        SQLite::Database db(store_files::sqliteName(path.string()), SQLite::OPEN_READONLY, static_cast<int>(busyTimeout.count()));
        const int version = db.execAndGet("PRAGMA user_version").getInt();
        if (version != 0 && version != kFormatVersion)
            return failed(Kind::Invalid, "unsupported format version " + std::to_string(version));
        // writeDatabase() inserts the rows in list order, so ordering by rowid brings back the
        // operator's order.
        SQLite::Statement query(db, "SELECT Directory, filemask FROM DirectoryList ORDER BY rowid");
        while (query.executeStep()) {
            rows.push_back(DirectoryRow{columnBytes(query.getColumn(0), fieldWidth),
                                        columnBytes(query.getColumn(1), fieldWidth)});
        }
        // A database without this table is still a valid store; its settings stay empty.
        if (db.tableExists("Settings")) {
            SQLite::Statement settings(db, "SELECT name, value FROM Settings ORDER BY rowid");
            while (settings.executeStep()) {
                if (settings.getColumn(0).isNull())
                    continue; // no name to keep it under
                // emplace keeps the first value if a name occurs twice, which a table made without
                // the primary key could hold.
                contents.settings.emplace(settings.getColumn(0).getString(),
                                          settings.getColumn(1).getString());
            }
        }
    } catch (const SQLite::Exception& e) {
        // Only what proves the file is no store of ours makes it Invalid;
        // anything else may pass (busy, locked, I/O, permission, memory).
        switch (e.getErrorCode() & 0xFF) { // the primary code
        // Extended codes carry the primary code in their low byte: SQLITE_IOERR_READ is 266, and
        // 266 & 0xFF is 10, SQLITE_IOERR, which falls to the default.
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_ERROR: // no such table or column
        case SQLITE_SCHEMA:
        case SQLITE_FORMAT:
        case SQLITE_MISMATCH:
            return failed(Kind::Invalid, e.what());
        default:
            return failed(Kind::Unavailable, e.what());
        }
    } catch (const std::exception& e) {
        return failed(Kind::Unavailable, e.what());
    }
    return contents;
}

Expected<void> save(const fs::path& linkOrFile, const std::vector<DirectoryRow>& rows,
                    const std::map<std::string, std::string>& settings)
{
    // Holds the save lock until the function returns, so it must stay a named variable that
    // outlives the write.
    const Expected<LockedStore> store = lockStore(linkOrFile);
    if (!store)
        return store.failure();
    return saveLocked(store->path, rows, settings);
}

Expected<void> update(const fs::path& linkOrFile, std::size_t fieldWidth,
                      const std::function<Expected<void>(Contents&)>& change)
{
    // The lock is taken before reading and held through the write, so another program that takes
    // it cannot save in between and have its change overwritten.
    const Expected<LockedStore> store = lockStore(linkOrFile);
    if (!store)
        return store.failure();
    const fs::path& path = store->path;
    Contents contents;
    std::error_code ec;
    // With no file yet, the change starts from empty contents. A file that is there but fails to
    // load ends the update, and is neither moved nor replaced.
    if (fs::exists(fs::symlink_status(path, ec))) {
        Expected<Contents, LoadFailure> loaded = load(path, fieldWidth);
        if (!loaded)
            return Failure{loaded.error()};
        contents = std::move(loaded).value();
    }
    // change() edits contents in place, so this copy is what shows whether anything differs. If
    // nothing does, the file is not rewritten.
    const Contents before = contents;
    if (const Expected<void> changed = change(contents); !changed)
        return changed;
    if (contents.rows == before.rows && contents.settings == before.settings)
        return Done();
    return saveLocked(path, contents.rows, contents.settings);
}

namespace {

Expected<void> saveLocked(const fs::path& path, const std::vector<DirectoryRow>& rows,
                          const std::map<std::string, std::string>& settings)
{
    // The new database is built beside the store, so the rename stays within one folder. For
    // directories.cds the names are directories.cds.saving and, for SQLite's rollback journal,
    // directories.cds.saving-journal.
    fs::path temp = path;
    temp += ".saving";
    fs::path tempJournal = temp;
    tempJournal += "-journal";
    // Left over by a save that was killed half-way; the store itself is intact.
    removeQuietly(temp);
    // SQLite could otherwise take an old journal for that of the new database and try to roll it
    // back.
    removeQuietly(tempJournal);

    try {
        writeDatabase(temp, rows, settings);
    } catch (const std::exception& e) {
        // The database object was destroyed as the exception left writeDatabase(), so the file is
        // closed by now.
        removeQuietly(temp);
        removeQuietly(tempJournal);
        return Failure{"save " + path.string() + ": " + e.what()};
    }

    // Synced before the rename; otherwise a power loss could leave the store's name on a file
    // whose data never reached the disk.
    if (const Expected<void> synced = store_files::syncFile(temp.string()); !synced) {
        removeQuietly(temp);
        return Failure{"save " + path.string() + ": " + synced.error()};
    }
    if (const Expected<void> renamed = store_files::replace(temp.string(), path.string()); !renamed) {
        removeQuietly(temp);
        return Failure{"save " + path.string() + ": rename: " + renamed.error()};
    }
    // The rename is an entry in the folder, which needs its own sync to last. A bare file name has
    // an empty parent path, so the current folder is used.
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    // The store is already replaced at this point, so there is no temporary file to remove.
    // DirectoryList still gets a failure and keeps its list marked as changed.
    if (const Expected<void> synced = store_files::syncFolder(folder.string()); !synced)
        return Failure{"save " + path.string() + ": " + synced.error()};
    return Done();
}

} // namespace

Expected<fs::path> moveAside(const fs::path& path)
{
    // Tries directories.cds.unreadable, then .unreadable.1 up to .unreadable.9999, so files set
    // aside earlier are kept. Only a taken name leads to the next try; an error ends the loop at
    // once.
    for (int n = 0; n < 10000; ++n) {
        fs::path target = path;
        target += ".unreadable";
        if (n > 0)
            target += "." + std::to_string(n);
        const Expected<bool> moved = store_files::renameUnlessTaken(path.string(), target.string());
        if (!moved)
            return Failure{"move " + path.string() + " aside to " + target.string() + ": " + moved.error()};
        if (*moved)
            return target;
    }
    return Failure{"move " + path.string() + " aside: every .unreadable name is taken"};
}

} // namespace directory_store
