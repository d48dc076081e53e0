// Why a directory row shares what it shares, and why a path is or is not in the catalogue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The explainer answers the operator's two questions, "what does this row
// share?" and "why isn't this file listed?", from the same rules the scan
// applies (AddMatchingFiles and MatchesMask in share_scan.h), looking at
// the folders as they are now. It is plain C++ without Qt; the window calls it
// on the user interface thread, after a rebuild or when the operator asks.

class DirectoryList;

// One directory row as stored: its `Directory` and `filemask` bytes.
struct ShareRowText {
    std::string directory;
    std::string mask;
};

// The stored rows of `list`, in order (an edit not yet posted is not among them).
std::vector<ShareRowText> RowTexts(const DirectoryList& list);

// Where a row's search looks: the pattern `Directory` + `filemask` (joined with
// no separator) cut at its last separator ('/' on Linux; '\' or '/' on
// Windows, see path_text.h). The folder is "." when the pattern has none, and
// keeps its separator only when it is a root ("/", "C:\"); an empty name
// pattern searches nothing. Explanations name the separator the operator types
// on the platform ("no `\` at the end: searching C:\ for share*.avi").
struct SearchPlace {
    std::string folder;
    std::string namePattern;
};

SearchPlace SearchPlaceOf(std::string_view directory, std::string_view mask);

// What one row shares, or why it shares nothing.
struct RowOutcome {
    enum class State {
        Lists,          // the folder was read; `entries` names matched (maybe none)
        EmptyDirectory, // the `Directory` field is empty
        EmptyMask,      // the `filemask` field is empty
        NoNamePattern,  // the pattern ends in a separator: no name to match
        FolderNotFound,
        NotAFolder,
        NotReadable,    // `error` says why
    };

    State state = State::Lists;
    SearchPlace place;
    // `Directory` does not end in a separator, so the mask ran on into it and the
    // parent folder was searched for names that start with the folder's name.
    bool noTrailingSlash = false;
    // The folder is relative: it is searched from the program's working folder.
    bool relative = false;
    std::size_t entries = 0;
    std::string error;
    // One line for the operator: "3 entries", "folder not found", "no `/` at
    // the end: searching /tmp for media2*: no name matches", ...
    std::string text;
};

// With `includeSubfolders`, `entries` counts the matches below the folder too,
// as the scan lists them.
RowOutcome ExplainRow(std::string_view directory, std::string_view mask, bool includeSubfolders = false);

// Whether a path typed by the operator is in the catalogue, and why.
struct PathVerdict {
    enum class Kind {
        Listed,            // `rows` list it, as `listedAs`
        EmptyPath,
        NoSuchFile,        // nothing at that path (or it cannot be looked up: `text` says why)
        FolderNotShared,   // no row searches its folder
        EmptyMask,         // `rows` name its folder but have no pattern at all
        NameDoesNotMatch,  // rows search its folder, and `rows` have patterns it does not match
        NoTrailingSlash,   // `rows` name its folder without the trailing separator
        FolderNotReadable, // `rows` search its folder, which cannot be read
        LinkOutsideShares, // a link whose final target lies outside every shared folder
    };

    Kind kind = Kind::EmptyPath;
    std::vector<int> rows;   // 0-based indexes of the rows the verdict is about
    std::string listedAs;    // the catalogue path, for Listed
    std::string text;        // one line: "listed by row 2 as ...", "not listed: ..."
};

// Explains `path` (a file or folder path as the operator types it) against
// `rows`, the directory list in order. `listOutsideLinks` is the setting that
// lists links whose target lies outside the shares; with `includeSubfolders`
// a row also lists the files in every folder below its own, as the path from
// its folder ("/srv/films/2024/a.avi"), unless a link on the way leads
// outside the shares.
PathVerdict ExplainPath(std::string_view path, std::span<const ShareRowText> rows,
                        bool listOutsideLinks = false, bool includeSubfolders = false);

// The link rule, shared with the scan. The shares are the folders the rows
// search, resolved to their real paths; a symbolic link is inside the shares
// when its final target is one of them or lies anywhere below one.
std::vector<std::filesystem::path> ShareRoots(std::span<const ShareRowText> rows);
// True when `entry` is a symbolic link whose final target (every link on the
// way resolved) lies outside every root. False for anything that is not a
// link, and for a dangling link: it names nothing that could be served, and
// the scan lists it as the link itself.
bool LinkLeavesShares(const std::filesystem::path& entry, std::span<const std::filesystem::path> roots);
