// The operator's list of shared folders: an ordered, editable table with its store file.
#include "catalogue/directory_list.h"

#include "catalogue/directory_store.h"
#include "catalogue/path_text.h"
#include "catalogue/store_files.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Counts bytes, not characters: a value of 260 bytes keeps its first 250. open() and reload() pass
// the same width to load(), so a saved row reads back equal to the one in memory.
std::string cut(std::string value)
{
    if (value.size() > DirectoryList::kFieldWidth)
        value.resize(DirectoryList::kFieldWidth);
    return value;
}

} // namespace

// Brings current_ back into range after rows were removed or replaced. With the last of three rows
// deleted, current_ 2 becomes 1; with no rows left it becomes -1. The second test selects the
// first row when a list that was empty has rows again.
void DirectoryList::clampCurrent()
{
    const int count = static_cast<int>(rows_.size());
    if (current_ >= count)
        current_ = count - 1;
    if (current_ < 0 && count > 0)
        current_ = 0;
}

Expected<void> DirectoryList::save()
{
    // The block is checked before anything is written, as writing would replace the file that
    // open() promised to keep. A failed save leaves changed_ set, so a later post or close() tries
    // again.
    if (storeBlocked_)
        return *storeBlocked_;
    Expected<void> saved = directory_store::save(storePath_, rows_, settings_.stored());
    if (saved)
        changed_ = false;
    return saved;
}

// After a post or delete: write the file when the list belongs to one,
// report a failure, and let the owner react to the new rows.
void DirectoryList::committed(bool rowsChanged)
{
    // changed_ is set before save(), which clears it on success. While the list is closed or has
    // no store path, it simply stays set.
    if (rowsChanged) {
        changed_ = true;
        if (open_ && !storePath_.empty()) {
            const Expected<void> saved = save();
            if (!saved && onStoreError_)
                onStoreError_(saved.error());
        }
    }
    // Runs after the save attempt, whether that worked or not, and also for a post that changed
    // nothing.
    if (afterPost_)
        afterPost_();
}

// Saves as committed() does but does not run the after-post hook, since no row was posted or
// deleted.
void DirectoryList::settingsChanged()
{
    changed_ = true;
    if (open_ && !storePath_.empty()) {
        const Expected<void> saved = save();
        if (!saved && onStoreError_)
            onStoreError_(saved.error());
    }
}

bool DirectoryList::setSetting(Setting setting, long long value)
{
    if (!settings_.set(setting, value))
        return false;
    settingsChanged();
    return true;
}

bool DirectoryList::setTextSetting(Setting setting, std::string_view text)
{
    if (!settings_.setText(setting, text))
        return false;
    settingsChanged();
    return true;
}

bool DirectoryList::resetSettings()
{
    if (!settings_.resetToDefaults())
        return false;
    settingsChanged();
    return true;
}

void DirectoryList::setStoreFolder(const fs::path& folder)
{
    storePath_ = folder / kStoreName;
}

const fs::path& DirectoryList::storePath() const
{
    return storePath_;
}

Expected<void> DirectoryList::open()
{
    // Everything is reset before the file is looked at, so each failure return below leaves an
    // open, empty, browsing list with default settings.
    rows_.clear();
    state_ = State::Browse;
    buffer_ = {};
    changed_ = false;
    storeBlocked_.reset();
    settings_ = Settings{};
    open_ = true;
    current_ = -1;
    eof_ = true;

    // A missing file is not a failure. Nothing is created here; the first change that is saved
    // writes the file.
    if (storePath_.empty() || !store_files::exists(storePath_.string()))
        return Done();
    Expected<directory_store::Contents, directory_store::LoadFailure> loaded
        = directory_store::load(storePath_, kFieldWidth);
    if (!loaded && loaded.failure().kind == directory_store::LoadFailure::Kind::Unavailable) {
        // The file may be fine once the reason passes (a writer done, a share
        // mounted): this run neither replaces nor moves it.
        storeBlocked_ = Failure{"save " + storePath_.string()
                                + ": refused, the file there could not be read at start-up and is kept as it is"};
        return Failure{loaded.error() + ". The file is kept as it is, and changes are not saved until the next start"};
    }
    if (!loaded) {
        // Only the Invalid kind gets this far. Once the file is moved, storeBlocked_ stays unset,
        // so the next save may create a new store under the old name.
        const Expected<fs::path> moved = directory_store::moveAside(storePath_);
        if (moved)
            return Failure{loaded.error() + ". The file was moved to " + moved->string()};
        storeBlocked_ = Failure{"save " + storePath_.string()
                                + ": refused, the unreadable file there could not be moved aside"};
        return Failure{loaded.error() + "; " + moved.error()};
    }
    rows_ = std::move(loaded->rows);
    settings_ = Settings::fromStored(std::move(loaded->settings));
    current_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
    return Done();
}

