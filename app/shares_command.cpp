// `reelhouse shares list|add|remove`.
#include "app/shares_command.h"

#include <functional>
#include <optional>
#include <system_error>
#include <vector>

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

// The rows of the store file; none when it does not exist; nullopt (with the
// reason told on `err`) when it exists but cannot be read.
std::optional<std::vector<DirectoryRow>> readRows(const fs::path& storePath, std::FILE* err) {
    std::error_code error;
    const fs::file_status status = fs::status(storePath, error);
    if (status.type() == fs::file_type::not_found) return std::vector<DirectoryRow>{};
    Expected<directory_store::Contents, directory_store::LoadFailure> loaded = directory_store::load(storePath, DirectoryList::kFieldWidth);
    if (!loaded) {
        complain(err, loaded.error());
        return std::nullopt;
    }
    return std::move(loaded->rows);
}

// Who should own the store file: the owner of the file it replaces, else of its folder.
std::optional<struct stat> ownerOf(const fs::path& storePath) {
    struct stat info {};
    if (::stat(storePath.c_str(), &info) == 0 || ::stat(storePath.parent_path().c_str(), &info) == 0) return info;
    return std::nullopt;
}

// Changes the store file under its lock, then gives it back to its owner when
// root wrote another user's store (the system service's, say).
bool updateRows(const fs::path& storePath, const std::function<Expected<void>(std::vector<DirectoryRow>&)>& change,
                std::FILE* err) {
    const std::optional<struct stat> owner = ownerOf(storePath);
    // The settings ride along as they are.
    const auto changeRows = [&](directory_store::Contents& contents) { return change(contents.rows); };
    if (const Expected<void> updated = directory_store::update(storePath, DirectoryList::kFieldWidth, changeRows);
        !updated) {
        complain(err, updated.error() + "; nothing changed");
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
    std::error_code error;
    std::string directory = fs::absolute(fs::path(folder), error).lexically_normal().string();
    if (error) {
        complain(err, "make " + folder + " absolute: " + error.message());
        return 1;
    }
    if (!directory.ends_with('/')) directory += '/';
    if (!fs::is_directory(directory, error))
        complain(err, "note: " + directory + " is not a folder here now; the row shares nothing until it is");
    const DirectoryRow added{cut(std::move(directory), "FOLDER", err), cut(mask, "MASK", err)};

    std::size_t number = 0;
    const bool done = updateRows(
        storePath,
        [&](std::vector<DirectoryRow>& rows) {
            rows.push_back(added);
            number = rows.size();
            return Done();
        },
        err);
    if (!done) return 1;
    printRow(out, "added ", number, added);
    return 0;
}

int remove(const fs::path& storePath, int index, std::FILE* out, std::FILE* err) {
    DirectoryRow removed;
    const bool done = updateRows(
        storePath,
        [&](std::vector<DirectoryRow>& rows) -> Expected<void> {
            if (index < 1 || static_cast<std::size_t>(index) > rows.size())
                return Failure{"shares remove: no row " + std::to_string(index) + "; the list has " +
                               std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows")};
            removed = rows[static_cast<std::size_t>(index - 1)];
            rows.erase(rows.begin() + (index - 1));
            return Done();
        },
        err);
    if (!done) return 1;
    printRow(out, "removed ", static_cast<std::size_t>(index), removed);
    return 0;
}

} // namespace shares_command
