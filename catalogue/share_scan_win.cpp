// The catalogue scan's folder search on Windows: one folder's listing, with each file's id.
#include "catalogue/share_scan.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "catalogue/share_scan_parts.h"
#include "catalogue/windows_text.h"

namespace {

struct HandleCloser {
    void operator()(void* handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Opens a folder, or a file with no access at all (for its status only); links
// are followed. Null when nothing can be opened there.
Handle openShared(const std::wstring& path, DWORD access)
{
    const HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// A file system without 64-bit file ids (some network shares, and files of
// ReFS whose id needs 128 bits) reports 0 or all ones in a listing.
bool usableId(const LARGE_INTEGER& id)
{
    return id.QuadPart != 0 && id.QuadPart != -1;
}

// What a listed entry names. Usually the listing says it all: the file id with
// the folder's volume serial number, and the size. A link (any reparse point)
// is listed with its own id, so the file it leads to is opened for its
// identity and size, as a client's open would reach it; when nothing is there
// (a dangling link) the link itself is what is listed.
ScanItem examine(const std::wstring& folder, const FILE_ID_BOTH_DIR_INFO& found, std::uint32_t volumeSerial,
                 std::string name)
{
    const bool link = (found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    std::int64_t size = found.EndOfFile.QuadPart;
    FileIdentity identity = WindowsFileIdentity(volumeSerial, static_cast<std::uint64_t>(found.FileId.QuadPart));
    // A dangling link leads to no file to serve.
    bool regularFile = !link && (found.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    std::int64_t modified = WindowsFileTimeToUnixNanoseconds(found.LastWriteTime.QuadPart);
    std::int64_t changed = WindowsFileTimeToUnixNanoseconds(found.ChangeTime.QuadPart);
    if (link || !usableId(found.FileId)) {
        const std::wstring path = folder + std::wstring(found.FileName, found.FileNameLength / sizeof(WCHAR));
        const Handle target = openShared(path, 0);
        if (const std::optional<FileStatus> status = target ? StatusOfHandle(target.get()) : std::nullopt) {
            size = status->folder ? 0 : status->size;
            identity = status->identity;
            regularFile = status->regularFile;
            modified = status->modified;
            changed = status->changed;
        }
    }
    return MakeScanItem(std::move(name), size, identity, regularFile, modified, changed);
}

// Calls `take` with each entry of the folder open as `handle`, and its name
// (which `take` may move from).
// Every attribute comes back: hidden, system, read-only, folders, "." and "..".
// A name the ANSI code page cannot hold could not be opened by the path a
// client gets: it is left out.
template <typename Take>
void forEachListed(HANDLE handle, Take&& take)
{
    std::vector<LONGLONG> buffer(8 * 1024); // 64 KiB, aligned as the entries must be
    char* const batch = reinterpret_cast<char*>(buffer.data());
    FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(handle, next, batch, static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
        next = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto& found = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(batch + at);
            std::optional<std::string> name =
                narrowToAnsi(std::wstring_view(found.FileName, found.FileNameLength / sizeof(WCHAR)));
            if (name)
                take(found, *name);
            if (found.NextEntryOffset == 0)
                break;
            at += found.NextEntryOffset;
        }
    }
    // ERROR_NO_MORE_FILES ends every listing; another error ends it early, and
    // what was read so far is listed, as on Linux.
}

// `path` with a separator at its end.
std::optional<std::wstring> folderPath(const std::string& path)
{
    const bool endsInSeparator = !path.empty() && (path.back() == '\\' || path.back() == '/');
    return widenAnsi(endsInSeparator ? path : path + "\\");
}

} // namespace

// Links are not told apart by where they lead on Windows yet (see
// AddMatchingFiles): a link to a folder (a junction, a symbolic link) is
// followed wherever it leads, and the identity of the folder it reaches keeps
// a loop from being walked twice.
std::vector<ScanItem> SubfoldersOf(const std::string& path, const std::vector<std::string>*)
{
    std::vector<ScanItem> subfolders;
    const std::optional<std::wstring> folder = folderPath(path);
    const Handle handle = folder ? openShared(*folder, FILE_LIST_DIRECTORY) : nullptr;
    const std::optional<FileStatus> own = handle ? StatusOfHandle(handle.get()) : std::nullopt;
    if (!own || !own->folder)
        return subfolders;
    const auto volumeSerial = static_cast<std::uint32_t>(own->identity.device);
    forEachListed(handle.get(), [&](const FILE_ID_BOTH_DIR_INFO& found, std::string& name) {
        if ((found.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || name == "." || name == "..")
            return;
        FileIdentity identity = WindowsFileIdentity(volumeSerial, static_cast<std::uint64_t>(found.FileId.QuadPart));
        if ((found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !usableId(found.FileId)) {
            const std::wstring at = *folder + std::wstring(found.FileName, found.FileNameLength / sizeof(WCHAR));
            const Handle target = openShared(at, 0);
            const std::optional<FileStatus> status = target ? StatusOfHandle(target.get()) : std::nullopt;
            if (!status || !status->folder)
                return; // dangling: nothing to search
            identity = status->identity;
        }
        subfolders.push_back(MakeScanItem(std::move(name), 0, identity, false, 0, 0));
    });
    std::sort(subfolders.begin(), subfolders.end(), ScanItemBefore);
    return subfolders;
}

// The search reads the whole folder through its handle (the file ids come with
// each batch of names, so listing a folder costs no open per file) and matches
// each long name with MatchesMask, rather than handing the mask to the host's
// search. The host's own matching also tries each file's 8.3 short name, so
// "*.htm" would list "page.html" (short name PAGE~1.HTM) and "*.avi" could list
// a name that does not end in ".avi" at all, depending on whether short names
// are enabled on that volume; it also gives "?", "<", ">" and a trailing "."
// meanings of their own. One matcher keeps a row's result the same on every
// machine and on both platforms: '*' and '?' as the operator reads them,
// letters without regard to case (as the host compares names), "*.*" for
// every name.
// Links are not told apart by where they lead on Windows yet: every match is
// listed, and `insideFolders` is not consulted.
void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out,
                      const std::vector<std::string>*)
{
    if (directory.empty() || mask.empty())
        return;

    const SearchPlace place = SearchPlaceOf(directory, mask);
    if (place.namePattern.empty())
        return;
    const std::string_view namePattern = place.namePattern;
    const std::optional<std::wstring> folder = folderPath(place.folder);
    if (!folder)
        return;
    const Handle handle = openShared(*folder, FILE_LIST_DIRECTORY);
    if (!handle)
        return;
    // Every entry of the listing is on the folder's volume, links aside.
    const std::optional<FileStatus> own = StatusOfHandle(handle.get());
    if (!own || !own->folder)
        return;
    const auto volumeSerial = static_cast<std::uint32_t>(own->identity.device);

    std::vector<ScanItem> items;
    forEachListed(handle.get(), [&](const FILE_ID_BOTH_DIR_INFO& found, std::string& name) {
        if (MatchesMask(name, namePattern))
            items.push_back(examine(*folder, found, volumeSerial, std::move(name)));
    });

    std::sort(items.begin(), items.end(), ScanItemBefore);
    out.reserve(out.size() + items.size());
    for (ScanItem& item : items)
        out.push_back(ShareEntry{std::move(item.name), directory, item.size, item.identity, item.regularFile,
                                 item.modified, item.changed});
}

std::string ShareFolder(const std::string& directory, const std::string& mask)
{
    if (directory.empty() || mask.empty())
        return {};
    const SearchPlace place = SearchPlaceOf(directory, mask);
    return place.namePattern.empty() ? std::string() : place.folder;
}
