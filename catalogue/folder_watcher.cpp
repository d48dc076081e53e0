// The folder watcher, alike on every platform: which folders to watch, and when a rebuild is due.
#include "catalogue/folder_watcher.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> FoldersToWatch(std::span<const ShareRowText> rows)
{
    std::vector<std::string> folders;
    for (const ShareRowText& row : rows) {
        if (row.directory.empty() || row.mask.empty())
            continue;
        SearchPlace place = SearchPlaceOf(row.directory, row.mask);
        if (place.namePattern.empty())
            continue;
        if (std::find(folders.begin(), folders.end(), place.folder) == folders.end())
            folders.push_back(std::move(place.folder));
    }
    return folders;
}

std::vector<ShareRowText> RebuildAndWatch(const DirectoryList& list, ShareCatalogue& catalogue,
                                          FolderWatcher* watcher, bool follow, const ScanOptions& options)
{
    std::vector<ShareRowText> rows = RowTexts(list);
    // Watches first, then the scan: whatever changes after the watches are
    // set raises another rebuild, so nothing falls between the two.
    if (watcher)
        watcher->watch(follow ? FoldersToWatch(rows) : std::vector<std::string>{});
    RebuildShareList(list, catalogue, options);
    return rows;
}

std::string FolderWatcher::waitForFolder(fs::path missing, FolderState& state, const TryParent& tryParent)
{
    if (!missing.has_filename())
        missing = missing.parent_path();
    std::string reason;
    for (;;) {
        fs::path parent = missing.parent_path();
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

int FolderWatcher::waitMilliseconds(const std::optional<Clock::time_point>& dueAt) const
{
    std::optional<Clock::time_point> next = dueAt;
    if (polling_ && (!next || nextPoll_ < *next))
        next = nextPoll_;
    if (!next)
        return -1;
    const auto wait = std::chrono::ceil<Milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

bool FolderWatcher::rebuildNow(bool due, std::optional<Clock::time_point>& dueAt)
{
    bool fire = false;
    const Clock::time_point now = Clock::now();
    if (due && !dueAt)
        dueAt = now + options_.coalesce;
    if (dueAt && now >= *dueAt) {
        dueAt.reset();
        fire = true;
    }
    if (polling_ && now >= nextPoll_) {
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
    wake();
}

std::vector<FolderWatcher::FolderState> FolderWatcher::states() const
{
    std::lock_guard lock(mutex_);
    return states_;
}

void FolderWatcher::stopThread()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
}
