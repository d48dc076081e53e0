// Why a directory row shares what it shares, and why a path is or is not in the catalogue.
#include "catalogue/share_explainer.h"

#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>

#include "catalogue/file_identity.h"
#include "catalogue/path_text.h"
#ifdef _WIN32
#include "catalogue/windows_text.h"
#endif

namespace fs = std::filesystem;

namespace {

// Puts into words what a directory row shares and why one path is or is not listed. SearchPlaceOf
// is the common ground: it splits a row into the folder searched and the name pattern. ExplainRow
// opens that folder, runs the scan itself and counts what it finds. ExplainPath instead sorts the
// rows into groups by how each one treats the path, then words its verdict from the strongest
// group. ShareRoots supplies the resolved folders against which LinkLeavesShares judges a link.
// Nothing is kept between calls, and the answers come from the disk as it is at that moment.
const std::string kSeparator(1, path_text::kSeparator);

// A path of bytes as the file system library takes it: on Windows the bytes
// are ANSI code page text (the library's own conversion would throw on some).
fs::path pathOf(const std::string& bytes)
{
#ifdef _WIN32
    // Text that cannot be converted becomes an empty path rather than an exception.
    return fs::path(widenAnsi(bytes).value_or(std::wstring()));
#else
    return fs::path(bytes);
#endif
}

// The bytes of a path, as the catalogue writes them.
std::string bytesOf(const fs::path& path)
{
#ifdef _WIN32
    return narrowToAnsi(path.wstring()).value_or(std::string());
#else
    return path.string();
#endif
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens the folder as the scan does; the errno of a failure, or 0.
int folderError(const std::string& folder)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    // errno is read only when opendir has just failed. A folder that opens is closed again on
    // return, so this tests opening and reads no entry.
    return dir ? 0 : errno;
}

// An absolute, lexically clean path with no trailing separator.
fs::path normalFolder(const std::string& folder)
{
    std::error_code ec;
    fs::path p = fs::absolute(pathOf(folder), ec);
    if (ec)
        p = folder;
    p = p.lexically_normal();
    // Normalising keeps a final separator: "/srv/media/" has an empty file name, and its parent is
    // "/srv/media". A bare root has no relative part and must stay as it is.
    if (p.has_relative_path() && !p.has_filename())
        p = p.parent_path();
    return p;
}

// Two spellings of one folder: the same clean path, or the same folder on disk
// (a link to it, a bind mount).
bool sameFolder(const std::string& a, const std::string& b)
{
    // The spelling is compared first, so two equal paths match even when the folder does not
    // exist. Only differing spellings cost a look at the disk.
    if (normalFolder(a) == normalFolder(b))
        return true;
    const std::optional<FileStatus> sa = StatusOf(a), sb = StatusOf(b);
    // One folder flag is enough, since equal identities mean both names lead to the same thing.
    return sa && sb && sa->folder && sa->identity == sb->identity;
}

bool isUnder(const fs::path& path, const fs::path& root)
{
    // Compared part by part, not as text: below "/srv/a", "/srv/a/b" gives "b", while "/srv/ab"
    // gives "../ab" and is refused. The root itself gives "." and counts as under. No link is
    // followed here, so callers pass resolved paths.
    const fs::path rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// The path of `folder` below `top`, each folder with its separator after it
// ("2024/summer/"): lexically, or else as the two lie on disk, links
// resolved. Nothing when `folder` is `top` itself or lies elsewhere.
std::optional<std::string> subfolderPath(const std::string& folder, const std::string& top)
{
    fs::path rel = normalFolder(folder).lexically_relative(normalFolder(top));
    // An empty result means the two have no common base, ".." means outside, and "." means the
    // same folder. Each leads to a second try with links resolved, which needs both folders to
    // exist.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") {
        std::error_code ec1, ec2;
        const fs::path real = fs::canonical(pathOf(folder), ec1), realTop = fs::canonical(pathOf(top), ec2);
        if (ec1 || ec2)
            return std::nullopt;
        rel = real.lexically_relative(realTop);
        if (rel.empty() || *rel.begin() == ".." || rel == ".")
            return std::nullopt;
    }
    std::string text;
    // With "/srv/media" as top, "/srv/media/2024/summer" becomes "2024/summer/", ready to stand
    // between the row's folder text and a file name.
    for (const fs::path& part : rel)
        text += bytesOf(part) + path_text::kSeparator;
    return text;
}

// Rows are counted from 0 in the code and from 1 in what the operator reads.
std::string rowName(int index)
{
    return "row " + std::to_string(index + 1);
}

// "row 2", "rows 1 and 3", "rows 1, 2 and 4".
std::string rowNames(const std::vector<int>& rows)
{
    // The list must not be empty, or the text would be a bare "rows "; ExplainPath checks each
    // group before naming it.
    if (rows.size() == 1)
        return rowName(rows.front());
    std::string out = "rows ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            out += i + 1 == rows.size() ? " and " : ", ";
        out += std::to_string(rows[i] + 1);
    }
    return out;
}

