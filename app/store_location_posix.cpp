// Where the folder list's store file lives: the folders of a POSIX system.
#include "app/store_location_parts.h"

#include "app/store_location.h"

#include <array>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace store_location {

// The kernel's link names the running file however it was started, through PATH or by a relative
// name. If it cannot be read, the current folder stands in.
fs::path programFolder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path(error) : self.parent_path();
}

std::optional<fs::path> configFolder() {
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (const auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "reelhouse";
    // HOME comes before the password database, which is asked only when HOME is unset or empty, as
    // it may be for a service.
    std::optional<std::string> home = environment("HOME");
    if (!home) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
            home = entry->pw_dir;
    }
    if (!home) return std::nullopt;
    return fs::path(*home) / ".config" / "reelhouse";
}

bool writable(const fs::path& folder) {
    // Making a file in a folder takes both write and search permission on it.
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

bool isSystemProgramFolder(const fs::path& folder) {
    static constexpr std::array kSystemFolders = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/libexec",
        "/usr/local/bin", "/usr/local/sbin", "/usr/local/games",
    };
    std::error_code error;
    // Both sides are resolved because /bin is often a link to /usr/bin. The plain comparison below
    // still catches a listed name when resolving fails.
    const fs::path real = fs::weakly_canonical(folder, error);
    for (const char* system : kSystemFolders) {
        std::error_code ignored;
        if (folder == system || (!error && real == fs::weakly_canonical(system, ignored))) return true;
    }
    return false;
}

bool runsAsServiceAdministrator() {
    // Null when the system has no such user; then only root counts.
    const passwd* serviceUser = ::getpwnam(kSystemUser);
    return ::geteuid() == 0 || (serviceUser && serviceUser->pw_uid == ::geteuid());
}

bool systemFolderExists() {
    // A folder that cannot be examined counts as absent.
    std::error_code error;
    return fs::is_directory(kSystemFolder, error);
}

} // namespace store_location
