// The operator's list of shared folders: an ordered, editable table with its store file.
#include "catalogue/directory_list.h"

#include "catalogue/directory_store.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string cut(std::string value)
{
    if (value.size() > DirectoryList::kFieldWidth)
        value.resize(DirectoryList::kFieldWidth);
    return value;
}

} // namespace

struct DirectoryList::Impl {
    fs::path storePath;
    bool open = false;
    bool changed = false;
    // Set when an unreadable store file could not be moved aside: saving
    // would overwrite it, so every save fails with this message instead.
    std::string storeBlocked;

    std::vector<DirectoryRow> rows;
    int current = -1;
    bool eof = true;
    State state = State::Browse;
    DirectoryRow buffer;

    std::function<void()> afterPost;
    std::function<void(const std::string&)> onStoreError;

    void clampCurrent()
    {
        const int count = static_cast<int>(rows.size());
        if (current >= count)
            current = count - 1;
        if (current < 0 && count > 0)
            current = 0;
    }

    std::string save()
    {
        if (!storeBlocked.empty())
            return storeBlocked;
        std::string error = directory_store::save(storePath, rows);
        if (error.empty())
            changed = false;
        return error;
    }

    // After a post or delete: write the file when the list belongs to one,
    // report a failure, and let the owner react to the new rows.
    void committed(bool rowsChanged)
    {
        if (rowsChanged) {
            changed = true;
            if (open && !storePath.empty()) {
                std::string error = save();
                if (!error.empty() && onStoreError)
                    onStoreError(error);
            }
        }
        if (afterPost)
            afterPost();
    }
};

DirectoryList::DirectoryList() : d(std::make_unique<Impl>()) {}
DirectoryList::~DirectoryList() = default;

void DirectoryList::ClientDataSet1BeforeOpen(const fs::path& folder)
{
    d->storePath = folder / kStoreName;
}

const fs::path& DirectoryList::storePath() const
{
    return d->storePath;
}

DirectoryList::OpenReport DirectoryList::open()
{
    OpenReport report;
    d->rows.clear();
    d->state = State::Browse;
    d->buffer = {};
    d->changed = false;
    d->storeBlocked.clear();
    d->open = true;

    std::error_code ec;
    if (!d->storePath.empty() && fs::exists(fs::symlink_status(d->storePath, ec))) {
        directory_store::LoadResult loaded = directory_store::load(d->storePath, kFieldWidth);
        if (loaded.ok) {
            d->rows = std::move(loaded.rows);
            report.loaded = true;
        } else {
            report.error = loaded.error;
            std::string moveError;
            report.movedTo = directory_store::moveAside(d->storePath, moveError);
            if (report.movedTo.empty()) {
                report.error += "; " + moveError;
                d->storeBlocked = "save " + d->storePath.string()
                    + ": refused, the unreadable file there could not be moved aside";
            }
        }
    }
    d->current = d->rows.empty() ? -1 : 0;
    d->eof = d->rows.empty();
    return report;
}

Expected<DirectoryList::Reload> DirectoryList::reload()
{
    if (!d->open || d->state != State::Browse || d->changed)
        return Reload::Kept;
    std::error_code ec;
    if (d->storePath.empty() || !fs::exists(fs::symlink_status(d->storePath, ec)))
        return Failure{"read " + d->storePath.string() + ": the file is gone; the list is kept"};
    directory_store::LoadResult loaded = directory_store::load(d->storePath, kFieldWidth);
    if (!loaded.ok)
        return Failure{loaded.error + "; the list is kept"};
    // The file reads well again, so saving over it no longer loses anything.
    d->storeBlocked.clear();
    if (loaded.rows == d->rows)
        return Reload::Same;
    d->rows = std::move(loaded.rows);
    d->eof = d->rows.empty();
    d->clampCurrent();
    return Reload::Replaced;
}

std::string DirectoryList::close()
{
    if (!d->open)
        return {};
    // An edit the operator has not confirmed yet is kept, as leaving the row would.
    post();
    if (d->changed && !d->storePath.empty()) {
        std::string error = d->save();
        if (!error.empty())
            return error; // stays open and changed, so the caller may try again
    }
    d->open = false;
    d->changed = false;
    d->rows.clear();
    d->current = -1;
    d->eof = true;
    return {};
}

bool DirectoryList::isOpen() const
{
    return d->open;
}

bool DirectoryList::changed() const
{
    return d->changed;
}

int DirectoryList::rowCount() const
{
    return static_cast<int>(d->rows.size());
}