std::string coreText(const RowOutcome& o)
{
    using S = RowOutcome::State;
    switch (o.state) {
    case S::Lists:
        // A folder that opens but yields nothing is still in the Lists state, so the pattern is
        // named as the cause.
        if (o.entries == 0)
            return "no name matches " + o.place.namePattern;
        return std::to_string(o.entries) + (o.entries == 1 ? " entry" : " entries");
    case S::EmptyDirectory:
        return "empty folder field";
    case S::EmptyMask:
        return "empty mask";
    case S::NoNamePattern:
        return "no name pattern after the last " + kSeparator;
    case S::FolderNotFound:
        return "folder not found";
    case S::NotAFolder:
        return "not a folder";
    case S::NotReadable:
        return "not readable: " + o.error;
    }
    return {};
}

} // namespace

// Blank rows are copied too, so that an index into the result is also the row's index in the list;
// the row numbers in the messages depend on it.
std::vector<ShareRowText> RowTexts(const DirectoryList& list)
{
    std::vector<ShareRowText> rows;
    rows.reserve(static_cast<std::size_t>(list.rowCount()));
    for (int i = 0; i < list.rowCount(); ++i)
        rows.push_back(ShareRowText{list.row(i).directory, list.row(i).fileMask});
    return rows;
}

// The two fields are joined before they are split, so the last separator decides, whichever field
// it is in. "/srv/media/" and "*.avi" search "/srv/media" for "*.avi", but without the final
// separator the search is in "/srv" for "media*.avi". A pattern ending in a separator leaves the
// name pattern empty.
SearchPlace SearchPlaceOf(std::string_view directory, std::string_view mask)
{
    const std::string pattern = std::string(directory) + std::string(mask);
    const std::size_t separator = pattern.find_last_of(path_text::kSeparators);
    // With no separator at all, the whole text is a name pattern for the current folder.
    if (separator == std::string::npos)
        return SearchPlace{".", pattern};
    return SearchPlace{std::string(path_text::folderBefore(pattern, separator)), pattern.substr(separator + 1)};
}

RowOutcome ExplainRow(std::string_view directory, std::string_view mask, bool includeSubfolders)
{
    RowOutcome o;
    o.place = SearchPlaceOf(directory, mask);
    if (directory.empty()) {
        o.state = RowOutcome::State::EmptyDirectory;
    } else if (mask.empty()) {
        o.state = RowOutcome::State::EmptyMask;
    } else {
        // back() and front() need non-empty text, which the two tests above ensure. Both flags are
        // set before the folder is opened, so their caveats also accompany a failure.
        o.noTrailingSlash = !path_text::isSeparator(directory.back()) && !path_text::isSeparator(mask.front());
        o.relative = !path_text::isAbsolute(o.place.folder);
        if (o.place.namePattern.empty()) {
            o.state = RowOutcome::State::NoNamePattern;
        } else if (const int err = folderError(o.place.folder); err != 0) {
            o.state = err == ENOENT ? RowOutcome::State::FolderNotFound
                : err == ENOTDIR    ? RowOutcome::State::NotAFolder
                                    : RowOutcome::State::NotReadable;
            o.error = std::strerror(err);
        } else {
            // The count comes from the scan itself, so it never disagrees with
            // the catalogue.
            ShareList found;
            // The full list is built just to be counted, so the cost grows with the folder or
            // tree. For a tree, the row's own folder is the only inside folder passed, not those
            // of other rows.
            if (includeSubfolders) {
                const std::string folder = ShareFolder(std::string(directory), std::string(mask));
                const std::vector<std::string> inside{folder};
                AddMatchingTree(std::string(directory), std::string(mask), found, &inside);
            } else {
                AddMatchingFiles(std::string(directory), std::string(mask), found);
            }
            o.entries = found.size();
        }
    }

    // Caveats come before the result. Directory "media" with mask "*.avi", run from "/srv", gives
    // "relative folder, searched from /srv; no `/` at the end: searching . for media*.avi: 3
    // entries".
    std::string caveats;
    if (o.relative) {
        std::error_code ec;
        caveats = "relative folder, searched from " + fs::current_path(ec).string();
    }
    if (o.noTrailingSlash) {
        if (!caveats.empty())
            caveats += "; ";
        caveats += "no `" + kSeparator + "` at the end: searching " + o.place.folder + " for " + o.place.namePattern;
    }
    o.text = caveats.empty() ? coreText(o) : caveats + ": " + coreText(o);
    return o;
}

