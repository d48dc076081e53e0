// File identities on Windows: volume serial number and file index of a handle.
#include "catalogue/file_identity.h"

#include <windows.h>

#include "catalogue/windows_text.h"

std::optional<FileStatus> StatusOfHandle(void* handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(static_cast<HANDLE>(handle), &info))
        return std::nullopt;
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::uint64_t written =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // ChangeTime is what a folder listing reports too; a file system that
    // keeps none (FAT) gives 0 both ways.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(static_cast<HANDLE>(handle), FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    return FileStatus{WindowsFileIdentity(info.dwVolumeSerialNumber, index), static_cast<std::int64_t>(size), folder,
                      !folder, WindowsFileTimeToUnixNanoseconds(static_cast<std::int64_t>(written)),
                      WindowsFileTimeToUnixNanoseconds(basic.ChangeTime.QuadPart)};
}

std::optional<FileStatus> StatusOf(const std::string& path)
{
    const std::optional<std::wstring> wide = widenAnsi(path);
    if (!wide || wide->empty())
        return std::nullopt;
    // No access asked for: attributes only, so no file is locked out, nothing
    // is read, and a folder opens too (backup semantics). Links are followed.
    const HANDLE handle = ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<FileStatus> status = StatusOfHandle(handle);
    ::CloseHandle(handle);
    return status;
}
