// `reelhouse shares list|add|remove`.
#include "app/shares_command.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "app/folder_access.h"
#include "app/options.h"
#include "app/store_command.h"
#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"

namespace fs = std::filesystem;
using store_command::complain;

namespace shares_command {
namespace {

// `number` counts from 1, and `prefix` brings its own trailing space: "added " with 3 gives "added
// 3", while list() passes an empty prefix for a bare "3".
void printRow(store_command::Output& out, const std::string& prefix, std::size_t number, const DirectoryRow& row) {
    out.record({prefix + std::to_string(number), row.directory, row.fileMask});
}

// The row's folder: the row's text up to its last '/', as the scan searches it.
std::string searchedFolder(const DirectoryRow& row) {
    // "/home/ann/Videos/" stays whole, but "/home/ann/Videos" gives "/home/ann/", since the part
    // after the last slash is not taken as a folder. Text without a slash is used as it is.
    const std::size_t slash = row.directory.rfind('/');
    return slash == std::string::npos ? row.directory : row.directory.substr(0, slash + 1);
}

// What stands between a server on this store and the row's files, if anything.
std::optional<std::string> rowProblem(const fs::path& storePath, const DirectoryRow& row) {
    const std::string folder = searchedFolder(row);
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // gets the same note as one that is missing.
    if (!fs::is_directory(folder, error)) return folder + " is not a folder here now; the row shares nothing until it is";
    // Access is judged for the store's owner, not for the user running the command, who may have
    // other rights. When no owner can be determined, no note is given.
    const std::optional<folder_access::Reader> owner = folder_access::storeOwner(storePath);
    if (!owner) return std::nullopt;
    if (const auto problem = folder_access::problem(folder, *owner))
        return *problem + ": a server on this list, running as " + owner->name + ", shares nothing from it";
    return std::nullopt;
}

// The limit is in bytes, so an accented letter in UTF-8 counts as two or more. A value of exactly
// kFieldWidth bytes is accepted.
std::optional<std::string> tooLong(const std::string& value, const char* what) {
    if (value.size() <= DirectoryList::kFieldWidth) return std::nullopt;
    return std::string("shares add: ") + what + " is " + std::to_string(value.size()) + " bytes, over the list's " +
           std::to_string(DirectoryList::kFieldWidth) + "; nothing changed";
}

} // namespace

int list(const fs::path& storePath, store_command::Output& out, std::FILE* err) {
    const auto contents = store_command::read(storePath, err);
    if (!contents) return 1;
    const std::vector<DirectoryRow>& rows = contents->rows;
    // The remark goes to `err`, so the output simply has no records, and an empty list still exits
    // with 0.
    if (rows.empty()) complain(err, "no shares");
    for (std::size_t i = 0; i < rows.size(); ++i) printRow(out, "", i + 1, rows[i]);
    // A second pass keeps the notes after all the rows; they do not change the exit status.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (const auto problem = rowProblem(storePath, rows[i]))
            complain(err, "note: row " + std::to_string(i + 1) + ": " + *problem);
    }
    return 0;
}

int add(const fs::path& storePath, const std::string& folder, const std::string& mask, store_command::Output& out,
        std::FILE* err) {
    std::error_code error;
    // A relative folder is resolved against this command's current directory before it is stored.
    // Normalising works on the text alone: from /home/ann, "Videos/../Music" becomes
    // "/home/ann/Music", and symbolic links are not followed.
    std::string directory = fs::absolute(fs::path(folder), error).lexically_normal().string();
    if (error) {
        complain(err, "make " + folder + " absolute: " + error.message());
        return 1;
    }
    // Without the final slash, searchedFolder() would cut "/home/ann/Music" back to "/home/ann/".
    // It also makes a folder typed with and without the slash the same text for the duplicate
    // search below.
    if (!directory.ends_with('/')) directory += '/';
    // Measured after the path is made absolute and given its slash, as that is the text to be
    // stored. If both are too long, only the folder is reported.
    for (const auto& refusal : {tooLong(directory, "FOLDER"), tooLong(mask, "MASK")}) {
        if (refusal) {
            complain(err, *refusal);
            return options::kUsageExitStatus;
        }
    }
    const DirectoryRow added{std::move(directory), mask};

    std::size_t number = 0;
    bool already = false;
    const bool done = store_command::update(
        storePath,
        [&](directory_store::Contents& contents) {
            std::vector<DirectoryRow>& rows = contents.rows;
            const auto same = std::find(rows.begin(), rows.end(), added);
            already = same != rows.end();
            if (!already) rows.push_back(added);
            // push_back() may move the rows and invalidate `same`, so `same` is used only when
            // nothing was added; a new row is found from the end instead. Adding to three rows
            // gives 4, and a match on the second gives 2.
            number = static_cast<std::size_t>(std::distance(rows.begin(), already ? same : rows.end() - 1)) + 1;
            return Done();
        },
        err);
    if (!done) return 1;
    printRow(out, already ? "already " : "added ", number, added);
    if (const auto problem = rowProblem(storePath, added)) complain(err, "note: " + *problem);
    return 0;
}

int remove(const fs::path& storePath, int index, store_command::Output& out, std::FILE* err) {
    DirectoryRow removed;
    const bool done = store_command::update(
        storePath,
        [&](directory_store::Contents& contents) -> Expected<void> {
            std::vector<DirectoryRow>& rows = contents.rows;
            // Zero needs the first test, because 0 is never greater than the size. The index is
            // checked against the rows being updated, not against an earlier listing.
            if (index < 1 || static_cast<std::size_t>(index) > rows.size())
                return Failure{"shares remove: no row " + std::to_string(index) + "; the list has " +
                               std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows")};
            // Copied before the erase, for the record printed after the update succeeds. That
            // record carries the old number; later rows move up, so after removing row 2 of 3 the
            // former row 3 is row 2.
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
