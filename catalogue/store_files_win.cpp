// The store file's file operations on Windows: the wide file API, paths from the ANSI code page.
#include "catalogue/store_files.h"

#include <windows.h>

#include <utility>

#include "catalogue/windows_text.h"

namespace store_files {
namespace {

const char* const kBadName = "the name is not valid in the ANSI code page";

} // namespace

std::string sqliteName(const std::string& path)
{
    // A name that does not convert goes as it is, and SQLite's own error says so.
    return ansiToUtf8(path).value_or(path);
}

Expected<void> syncFile(const std::string& path)
{
    const std::optional<std::wstring> wide = widenAnsi(path);
    if (!wide)
        return Failure{"open " + path + ": " + kBadName};
    // Writing rights are what FlushFileBuffers asks of the handle.
    const HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Failure{"open " + path + ": " + windowsErrorText(::GetLastError())};
    const bool ok = ::FlushFileBuffers(file) != 0;
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (!ok)
        return Failure{"fsync " + path + ": " + windowsErrorText(code)};
    return Done();
}

Expected<void> syncFolder(const std::string&)
{
    return Done();
}

Expected<void> replace(const std::string& from, const std::string& to)
{
    const std::optional<std::wstring> wideFrom = widenAnsi(from), wideTo = widenAnsi(to);
    if (!wideFrom || !wideTo)
        return Failure{kBadName};
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Failure{windowsErrorText(::GetLastError())};
    return Done();
}

Expected<bool> renameUnlessTaken(const std::string& from, const std::string& to)
{
    const std::optional<std::wstring> wideFrom = widenAnsi(from), wideTo = widenAnsi(to);
    if (!wideFrom || !wideTo)
        return Failure{kBadName};
    // Without MOVEFILE_REPLACE_EXISTING the move itself refuses a taken name.
    if (::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return false;
    return Failure{windowsErrorText(code)};
}

bool exists(const std::string& path)
{
    const std::optional<std::wstring> wide = widenAnsi(path);
    return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeQuietly(const std::string& path)
{
    if (const std::optional<std::wstring> wide = widenAnsi(path))
        ::DeleteFileW(wide->c_str());
}

namespace {

HANDLE handleOf(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

constexpr std::intptr_t kNoHandle = -1; // INVALID_HANDLE_VALUE

} // namespace

SaveLock::~SaveLock()
{
    // Closing the handle releases its lock.
    if (native_ != kNoHandle)
        ::CloseHandle(handleOf(native_));
}

SaveLock::SaveLock(SaveLock&& other) noexcept : native_(std::exchange(other.native_, kNoHandle)) {}

SaveLock::Attempt SaveLock::tryLock(const std::string& store)
{
    if (native_ == kNoHandle) {
        const std::optional<std::wstring> wide = widenAnsi(store + ".lock");
        if (!wide)
            return Attempt::Unavailable;
        // Everyone may open it at once; the byte lock below is what excludes.
        const HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return Attempt::Unavailable;
        native_ = reinterpret_cast<std::intptr_t>(file);
    }
    // The first byte, whether or not the file has one.
    OVERLAPPED range{};
    if (::LockFileEx(handleOf(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
        return Attempt::Held;
    const DWORD code = ::GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? Attempt::Busy : Attempt::Unavailable;
}

} // namespace store_files
