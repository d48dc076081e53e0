// The operator's list of shared folders: an ordered, editable table with its store file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/expected.h"
#include "catalogue/settings.h"

// One shared folder and the file name pattern searched in it. Both hold bytes
// exactly as entered (never re-encoded), at most kFieldWidth bytes once posted.
struct DirectoryRow {
    std::string directory;
    std::string fileMask; // stored in the "filemask" column

    bool operator==(const DirectoryRow&) const = default;
};

enum class DirectoryField { Directory, FileMask };

// The list behaves like a dataset that a grid and a navigator drive:
//
//   - it has a current row (none when empty) and a state: browsing, editing the
//     current row, or inserting a new row;
//   - insert() puts a new empty row before the current one (or as the first row
//     of an empty list), append() after the last one, and makes it current;
//     cancel() of an insert (or append) removes it
//     again, cancel() of an edit restores the row's values;
//   - setField() while browsing puts the current row into edit first (a grid
//     cell edit); with no rows at all it inserts one;
//   - post() keeps the edit buffer (values cut to kFieldWidth bytes), returns to
//     browsing, saves the store file if one is set, and then runs the after-post
//     hook; remove() deletes the current row, saves and runs the same hook;
//   - moving (first/prior/next/last/moveTo) while editing or inserting posts first,
//     as a grid does when the operator leaves an edited row.
//
// Only the user interface thread uses a list; it is not thread-safe.
class DirectoryList {
public:
    static constexpr std::size_t kFieldWidth = 250;
    static constexpr const char* kStoreName = "directories.cds";

    enum class State { Browse, Edit, Insert };

    DirectoryList() = default;
    DirectoryList(const DirectoryList&) = delete;
    DirectoryList& operator=(const DirectoryList&) = delete;

    // --- store file ---------------------------------------------------------
    // Sets the store path to `folder` / "directories.cds" (the executable's
    // folder in the program).
    void setStoreFolder(const std::filesystem::path& folder);
    const std::filesystem::path& storePath() const;
    // Loads the store file when it exists; an empty list otherwise. A file that
    // cannot be read is renamed aside (never overwritten): the list is open and
    // empty then, and the failure says why the file could not be read and
    // where it went ("...: file is not a database. The file was moved to
    // /srv/directories.cds.unreadable"), or why it could not be moved. A file
    // that cannot be read for a reason that may pass (busy, no permission, an
    // I/O error, a link to nothing, not a regular file) is left as it is:
    // the list is open and empty, the failure says why, and every save of
    // this run refuses, saying so, with the list kept changed.
    Expected<void> open();
    // Posts a pending edit, then writes the store file if the list changed
    // since the last successful save, and closes. On a failure the list stays
    // open and changed, so the caller may try again.
    Expected<void> close();
    bool isOpen() const;
    // True while the rows differ from what the store file holds.
    bool changed() const;

    // --- settings -----------------------------------------------------------
    // The settings travel with the list in the store file, in the same save.
    // open() loads them (defaults when the file has none), close() forgets them.
    const Settings& settings() const { return settings_; }
    // Sets one setting; when its value changes, the store is saved at once as
    // after a post (a failure goes to the store-error hook and the list stays
    // changed). True when the value changed.
    bool setSetting(Setting setting, long long value);
    // The same for a text setting (Settings::setText).
    bool setTextSetting(Setting setting, std::string_view text);
    // Every setting back to its default, saved the same way. True when any changed.
    bool resetSettings();

    // What reload() did.
    enum class Reload { Replaced, Same, Kept };
    // Reads the store file again after another program changed it (such as
    // `reelhouse shares`). While the list is open, browsing and saved, the
    // file's rows and settings replace the list's (the current row stays at
    // its index, or the last row) and the result is Replaced, or Same when
    // they are equal. While a row is being edited or inserted, or a change is unsaved,
    // the list is Kept as it is: the operator's edit is saved over the file
    // when it is posted. A file that is missing or cannot be read leaves the
    // list as it is and fails; nothing is moved aside, as the list's own
    // contents are still good.
    Expected<Reload> reload();

    // --- rows and navigation ------------------------------------------------
    int rowCount() const;
    // The index of the current row, or -1 when the list is empty.
    int currentIndex() const;
    // The stored values of row `index` (for the current row while editing,
    // the values before the edit; see currentValues()).
    const DirectoryRow& row(int index) const;
    // The current row as the grid shows it, including an unposted edit.
    DirectoryRow currentValues() const;
    State state() const;
    bool bof() const; // at the first row (or empty)
    bool eof() const; // past the last row during a walk (or empty)

    void first();
    void prior();
    void next(); // past the last row sets eof(), as a dataset walk does
    void last();
    void moveTo(int index);

    // --- editing ------------------------------------------------------------
    void edit();
    void insert();
    // A new empty row after the last one, made current: what a grid does when
    // the operator moves down from the last row.
    void append();
    void setField(DirectoryField field, std::string value);
    // Returns false (and changes nothing) when there is nothing to post.
    bool post();
    void cancel();
    // Deletes the current row; false when the list is empty.
    bool remove();
    // Re-reads nothing: a dataset refresh of an in-memory list only cancels a
    // pending edit. Kept so a navigator's refresh button has a meaning.
    void refresh();

    // The browse step: given the full path of a file the operator chose (or
    // of a folder, with its trailing separator), set `Directory` of the row
    // being inserted or edited, else of the current row, else of a new first
    // row, to the path's folder with its trailing separator (on Windows '\'
    // or '/', as the path has it), and post. `filemask` is left as it is,
    // except that an empty one (a new first row, a row just inserted) becomes
    // "*" so that the row shares the folder at once.
    void browseTo(const std::string& chosenFile);

    // --- hooks --------------------------------------------------------------
    // Runs after every successful post and after every delete.
    void setAfterPost(std::function<void()> hook);
    // Runs when saving the store file after a post or delete fails; the list
    // stays changed so the next save tries again.
    void setOnStoreError(std::function<void(const std::string&)> hook);

private:
    void clampCurrent();
    Expected<void> save();
    void committed(bool rowsChanged);
    void settingsChanged();

    std::filesystem::path storePath_;
    bool open_ = false;
    bool changed_ = false;
    // Set when an unreadable store file could not be moved aside: saving
    // would overwrite it, so every save fails with this instead.
    std::optional<Failure> storeBlocked_;

    std::vector<DirectoryRow> rows_;
    int current_ = -1;
    bool eof_ = true;
    State state_ = State::Browse;
    DirectoryRow buffer_;

    std::function<void()> afterPost_;
    std::function<void(const std::string&)> onStoreError_;
    Settings settings_;
};
