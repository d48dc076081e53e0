// Where the folder list's store file lives: the rule, alike on every platform.
#include "app/store_location.h"

#include <cstdlib>
#include <system_error>

#include "app/store_location_parts.h"
#include "catalogue/directory_list.h"

namespace fs = std::filesystem;

namespace store_location {

// An empty value counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME. The value is
// copied because getenv()'s storage may change with the environment.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Decides from `facts` alone and touches no file system, so any combination can be tried without
// setting up folders.
Expected<Choice, LocateFailure> choose(const Facts& facts) {
    // An explicit folder ends the rule here, before the refusal below can apply. `systemStore`
    // only picks the label: the folder comes from `storeOption` in both cases, so --system has to
    // fill that in as well.
    if (facts.storeOption) return Choice{*facts.storeOption, facts.use.systemStore ? Source::System : Source::Option};
    std::optional<Choice> choice;
    bool holdsStore = false;
    // A store already beside the program wins even in a read-only or system folder. Without one,
    // root running from /usr/bin finds the folder writable but a system one, and goes on to the
    // configuration folder.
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
    // Root running `shares` from /usr/bin, with the system folder present and no store file in its
    // own configuration folder, is refused here; once that file exists, it is chosen. A server
    // start has `storeCommand` false and passes.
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
        // Turns /srv/a/../films into /srv/films by its text alone, without following links. If no
        // absolute path can be had, the option stays as typed.
        facts.storeOption = error ? *storeOption : absolute.lexically_normal();
    }
    facts.programFolder = programFolder();
    std::error_code error;
    // The error_code form makes a folder that cannot be examined count as holding no store,
    // instead of throwing.
    facts.programFolderHoldsStore = fs::exists(facts.programFolder / DirectoryList::kStoreName, error);
    facts.programFolderWritable = writable(facts.programFolder);
    facts.programFolderIsSystem = isSystemProgramFolder(facts.programFolder);
    facts.configFolder = configFolder();
    if (facts.configFolder)
        facts.configFolderHoldsStore = fs::exists(*facts.configFolder / DirectoryList::kStoreName, error);
    facts.use = use;
    facts.administrator = runsAsServiceAdministrator();
    facts.systemStoreExists = systemFolderExists();
    return facts;
}

Expected<fs::path> prepare(const Choice& choice) {
    std::error_code error;
    // Has to come before create_directories(), which would otherwise make the missing system
    // folder.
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

// Runs the three steps in order and stops at the first failure. One from prepare() leaves
// `ambiguous` false, so it counts as a fault of the system, not of the command line.
Expected<Located, LocateFailure> locate(const std::optional<fs::path>& storeOption, Use use) {
    const Expected<Choice, LocateFailure> choice = choose(gather(storeOption, use));
    if (!choice) return choice.failure();
    Expected<fs::path> path = prepare(*choice);
    if (!path) return LocateFailure{path.failure()};
    return Located{std::move(*path), choice->source};
}

// The folders are compared as paths, so /var/lib/reelhouse/directories.cds gives
// /var/lib/reelhouse/media.db under either option, while a store elsewhere gives an empty path.
std::filesystem::path detailsCache(const Located& store) {
    // The system unit names its folder with --store rather than --system.
    const bool system = store.source == Source::System || store.storePath.parent_path() == fs::path(kSystemFolder);
    return system ? store.storePath.parent_path() / "media.db" : fs::path();
}

} // namespace store_location
