// The folder watcher, alike on every platform: which folders to watch, and when a rebuild is due.
#include "catalogue/folder_watcher.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Decides what to follow, when to scan and when a rebuild is due, leaving the system calls to the
// platform code. A rebuild turns the rows into folders, hands them to the watcher and scans.
// Setting watches relies on the helpers that find a folder's place or its nearest existing parent,
// and ends by working out which log lines are new. The watcher's thread sleeps for the time
// computed here, then asks whether to fire. The timing, the states and the last report are shared
// between threads under mutex_.
std::vector<std::string> FoldersToWatch(std::span<const ShareRowText> rows)
{
    std::vector<std::string> folders;
    for (const ShareRowText& row : rows) {
        if (row.directory.empty() || row.mask.empty())
            continue;
        SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        if (place.namePattern.empty())
            continue;
        // Compared as text, so two spellings of one folder both stay; the linear search keeps row
        // order.
        if (std::find(folders.begin(), folders.end(), place.folder) == folders.end())
            folders.push_back(std::move(place.folder));
    }
    return folders;
}

std::vector<ShareRowText> RebuildAndWatch(const DirectoryList& list, ShareCatalogue& catalogue,
                                          FolderWatcher* watcher, bool follow, const ScanOptions& options)
{
    std::vector<ShareRowText> rows = RowTexts(list);
    if (!watcher || !follow) {
        if (watcher)
            watcher->watch({});
        RebuildShareList(list, catalogue, options);
        return rows;
    }
    // Watches first, then the scan: whatever changes after the watches are
    // set raises another rebuild, so nothing falls between the two.
    const std::vector<std::string> shares = FoldersToWatch(rows);
    std::vector<std::string> watched = shares;
    if (options.includeSubfolders) {
        // The folders below are known from the last scan; one that has come
        // since is not watched yet, so the scan that found it runs again once
        // it is, for whatever was made in it meanwhile. Each turn watches
        // what the previous one found, so a tree growing while it is scanned
        // ends the loop only when it holds still, or after a bound.
        for (const FolderWatcher::FolderState& state : watcher->states()) {
            if (std::find(watched.begin(), watched.end(), state.folder) == watched.end())
                watched.push_back(state.folder);
        }
    }
    watcher->watch(watched);
    std::vector<std::string> below = RebuildShareList(list, catalogue, options);
    // At most five scans run: the one above and four here. If the fourth turn still finds a new
    // folder, it is watched and scanned once more, but folders first found by that last scan wait
    // for the next rebuild.
    for (int turn = 0; options.includeSubfolders && turn < 4; ++turn) {
        std::vector<std::string> found = shares;
        for (std::string& folder : below) {
            if (std::find(found.begin(), found.end(), folder) == found.end())
                found.push_back(std::move(folder));
        }
        // With /a watched and /a/b found, /a/b is new, so it is watched and scanned again; the
        // second scan finds nothing new and the loop ends.
        const bool anyNew = std::any_of(found.begin(), found.end(), [&](const std::string& folder) {
            return std::find(watched.begin(), watched.end(), folder) == watched.end();
        });
        if (found != watched)
            watcher->watch(found); // folders gone are no longer watched either
        watched = std::move(found);
        if (!anyNew)
            break;
        below = RebuildShareList(list, catalogue, options);
    }
    return rows;
}

// Climbs one level for each Missing. For /srv/a/b with only /srv present, it tries /srv/a for "b",
// then /srv for "a", and the state waits there.
std::string FolderWatcher::waitForFolder(fs::path missing, FolderState& state, const TryParent& tryParent)
{
    // A trailing separator leaves an empty filename, which would make the first name waited for
    // empty.
    if (!missing.has_filename())
        missing = missing.parent_path();
    std::string reason;
    for (;;) {
        fs::path parent = missing.parent_path();
        // The root is its own parent, so without this check the climb would never end.
        if (parent == missing)
            return "no parent folder to watch";
        reason.clear();
        switch (tryParent(parent, missing.filename(), reason)) {
        case Attempt::Watched:
            state.how = FolderState::How::WaitingFor;
            state.detail = std::move(reason);
            return {};
        case Attempt::Failed:
            return reason;
        case Attempt::Missing:
            missing = std::move(parent);
            break;
        }
    }
}

// If /srv/link is a link, /srv/link/films gives (/srv/link, films) and then (/srv, link); /srv
// adds nothing unless it is a link too. A bare root gives an empty list.
std::vector<std::pair<fs::path, fs::path>> FolderWatcher::placesOf(const fs::path& folder)
{
    std::error_code ec;
    fs::path path = fs::absolute(folder, ec).lexically_normal();
    if (ec)
        return {};
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    std::vector<std::pair<fs::path, fs::path>> places;
    for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
        if (at == path || fs::is_symlink(at, ec))
            places.emplace_back(at.parent_path(), at.filename());
    }
    return places;
}

