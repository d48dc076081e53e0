// The process-wide table of files held open exclusively, and what both modes of OpenFile share.
#include "server/open_files.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

// Keyed by the file's identity: device and inode on Linux, volume serial
// number and file index on Windows (not the change time, which a write moves
// while the file stays the one held).
std::mutex tableMutex;
std::set<FileIdentity>& heldFiles()
{
    static std::set<FileIdentity> files;
    return files;
}

} // namespace

OpenFile::~OpenFile()
{
    close();
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoFile)), size_(other.size_), identity_(other.identity_),
      held_(std::exchange(other.held_, false))
{
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoFile);
        size_ = other.size_;
        identity_ = other.identity_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

Expected<std::optional<OpenFile>> OpenFile::open(const std::string& path, FileIdentity expected, std::int64_t changed,
                                                 Mode mode, OpenFile* replacing)
{
    Expected<std::optional<OpenFile>> checked = openChecked(path, expected, changed);
    if (!checked || !checked->has_value())
        return checked;
    OpenFile file = std::move(**checked);
    if (replacing != nullptr)
        replacing->close();
    if (mode == Mode::Exclusive) {
        std::lock_guard lock(tableMutex);
        if (!heldFiles().insert(file.identity_).second)
            return Failure{"open " + path + ": already open on another connection"}; // `file` closes
        file.held_ = true;
    }
    return std::optional<OpenFile>(std::move(file));
}

void OpenFile::close()
{
    if (fd_ == kNoFile)
        return;
    closeNative(std::exchange(fd_, kNoFile));
    if (std::exchange(held_, false)) {
        std::lock_guard lock(tableMutex);
        heldFiles().erase(identity_);
    }
}