int DirectoryList::currentIndex() const
{
    return d->current;
}

const DirectoryRow& DirectoryList::row(int index) const
{
    if (index < 0 || index >= rowCount())
        throw std::out_of_range("directory list row " + std::to_string(index) + " of "
                                + std::to_string(rowCount()));
    return d->rows[static_cast<std::size_t>(index)];
}

DirectoryRow DirectoryList::currentValues() const
{
    if (d->state != State::Browse)
        return d->buffer;
    if (d->current < 0)
        return {};
    return d->rows[static_cast<std::size_t>(d->current)];
}

DirectoryList::State DirectoryList::state() const
{
    return d->state;
}

bool DirectoryList::bof() const
{
    return d->current <= 0;
}

bool DirectoryList::eof() const
{
    return d->rows.empty() || d->eof;
}

void DirectoryList::first()
{
    post();
    d->current = d->rows.empty() ? -1 : 0;
    d->eof = d->rows.empty();
}

void DirectoryList::prior()
{
    post();
    if (d->current > 0)
        --d->current;
    d->eof = d->rows.empty();
}

void DirectoryList::next()
{
    post();
    if (d->current + 1 < rowCount()) {
        ++d->current;
        d->eof = false;
    } else {
        d->eof = true;
    }
}

void DirectoryList::last()
{
    post();
    d->current = rowCount() - 1;
    d->eof = d->rows.empty();
}

void DirectoryList::moveTo(int index)
{
    if (index < 0 || index >= rowCount())
        throw std::out_of_range("directory list move to row " + std::to_string(index) + " of "
                                + std::to_string(rowCount()));
    post();
    // Posting an insert keeps the row count, so the index still names the same row.
    d->current = index;
    d->eof = false;
}

void DirectoryList::edit()
{
    if (d->state != State::Browse)
        return;
    if (d->rows.empty()) {
        insert();
        return;
    }
    d->state = State::Edit;
    d->buffer = d->rows[static_cast<std::size_t>(d->current)];
    d->eof = false;
}

void DirectoryList::insert()
{
    post();
    const int at = d->current < 0 ? 0 : d->current;
    d->rows.insert(d->rows.begin() + at, DirectoryRow{});
    d->current = at;
    d->eof = false;
    d->state = State::Insert;
    d->buffer = {};
}

void DirectoryList::append()
{
    post();
    d->rows.emplace_back();
    d->current = rowCount() - 1;
    d->eof = false;
    d->state = State::Insert;
    d->buffer = {};
}

void DirectoryList::setField(DirectoryField field, std::string value)
{
    edit();
    (field == DirectoryField::Directory ? d->buffer.Directory : d->buffer.filemask) = std::move(value);
}

bool DirectoryList::post()
{
    if (d->state == State::Browse)
        return false;
    DirectoryRow posted{cut(std::move(d->buffer.Directory)), cut(std::move(d->buffer.filemask))};
    DirectoryRow& target = d->rows[static_cast<std::size_t>(d->current)];
    // Confirming an edit that changed nothing leaves the file alone.
    const bool rowsChanged = d->state == State::Insert || posted != target;
    target = std::move(posted);
    d->state = State::Browse;
    d->buffer = {};
    d->committed(rowsChanged);
    return true;
}

void DirectoryList::cancel()
{
    if (d->state == State::Insert) {
        d->rows.erase(d->rows.begin() + d->current);
        d->clampCurrent();
        d->eof = d->rows.empty();
    }
    d->state = State::Browse;
    d->buffer = {};
}

bool DirectoryList::remove()
{
    if (d->state == State::Insert) {
        // Deleting a row that was never posted only drops it.
        cancel();
        return true;
    }
    cancel();
    if (d->rows.empty())
        return false;
    d->rows.erase(d->rows.begin() + d->current);
    d->clampCurrent();
    d->eof = d->rows.empty();
    d->committed(true);
    return true;
}

void DirectoryList::refresh()
{
    cancel();
}

void DirectoryList::browseTo(const std::string& chosenFile)
{
    edit();
    const std::size_t slash = chosenFile.rfind('/');
    d->buffer.Directory = slash == std::string::npos ? std::string() : chosenFile.substr(0, slash + 1);
    post();
}

void DirectoryList::setAfterPost(std::function<void()> hook)
{
    d->afterPost = std::move(hook);
}

void DirectoryList::setOnStoreError(std::function<void(const std::string&)> hook)
{
    d->onStoreError = std::move(hook);
}
