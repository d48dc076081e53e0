// Where the folder list's store file lives.
#include "app/store_location.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "catalogue/directory_list.h"

namespace fs = std::filesystem;

namespace store_location {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path programFolder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::path(buffer).parent_path();
#else
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path(error) : self.parent_path();
#endif
}

std::optional<fs::path> configFolder() {
#ifdef _WIN32
    if (const auto appData = environment("APPDATA")) return fs::path(*appData) / "Reelhouse";
    return std::nullopt;
#else
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (const auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "reelhouse";
    std::optional<std::string> home = environment("HOME");
    if (!home) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
            home = entry->pw_dir;
    }
    if (!home) return std::nullopt;
    return fs::path(*home) / ".config" / "reelhouse";
#endif
}

bool writable(const fs::path& folder) {
#ifdef _WIN32
    // A probe file tells what the access rules of the folder allow.
    const fs::path probe = folder / ".reelhouse-write-probe";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
#else
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

bool isSystemProgramFolder(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;
    return false;
#else
    static constexpr std::array kSystemFolders = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/libexec",
        "/usr/local/bin", "/usr/local/sbin", "/usr/local/games",
    };
    std::error_code error;
    const fs::path real = fs::weakly_canonical(folder, error);
    for (const char* system : kSystemFolders) {
        std::error_code ignored;
        if (folder == system || (!error && real == fs::weakly_canonical(system, ignored))) return true;
    }
    return false;
#endif
}

} // namespace

Expected<Choice, LocateFailure> choose(const Facts& facts) {
    if (facts.storeOption) return Choice{*facts.storeOption, facts.use.systemStore ? Source::System : Source::Option};
    std::optional<Choice> choice;
    bool holdsStore = false;
    if (facts.programFolderHoldsStore || (facts.programFolderWritable && !facts.programFolderIsSystem)) {
        choice = Choice{facts.programFolder, Source::BesideProgram};
        holdsStore = facts.programFolderHoldsStore;
    } else if (facts.configFolder) {
        choice = Choice{*facts.configFolder, Source::ConfigFolder};
        holdsStore = facts.configFolderHoldsStore;
    } else {
        return LocateFailure{{"no folder for the folder list: " + facts.programFolder.string() +
                              " is not writable and no home folder is known (set HOME or XDG_CONFIG_HOME, or "
                              "give --store DIR)"}};
    }
    if (facts.use.storeCommand && facts.administrator && facts.systemStoreExists && !holdsStore)
        return LocateFailure{{std::string("which folder list? the system service's: add --system (") + kSystemFolder +
                              "/" + DirectoryList::kStoreName + "); this user's own: add --store " +
                              choice->folder.string()},
                             true};
    return *choice;
}

Facts gather(const std::optional<fs::path>& storeOption, Use use) {
    Facts facts;
    if (storeOption) {
        // Absolute, so that the line saying which file is used names it wherever it is read.
        std::error_code error;
        const fs::path absolute = fs::absolute(*storeOption, error);
        facts.storeOption = error ? *storeOption : absolute.lexically_normal();
    }
    facts.programFolder = programFolder();
    std::error_code error;
    facts.programFolderHoldsStore = fs::exists(facts.programFolder / DirectoryList::kStoreName, error);
    facts.programFolderWritable = writable(facts.programFolder);
    facts.programFolderIsSystem = isSystemProgramFolder(facts.programFolder);
    facts.configFolder = configFolder();
    if (facts.configFolder) facts.configFolderHoldsStore = fs::exists(*facts.configFolder / DirectoryList::kStoreName, error);
    facts.use = use;
#ifndef _WIN32 // no system service on Windows
    const passwd* serviceUser = ::getpwnam(kSystemUser);
    facts.administrator = ::geteuid() == 0 || (serviceUser && serviceUser->pw_uid == ::geteuid());
    facts.systemStoreExists = fs::is_directory(kSystemFolder, error);
#endif
    return facts;
}

Expected<fs::path> prepare(const Choice& choice) {
    std::error_code error;
    if (choice.source == Source::System && !fs::is_directory(choice.folder, error))
        return Failure{"use " + choice.folder.string() +
                       " for the folder list: no such folder (the package's installation makes it)"};
    fs::create_directories(choice.folder, error);
    if (error) return Failure{"make the folder " + choice.folder.string() + ": " + error.message()};
    if (!fs::is_directory(choice.folder, error))
        return Failure{"use " + choice.folder.string() + " for the folder list: not a folder"};
    return choice.folder / DirectoryList::kStoreName;
}

std::string describe(const fs::path& storePath, Source source) {
    const char* why = source == Source::Option          ? "given with --store"
                      : source == Source::System        ? "the system service's, --system"
                      : source == Source::BesideProgram ? "beside the program"
                                                        : "the configuration folder";
    return "folder list: " + storePath.string() + " (" + why + ")";
}

Expected<Located, LocateFailure> locate(const std::optional<fs::path>& storeOption, Use use) {
    const Expected<Choice, LocateFailure> choice = choose(gather(storeOption, use));
    if (!choice) return choice.failure();
    Expected<fs::path> path = prepare(*choice);
    if (!path) return LocateFailure{path.failure()};
    return Located{std::move(*path), choice->source};
}

} // namespace store_location