namespace {

std::string intervalText(std::chrono::milliseconds interval)
{
    if (interval.count() % 1000 == 0)
        return std::to_string(interval.count() / 1000) + " s";
    return std::to_string(interval.count()) + " ms";
}

std::string joined(const std::vector<std::string>& folders)
{
    std::string text;
    for (const std::string& folder : folders)
        text += (text.empty() ? "" : ", ") + folder;
    return text;
}

} // namespace

// Compares states_ with the previous report, so a folder is mentioned only when it starts being
// polled, its cause changes, or it stops being polled. One dropped from the list leaves the report
// silently.
std::vector<std::string> FolderWatcher::followingNews()
{
    using How = FolderState::How;
    std::map<std::string, std::string> polled;
    // Each cause once, in the order its first folder comes.
    std::vector<std::pair<std::string, std::vector<std::string>>> fallen;
    std::vector<std::string> back;
    for (const FolderState& state : states_) {
        const auto was = reported_.find(state.folder);
        // Waiting for a missing folder counts as watching here, since events will announce it.
        if (state.how != How::Polled) {
            if (was != reported_.end())
                back.push_back(state.folder);
            continue;
        }
        polled.emplace(state.folder, state.detail);
        if (was != reported_.end() && was->second == state.detail)
            continue;
        auto cause = std::find_if(fallen.begin(), fallen.end(), [&](const auto& c) { return c.first == state.detail; });
        if (cause == fallen.end())
            cause = fallen.insert(fallen.end(), {state.detail, {}});
        cause->second.push_back(state.folder);
    }
    reported_ = std::move(polled);

    std::vector<std::string> lines;
    for (const auto& [why, folders] : fallen)
        lines.push_back("Polling every " + intervalText(options_.pollInterval) + " instead of watching " + joined(folders)
                        + ": " + why);
    if (!back.empty())
        lines.push_back("Watching " + joined(back) + " again");
    return lines;
}

// Call it with mutex_ released: a log function that asks for states() would otherwise deadlock.
void FolderWatcher::tell(const std::vector<std::string>& lines) const
{
    if (!options_.log)
        return;
    for (const std::string& line : lines)
        options_.log(line);
}

int FolderWatcher::waitMilliseconds(const std::optional<Clock::time_point>& dueAt) const
{
    std::optional<Clock::time_point> next = dueAt;
    if (polling_ && (!next || nextPoll_ < *next))
        next = nextPoll_;
    if (!next)
        return -1;
    // Rounded up, so 0.4 ms left becomes 1 ms and the thread does not spin on zero waits until the
    // deadline.
    const auto wait = std::chrono::ceil<Milliseconds>(*next - Clock::now()).count();
    // An overdue deadline gives 0. A 90 s wait is cut to 60 s, and the remainder is computed on
    // the next pass.
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

bool FolderWatcher::rebuildNow(bool due, std::optional<Clock::time_point>& dueAt)
{
    bool fire = false;
    const Clock::time_point now = Clock::now();
    // Later events do not move the deadline: with 500 ms gathering, events at 0 and 400 ms fire at
    // 500, so a steady stream cannot postpone the rebuild forever.
    if (due && !dueAt)
        dueAt = now + options_.coalesce;
    if (dueAt && now >= *dueAt) {
        dueAt.reset();
        fire = true;
    }
    if (polling_ && now >= nextPoll_) {
        // Counted from now, so polls missed during a long rebuild do not pile up.
        nextPoll_ = now + options_.pollInterval;
        fire = true;
    }
    return fire;
}

FolderWatcher::FolderWatcher(std::function<void()> rebuild) : FolderWatcher(std::move(rebuild), Options{}) {}

void FolderWatcher::setPollInterval(Milliseconds interval)
{
    {
        std::lock_guard lock(mutex_);
        options_.pollInterval = interval;
        nextPoll_ = Clock::now() + interval;
    }
    // The thread may be asleep on the old deadline; waking it makes it compute a new wait.
    wake();
}

std::vector<FolderWatcher::FolderState> FolderWatcher::states() const
{
    std::lock_guard lock(mutex_);
    return states_;
}

// Must not run on the watcher's own thread, which cannot join itself. Whatever the thread uses may
// be released only after this returns.
void FolderWatcher::stopThread()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
}
