// Where the folder list's store file lives: the Windows build's folders.
#include "app/store_location_parts.h"

#include <windows.h>

namespace fs = std::filesystem;

namespace store_location {

fs::path programFolder() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::path(buffer).parent_path();
}

std::optional<fs::path> configFolder() {
    if (const auto appData = environment("APPDATA")) return fs::path(*appData) / "Reelhouse";
    return std::nullopt;
}

bool writable(const fs::path& folder) {
    // A probe file tells what the access rules of the folder allow.
    const fs::path probe = folder / ".reelhouse-write-probe";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool isSystemProgramFolder(const fs::path&) {
    return false;
}

bool runsAsServiceAdministrator() {
    return false;
}

bool systemFolderExists() {
    return false;
}

} // namespace store_location
