// The recording log and panel host.
#include "tests/support/recording.h"

#include <algorithm>

void RecordingLog::append(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

std::vector<std::string> RecordingLog::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

int RecordingLog::countOf(const std::string& line) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

bool RecordingLog::waitFor(const std::string& line, int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count(lines_.begin(), lines_.end(), line) >= count;
    });
}

TransferHandle RecordingDisplay::show(std::string fileName, TransferClient client, std::int64_t size)
{
    TransferHandle handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_++;
        panels_.push_back({handle, Panel{std::move(fileName), std::move(client.address), size, 0, 0,
                                         std::move(client.protocol), client.port}});
    }
    changed_.notify_all();
    return handle;
}

void RecordingDisplay::setProgress(TransferHandle handle, std::int64_t position)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, panel] : panels_)
        if (id == handle)
            panel.position = position;
}

void RecordingDisplay::sent(TransferHandle handle, std::int64_t first, std::int64_t count)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, panel] : panels_)
        if (id == handle) {
            panel.position = first + count;
            panel.bytesSent += count;
        }
}

void RecordingDisplay::remove(TransferHandle handle)
{
    {
        std::lock_guard lock(mutex_);
        std::erase_if(panels_, [&](const auto& entry) { return entry.first == handle; });
    }
    changed_.notify_all();
}

std::vector<RecordingDisplay::Panel> RecordingDisplay::panels() const
{
    std::lock_guard lock(mutex_);
    std::vector<Panel> result;
    for (const auto& entry : panels_)
        result.push_back(entry.second);
    return result;
}

bool RecordingDisplay::waitForPanels(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return panels_.size() == count; });
}
