// `reelhouse shares list|add|remove`.
#include "app/shares_command.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"

namespace fs = std::filesystem;

namespace shares_command {
namespace {

void printRow(std::FILE* out, const char* prefix, std::size_t number, const DirectoryRow& row) {
    std::fprintf(out, "%s%zu\t", prefix, number);
    std::fwrite(row.directory.data(), 1, row.directory.size(), out);
    std::fputc('\t', out);
    std::fwrite(row.fileMask.data(), 1, row.fileMask.size(), out);
    std::fputc('\n', out);
}

void complain(std::FILE* err, const std::string& message) {
    std::fprintf(err, "reelhouse: %s\n", message.c_str());
}

std::string errnoText() {
    return std::error_code(errno, std::generic_category()).message();
}

// An exclusive lock on the store's folder while one command reads, changes and
// saves the list, so that two commands at once both land in the file instead
// of the later one's save undoing the earlier one's. Waits at most kLockWait.
class FolderLock {
public:
    static constexpr std::chrono::seconds kLockWait{3};

    explicit FolderLock(const fs::path& storePath) {
        fs::path folder = storePath.parent_path();
        if (folder.empty()) folder = ".";
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            failure_ = "lock " + folder.string() + ": " + errnoText();
            return;
        }
        const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                failure_ = "lock " + folder.string() + ": " + errnoText();
                return;
            }
            if (std::chrono::steady_clock::now() >= giveUp) {
                failure_ = "another `reelhouse shares` has been changing " + storePath.string() + " for " +
                           std::to_string(kLockWait.count()) + " s; nothing changed";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Empty once the lock is held.
    const std::string& failure() const { return failure_; }

private:
    int fd_ = -1;
    std::string failure_;
};

// The rows of the store file; none when it does not exist; nullopt (with the
// reason told on `err`) when it exists but cannot be read.
std::optional<std::vector<DirectoryRow>> readRows(const fs::path& storePath, std::FILE* err) {
    std::error_code error;
    const fs::file_status status = fs::status(storePath, error);
    if (status.type() == fs::file_type::not_found) return std::vector<DirectoryRow>{};
    Expected<std::vector<DirectoryRow>> loaded = directory_store::load(storePath, DirectoryList::kFieldWidth);
    if (!loaded) {
        complain(err, loaded.error() + "; the file was left as it is, nothing changed");
        return std::nullopt;
    }
    return std::move(loaded).value();
}

// Who should own the store file: the owner of the file it replaces, else of its folder.
std::optional<struct stat> ownerOf(const fs::path& storePath) {
    struct stat info {};
    if (::stat(storePath.c_str(), &info) == 0 || ::stat(storePath.parent_path().c_str(), &info) == 0) return info;
    return std::nullopt;
}

bool writeRows(const fs::path& storePath, const std::vector<DirectoryRow>& rows, std::FILE* err) {
    const std::optional<struct stat> owner = ownerOf(storePath);
    if (const Expected<void> saved = directory_store::save(storePath, rows); !saved) {
        complain(err, saved.error());
        return false;
    }
    if (owner && ::geteuid() == 0 && (owner->st_uid != 0 || owner->st_gid != 0)) {
        if (::chown(storePath.c_str(), owner->st_uid, owner->st_gid) != 0)
            complain(err, "give " + storePath.string() + " back to its owner: " + errnoText());
    }
    return true;
}

std::string cut(std::string value, const char* what, std::FILE* err) {
    if (value.size() > DirectoryList::kFieldWidth) {
        complain(err, std::string(what) + " cut to " + std::to_string(DirectoryList::kFieldWidth) + " bytes, from " +
                          std::to_string(value.size()));
        value.resize(DirectoryList::kFieldWidth);
    }
    return value;
}

} // namespace

int list(const fs::path& storePath, std::FILE* out, std::FILE* err) {
    const auto rows = readRows(storePath, err);
    if (!rows) return 1;
    for (std::size_t i = 0; i < rows->size(); ++i) printRow(out, "", i + 1, (*rows)[i]);
    return 0;
}

int add(const fs::path& storePath, const std::string& folder, const std::string& mask, std::FILE* out,
        std::FILE* err) {
    const FolderLock lock(storePath);
    if (!lock.failure().empty()) {
        complain(err, lock.failure());
        return 1;
    }
    auto rows = readRows(storePath, err);
    if (!rows) return 1;

    std::error_code error;
    std::string directory = fs::absolute(fs::path(folder), error).lexically_normal().string();
    if (error) {
        complain(err, "make " + folder + " absolute: " + error.message());
        return 1;
    }
    if (!directory.ends_with('/')) directory += '/';
    if (!fs::is_directory(directory, error))
        complain(err, "note: " + directory + " is not a folder here now; the row shares nothing until it is");

    rows->push_back(DirectoryRow{cut(std::move(directory), "FOLDER", err), cut(mask, "MASK", err)});
    if (!writeRows(storePath, *rows, err)) return 1;
    printRow(out, "added ", rows->size(), rows->back());
    return 0;
}

int remove(const fs::path& storePath, int index, std::FILE* out, std::FILE* err) {
    const FolderLock lock(storePath);
    if (!lock.failure().empty()) {
        complain(err, lock.failure());
        return 1;
    }
    auto rows = readRows(storePath, err);
    if (!rows) return 1;
    if (index < 1 || static_cast<std::size_t>(index) > rows->size()) {
        complain(err, "shares remove: no row " + std::to_string(index) + "; the list has " +
                          std::to_string(rows->size()) + (rows->size() == 1 ? " row" : " rows"));
        return 1;
    }
    const DirectoryRow removed = (*rows)[static_cast<std::size_t>(index - 1)];
    rows->erase(rows->begin() + (index - 1));
    if (!writeRows(storePath, *rows, err)) return 1;
    printRow(out, "removed ", static_cast<std::size_t>(index), removed);
    return 0;
}

} // namespace shares_command