// The result does not line up with the rows: those with an empty field, no name pattern or a
// folder that cannot be resolved are skipped, and two rows on one folder give one root.
std::vector<fs::path> ShareRoots(std::span<const ShareRowText> rows)
{
    std::vector<fs::path> roots;
    for (const ShareRowText& row : rows) {
        if (row.directory.empty() || row.mask.empty())
            continue;
        const SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        if (place.namePattern.empty())
            continue;
        std::error_code ec;
        fs::path root = fs::canonical(pathOf(place.folder), ec);
        if (ec)
            continue;
        if (std::find(roots.begin(), roots.end(), root) == roots.end())
            roots.push_back(std::move(root));
    }
    return roots;
}

// The roots must be resolved already, as ShareRoots returns them, because the resolved target is
// compared with them by its parts alone. With no roots, every link that resolves counts as
// leaving.
bool LinkLeavesShares(const fs::path& entry, std::span<const fs::path> roots)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec)))
        return false;
    const fs::path target = fs::canonical(entry, ec);
    if (ec)
        return false; // dangling: nothing to serve, listed as the link itself
    for (const fs::path& root : roots) {
        if (isUnder(target, root))
            return false;
    }
    return true;
}

PathVerdict ExplainPath(std::string_view typed, std::span<const ShareRowText> rows, bool listOutsideLinks,
                        bool includeSubfolders)
{
    PathVerdict v;
    std::string path(typed);
    // Stops at one character, so a lone "/" is not emptied; it has no name after the separator and
    // ends as no such file.
    while (path.size() > 1 && path_text::isSeparator(path.back()))
        path.pop_back();
    if (path.empty()) {
        v.text = "type or drop a file path";
        return v;
    }

    const std::size_t slash = path.find_last_of(path_text::kSeparators);
    const std::string folder =
        slash == std::string::npos ? std::string(".") : std::string(path_text::folderBefore(path, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    std::error_code looked;
    // The link itself is examined, not its target, so a dangling link still exists here and can be
    // reported as listed.
    const fs::file_status own = name.empty() ? fs::file_status() : fs::symlink_status(pathOf(path), looked);
    if (!fs::exists(own)) {
        // A lookup that fails for another reason, such as denied permission, also counts as not
        // existing; the error code tells the two apart.
        const bool missing = name.empty() || !looked || looked == std::errc::no_such_file_or_directory
            || looked == std::errc::not_a_directory;
        v.kind = PathVerdict::Kind::NoSuchFile;
        v.text = missing ? "not listed: no such file or folder" : "not listed: cannot look it up: " + looked.message();
        return v;
    }
    const bool isLink = fs::is_symlink(own);

    // Each group holds row indices, and a row enters at most one. listedAs runs parallel to listed
    // and must grow with it.
    std::vector<int> listed, mismatched, noSlash, unreadable, outside, emptyMask;
    std::vector<std::string> listedAs;
    std::string unreadableError, outsideTarget;
    std::vector<fs::path> roots;
    // Resolving the roots touches the disk for each row, so it waits until a link or subfolder
    // needs it and is then done once per call.
    bool rootsKnown = false;
    const auto leavesShares = [&] {
        if (!rootsKnown) {
            roots = ShareRoots(rows);
            rootsKnown = true;
        }
        return LinkLeavesShares(pathOf(path), roots);
    };

    // A subfolder reached through a link that leads outside the shares is not searched.
    const auto folderLeavesShares = [&] {
        if (!rootsKnown) {
            roots = ShareRoots(rows);
            rootsKnown = true;
        }
        std::error_code ec;
        const fs::path real = fs::canonical(pathOf(folder), ec);
        // A folder that cannot be resolved is not held to be outside. When the answer is true,
        // outsideTarget has been set for the message.
        if (ec || std::any_of(roots.begin(), roots.end(),
                              [&](const fs::path& root) { return real == root || isUnder(real, root); }))
            return false;
        outsideTarget = bytesOf(real);
        return true;
    };

    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const ShareRowText& row = rows[static_cast<std::size_t>(i)];
        if (row.directory.empty())
            continue;
        // Only the directory text is split here, so the folder compared is what stands before its
        // last separator.
        if (row.mask.empty()) {
            if (sameFolder(SearchPlaceOf(row.directory, row.mask).folder, folder))
                emptyMask.push_back(i);
            continue;
        }
        const SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        // Where the file's folder lies below the row's, when the row looks there.
        const std::optional<std::string> below =
            includeSubfolders && !place.namePattern.empty() ? subfolderPath(folder, place.folder) : std::nullopt;
        // Set only for a folder strictly below the row's; the row's own folder falls through to
        // the sameFolder test. The name is tried first, so a mismatch is reported even if the
        // folder is also unreadable.
        if (below) {
            if (!MatchesMask(name, place.namePattern)) {
                mismatched.push_back(i);
            } else if (const int err = folderError(folder); err != 0) {
                unreadable.push_back(i);
                unreadableError = std::strerror(err);
            } else if (!listOutsideLinks && folderLeavesShares()) {
                outside.push_back(i);
            } else if (isLink && !listOutsideLinks && leavesShares()) {
                outside.push_back(i);
                std::error_code ec;
                outsideTarget = fs::canonical(pathOf(path), ec).string();
            } else {
                const std::string pattern = row.directory + row.mask;
                const std::size_t separator = pattern.find_last_of(path_text::kSeparators);
                listed.push_back(i);
                // Without a separator, npos + 1 wraps to 0 and the prefix is empty. Otherwise
                // "/srv/media/" with "*.avi", the subfolder "2024/" and "a.avi" give
                // "/srv/media/2024/a.avi".
                listedAs.push_back(pattern.substr(0, separator + 1) + *below + name);
            }
        } else if (sameFolder(place.folder, folder)) {
            if (place.namePattern.empty() || !MatchesMask(name, place.namePattern)) {
                mismatched.push_back(i);
            } else if (const int err = folderError(place.folder); err != 0) {
                unreadable.push_back(i);
                unreadableError = std::strerror(err);
            } else if (isLink && !listOutsideLinks && leavesShares()) {
                outside.push_back(i);
                std::error_code ec;
                outsideTarget = fs::canonical(pathOf(path), ec).string();
            } else {
                listed.push_back(i);
                // The directory text is used as typed, because a catalogue entry keeps it that way
                // beside the file name.
                listedAs.push_back(row.directory + name);
            }
        } else if (!path_text::isSeparator(row.directory.back()) && !path_text::isSeparator(row.mask.front())
                   && sameFolder(row.directory, folder)) {
            // The file lies in the folder the directory field spells, but the missing separator
            // sent the search to the folder above.
            noSlash.push_back(i);
        }
    }

    using K = PathVerdict::Kind;
    // The order of these tests is the order of precedence: one row that lists the path outweighs
    // any number that do not, and a mismatch is told only if no row got further. v.rows keeps
    // indices from 0.
    if (!listed.empty()) {
        v.kind = K::Listed;
        v.rows = listed;
        v.listedAs = listedAs.front();
        bool allAlike = true;
        for (const std::string& as : listedAs)
            allAlike = allAlike && as == listedAs.front();
        // Rows may spell the same folder differently. Equal spellings share one phrase, "listed by
        // rows 1 and 3 as /srv/a.avi"; otherwise each row is given with its own path.
        if (allAlike) {
            v.text = "listed by " + rowNames(listed) + " as " + listedAs.front();
        } else {
            v.text = "listed by ";
            for (std::size_t i = 0; i < listed.size(); ++i)
                v.text += (i > 0 ? ", " : "") + rowName(listed[i]) + " as " + listedAs[i];
        }
    } else if (!outside.empty()) {
        v.kind = K::LinkOutsideShares;
        v.rows = outside;
        v.text = "not listed: a link whose target " + outsideTarget + " lies outside the shared folders ("
            + rowNames(outside) + ")";
    } else if (!unreadable.empty()) {
        v.kind = K::FolderNotReadable;
        v.rows = unreadable;
        v.text = "not listed: its folder cannot be read (" + rowNames(unreadable) + "): " + unreadableError;
    } else if (!mismatched.empty()) {
        v.kind = K::NameDoesNotMatch;
        v.rows = mismatched;
        v.text = "not listed: the name does not match ";
        for (std::size_t i = 0; i < mismatched.size(); ++i) {
            const ShareRowText& row = rows[static_cast<std::size_t>(mismatched[i])];
            if (i > 0)
                v.text += " or ";
            v.text += "the pattern " + SearchPlaceOf(row.directory, row.mask).namePattern + " of "
                + rowName(mismatched[i]);
        }
    } else if (!noSlash.empty()) {
        v.kind = K::NoTrailingSlash;
        v.rows = noSlash;
        // All the rows are named, but the folder and pattern quoted are those of the first.
        const ShareRowText& row = rows[static_cast<std::size_t>(noSlash.front())];
        const SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        v.text = "not listed: " + rowNames(noSlash) + " names its folder " + row.directory
            + " without a `" + kSeparator + "` at the end, so " + place.folder + " was searched for " + place.namePattern;
    } else if (!emptyMask.empty()) {
        v.kind = K::EmptyMask;
        v.rows = emptyMask;
        v.text = "not listed: " + rowNames(emptyMask) + (emptyMask.size() == 1 ? " has an empty mask" : " have empty masks")
            + ": type a pattern such as `*`";
    } else {
        // No row came near the path, so v.rows is left untouched.
        v.kind = K::FolderNotShared;
        v.text = "not listed: no row searches its folder " + folder;
    }
    return v;
}
