// Between the store location's rule (store_location.cpp) and each platform's folders (store_location_posix.cpp, store_location_win.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace store_location {

// An environment variable's value; nullopt when it is unset or empty.
std::optional<std::string> environment(const char* name);

// The folder the running program's file is in.
std::filesystem::path programFolder();
// The user's configuration folder for Reelhouse; nullopt when no home is known.
std::optional<std::filesystem::path> configFolder();
// Whether this process may create files in `folder`.
bool writable(const std::filesystem::path& folder);
// A folder programs are installed into by the system (never a store's place).
bool isSystemProgramFolder(const std::filesystem::path& folder);
// Whether this process is root or the system service's user (kSystemUser);
// never on Windows, which has no system service.
bool runsAsServiceAdministrator();
// Whether the system service's folder (kSystemFolder) exists; never on Windows.
bool systemFolderExists();

} // namespace store_location
