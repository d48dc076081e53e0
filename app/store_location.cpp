// Where the folder list's store file lives: the rule, alike on every platform.
#include "app/store_location.h"

#include <cstdlib>
#include <system_error>

#include "app/store_location_parts.h"
#include "catalogue/directory_list.h"

namespace fs = std::filesystem;

namespace store_location {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

Expected<Choice> choose(const Facts& facts) {
    if (facts.storeOption) return Choice{*facts.storeOption, Source::Option};
    if (facts.programFolderHoldsStore || (facts.programFolderWritable && !facts.programFolderIsSystem))
        return Choice{facts.programFolder, Source::BesideProgram};
    if (facts.configFolder) return Choice{*facts.configFolder, Source::ConfigFolder};
    return Failure{"no folder for the folder list: " + facts.programFolder.string() +
                   " is not writable and no home folder is known (set HOME or XDG_CONFIG_HOME, or give --store DIR)"};
}

Facts gather(const std::optional<fs::path>& storeOption) {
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
    return facts;
}

Expected<fs::path> prepare(const Choice& choice) {
    std::error_code error;
    fs::create_directories(choice.folder, error);
    if (error) return Failure{"make the folder " + choice.folder.string() + ": " + error.message()};
    if (!fs::is_directory(choice.folder, error))
        return Failure{"use " + choice.folder.string() + " for the folder list: not a folder"};
    return choice.folder / DirectoryList::kStoreName;
}

std::string describe(const fs::path& storePath, Source source) {
    const char* why = source == Source::Option          ? "given with --store"
                      : source == Source::BesideProgram ? "beside the program"
                                                        : "the configuration folder";
    return "folder list: " + storePath.string() + " (" + why + ")";
}

Expected<Located> locate(const std::optional<fs::path>& storeOption) {
    const Expected<Choice> choice = choose(gather(storeOption));
    if (!choice) return choice.failure();
    Expected<fs::path> path = prepare(*choice);
    if (!path) return path.failure();
    return Located{std::move(*path), choice->source};
}

} // namespace store_location