Expected<DirectoryList::Reload> DirectoryList::reload()
{
    if (!open_ || state_ != State::Browse || changed_)
        return Reload::Kept;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone passes this test and
    // gets the more exact message from load().
    if (storePath_.empty() || !fs::exists(fs::symlink_status(storePath_, ec)))
        return Failure{"read " + storePath_.string() + ": the file is gone; the list is kept"};
    Expected<directory_store::Contents, directory_store::LoadFailure> loaded = directory_store::load(storePath_, kFieldWidth);
    if (!loaded)
        return Failure{loaded.error() + "; the list is kept"};
    // The file reads well again, so saving over it no longer loses anything.
    storeBlocked_.reset();
    Settings settings = Settings::fromStored(std::move(loaded->settings));
    // Rows are compared in order, so the same rows in another order count as Replaced. The current
    // row and eof_ are left alone when nothing differs.
    if (loaded->rows == rows_ && settings == settings_)
        return Reload::Same;
    rows_ = std::move(loaded->rows);
    settings_ = std::move(settings);
    eof_ = rows_.empty();
    // Must follow the replacement of rows_, whose new size it uses. If row 4 was current and the
    // file now holds two rows, row 1 becomes current.
    clampCurrent();
    return Reload::Replaced;
}

Expected<void> DirectoryList::close()
{
    if (!open_)
        return Done();
    // An edit the operator has not confirmed yet is kept, as leaving the row would.
    post();
    // post() may already have saved through committed(), and then changed_ is false and the file
    // is not written twice. If that save failed, this is the second try, and its failure goes to
    // the caller.
    if (changed_ && !storePath_.empty()) {
        Expected<void> saved = save();
        if (!saved)
            return saved; // stays open and changed, so the caller may try again
    }
    open_ = false;
    changed_ = false;
    rows_.clear();
    settings_ = Settings{};
    current_ = -1;
    eof_ = true;
    return Done();
}

bool DirectoryList::isOpen() const
{
    return open_;
}

bool DirectoryList::changed() const
{
    return changed_;
}

int DirectoryList::rowCount() const
{
    return static_cast<int>(rows_.size());
}

int DirectoryList::currentIndex() const
{
    return current_;
}

const DirectoryRow& DirectoryList::row(int index) const
{
    if (index < 0 || index >= rowCount())
        throw std::out_of_range("directory list row " + std::to_string(index) + " of "
                                + std::to_string(rowCount()));
    return rows_[static_cast<std::size_t>(index)];
}

DirectoryRow DirectoryList::currentValues() const
{
    if (state_ != State::Browse)
        return buffer_;
    if (current_ < 0)
        return {};
    return rows_[static_cast<std::size_t>(current_)];
}

DirectoryList::State DirectoryList::state() const
{
    return state_;
}

bool DirectoryList::bof() const
{
    return current_ <= 0;
}

bool DirectoryList::eof() const
{
    // Standing on the last row is not enough: eof_ is set on a filled list only when next() is
    // called there.
    return rows_.empty() || eof_;
}

void DirectoryList::first()
{
    post();
    current_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
}

void DirectoryList::prior()
{
    post();
    if (current_ > 0)
        --current_;
    eof_ = rows_.empty();
}

void DirectoryList::next()
{
    post();
    // With two rows, first() gives row 0, next() gives row 1, and another next() stays on row 1
    // and sets eof_. A loop that runs until eof() therefore visits the last row too.
    if (current_ + 1 < rowCount()) {
        ++current_;
        eof_ = false;
    } else {
        eof_ = true;
    }
}

void DirectoryList::last()
{
    post();
    current_ = rowCount() - 1;
    eof_ = rows_.empty();
}

