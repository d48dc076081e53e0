// Files opened for clients on Windows: CreateFileW, checks on the handle, positioned reads.
#include "server/open_files.h"

// <windows.h> declares a function named OpenFile, which would hide the class.
#define OpenFile WindowsOpenFile
#include <windows.h>
#undef OpenFile

#include <algorithm>

#include "catalogue/windows_text.h"

namespace {

HANDLE native(NativeFile file)
{
    return static_cast<HANDLE>(file);
}

bool missing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME
        || code == ERROR_BAD_NETPATH || code == ERROR_BAD_PATHNAME || code == ERROR_DIRECTORY;
}

} // namespace

Expected<std::optional<OpenFile>> OpenFile::openChecked(const std::string& path, FileIdentity expected,
                                                         std::int64_t changed)
{
    // The path is ANSI code page bytes; the file API takes it as UTF-16.
    const std::optional<std::wstring> wide = widenAnsi(path);
    if (!wide || wide->empty())
        return std::optional<OpenFile>();
    // Others may go on reading, writing, renaming or deleting it, as on Linux.
    // The checks are made on the handle opened, with no second lookup by name.
    const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A folder cannot be opened as a file at all: it is no regular file,
        // as on Linux, not a failure of the connection.
        const DWORD attributes = code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
        if (missing(code) || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
            return std::optional<OpenFile>();
        return Failure{"open " + path + ": " + windowsErrorText(code)};
    }
    // Serve only files on a disk (a device name such as CON, NUL or COM1, a
    // pipe or a folder is no regular file), and only the file the scan saw:
    // another one put at the path since (renamed, copied or linked there) has
    // another identity, or, reusing a deleted file's index, another change time.
    const std::optional<FileStatus> status =
        ::GetFileType(handle) == FILE_TYPE_DISK ? StatusOfHandle(handle) : std::nullopt;
    if (!status || status->folder || status->identity != expected || status->changed != changed) {
        ::CloseHandle(handle);
        return std::optional<OpenFile>();
    }
    // A handle is blocking unless opened for overlapped I/O, which it is not.
    OpenFile file;
    file.fd_ = handle;
    file.size_ = status->size;
    file.identity_ = status->identity;
    return std::optional<OpenFile>(std::move(file));
}

std::optional<std::int64_t> OpenFile::readAt(char* into, std::size_t count, std::int64_t offset)
{
    if (offset < 0)
        return std::nullopt;
    std::size_t done = 0;
    auto at = static_cast<std::uint64_t>(offset);
    while (done < count) {
        // Each read names its offset, as pread does.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
        if (!::ReadFile(native(fd_), into + done, want, &n, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += n;
        at += n;
    }
    return static_cast<std::int64_t>(done);
}

std::optional<std::int64_t> OpenFile::sizeNow() const
{
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(native(fd_), &size))
        return std::nullopt;
    return static_cast<std::int64_t>(size.QuadPart);
}

void OpenFile::closeNative(NativeFile fd)
{
    ::CloseHandle(native(fd));
}