void DirectoryList::moveTo(int index)
{
    // Checked before post(), so a bad index throws with the pending edit untouched.
    if (index < 0 || index >= rowCount())
        throw std::out_of_range("directory list move to row " + std::to_string(index) + " of "
                                + std::to_string(rowCount()));
    post();
    // Posting an insert keeps the row count, so the index still names the same row.
    current_ = index;
    eof_ = false;
}

void DirectoryList::edit()
{
    if (state_ != State::Browse)
        return;
    // An empty list has no row to copy into the buffer, so editing it starts an insert instead.
    // Otherwise current_ is a valid index here.
    if (rows_.empty()) {
        insert();
        return;
    }
    state_ = State::Edit;
    buffer_ = rows_[static_cast<std::size_t>(current_)];
    eof_ = false;
}

void DirectoryList::insert()
{
    // The pending edit must be posted first, because post() writes to rows_[current_] and the
    // insertion below shifts the rows.
    post();
    const int at = current_ < 0 ? 0 : current_;
    // The blank row enters rows_ at once, while its values stay in buffer_ until post(). With row
    // 1 of three current, the new row takes index 1 and the old one moves to 2.
    rows_.insert(rows_.begin() + at, DirectoryRow{});
    current_ = at;
    eof_ = false;
    state_ = State::Insert;
    buffer_ = {};
}

void DirectoryList::append()
{
    post();
    rows_.emplace_back();
    current_ = rowCount() - 1;
    eof_ = false;
    state_ = State::Insert;
    buffer_ = {};
}

void DirectoryList::setField(DirectoryField field, std::string value)
{
    // Does nothing if an edit or insert is under way, so fields set earlier stay in the buffer.
    edit();
    (field == DirectoryField::Directory ? buffer_.directory : buffer_.fileMask) = std::move(value);
}

bool DirectoryList::post()
{
    if (state_ == State::Browse)
        return false;
    // Cut before the comparison below, so typing past the width on a row already 250 bytes long
    // counts as no change.
    DirectoryRow posted{cut(std::move(buffer_.directory)), cut(std::move(buffer_.fileMask))};
    DirectoryRow& target = rows_[static_cast<std::size_t>(current_)];
    // Confirming an edit that changed nothing leaves the file alone.
    const bool rowsChanged = state_ == State::Insert || posted != target;
    // The state and buffer are reset before committed() runs the hooks, so a hook sees the posted
    // row in a browsing list, and a move made from it does not post again.
    target = std::move(posted);
    state_ = State::Browse;
    buffer_ = {};
    committed(rowsChanged);
    return true;
}

void DirectoryList::cancel()
{
    if (state_ == State::Insert) {
        // After insert() this puts back the row that was current: A, blank, B becomes A, B with B
        // current. After append() the index is past the end, and clampCurrent() selects the last
        // row.
        rows_.erase(rows_.begin() + current_);
        clampCurrent();
        eof_ = rows_.empty();
    }
    state_ = State::Browse;
    buffer_ = {};
}

bool DirectoryList::remove()
{
    if (state_ == State::Insert) {
        // Deleting a row that was never posted only drops it.
        cancel();
        return true;
    }
    // Drops an edit in progress, so its buffer cannot be posted later into the row that takes this
    // index.
    cancel();
    if (rows_.empty())
        return false;
    rows_.erase(rows_.begin() + current_);
    clampCurrent();
    eof_ = rows_.empty();
    committed(true);
    return true;
}

void DirectoryList::refresh()
{
    cancel();
}

void DirectoryList::browseTo(const std::string& chosenFile)
{
    // A row without a mask (the first row of an empty list, a row just
    // inserted) shares every file of the folder at once.
    edit();
    if (buffer_.fileMask.empty())
        buffer_.fileMask = "*";
    // "/srv/films/a.mkv" gives "/srv/films/", and a path that ends in a separator is kept whole.
    // Without a separator the directory becomes empty.
    const std::size_t slash = chosenFile.find_last_of(path_text::kSeparators);
    buffer_.directory = slash == std::string::npos ? std::string() : chosenFile.substr(0, slash + 1);
    post();
}

void DirectoryList::setAfterPost(std::function<void()> hook)
{
    afterPost_ = std::move(hook);
}

void DirectoryList::setOnStoreError(std::function<void(const std::string&)> hook)
{
    onStoreError_ = std::move(hook);
}
