// Tests of where the store file lives.
#include "app/store_location.h"

#include <gtest/gtest.h>

#include "tests/support/fs_support.h"

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;
using store_location::Source;

namespace {

// Checks the choice of the store's folder as a pure rule: a test fills in facts about the machine
// and compares the folder and the reason that come back. One table covers the general order of
// preference, a second the case where an administrator may have meant the service's list. The
// remaining tests touch the real system: they create folders, read the environment and look at
// where the test program runs. The last one checks which stores keep their media details beside
// them.
struct Row {
    const char* name;
    bool holdsStore;
    bool writable;
    bool system;
    const char* storeOption; // nullptr: not given
    bool hasConfigFolder;
    const char* expectedFolder; // nullptr: no choice
    Source expectedSource;
};

class StoreLocationRule : public testing::TestWithParam<Row> {};

TEST_P(StoreLocationRule, ChoosesTheFolder) {
    const Row& r = GetParam();
    // Facts that a row does not mention keep their default values, so this table says nothing
    // about administrators or a system store.
    store_location::Facts facts;
    if (r.storeOption) facts.storeOption = fs::path(r.storeOption);
    facts.programFolder = "/opt/prog";
    facts.programFolderHoldsStore = r.holdsStore;
    facts.programFolderWritable = r.writable;
    facts.programFolderIsSystem = r.system;
    if (r.hasConfigFolder) facts.configFolder = fs::path("/home/ann/.config/reelhouse");

    const auto choice = store_location::choose(facts);
    // Without a folder there is no choice to compare, so the row's source is not looked at. The
    // message must name --store, the way out that is left to the user.
    if (!r.expectedFolder) {
        ASSERT_FALSE(choice.ok());
        EXPECT_NE(choice.error().find("--store"), std::string::npos) << choice.error();
        return;
    }
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(choice->folder, fs::path(r.expectedFolder));
    EXPECT_EQ(choice->source, r.expectedSource);
}

constexpr const char* kConfig = "/home/ann/.config/reelhouse";

// Read together, the rows give the order: the option first, then a store already beside the
// program, then the program's folder if it is writable and no system folder, then the
// configuration folder. If that is missing too, the choice fails. A store that already exists
// beside the program wins even in a read-only or system folder, so an existing list is not left
// behind.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreLocationRule,
    testing::Values(
        Row{"writable_folder", false, true, false, nullptr, true, "/opt/prog", Source::BesideProgram},
        Row{"read_only_folder", false, false, false, nullptr, true, kConfig, Source::ConfigFolder},
        Row{"existing_file_beside_read_only_program", true, false, false, nullptr, true, "/opt/prog",
            Source::BesideProgram},
        Row{"store_option_wins_over_existing_file", true, true, false, "/var/lib/reelhouse", true,
            "/var/lib/reelhouse", Source::Option},
        Row{"system_folder_writable_by_root", false, true, true, nullptr, true, kConfig, Source::ConfigFolder},
        Row{"system_folder_already_holding_the_file", true, true, true, nullptr, true, "/opt/prog",
            Source::BesideProgram},
        Row{"no_home_and_read_only_folder", false, false, false, nullptr, false, nullptr, Source::Option},
        Row{"no_home_but_store_option", false, false, false, "/srv/r", false, "/srv/r", Source::Option}),
    [](const auto& info) { return std::string(info.param.name); });

// Root or the service's user running a store command with no store named.
struct Guess {
    const char* name;
    bool storeCommand;
    bool administrator;
    bool systemStoreExists;
    bool ownStoreExists;
    bool systemOption;
    const char* expectedFolder; // nullptr: refused as ambiguous
};

class StoreLocationGuess : public testing::TestWithParam<Guess> {};

TEST_P(StoreLocationGuess, RefusesOnlyWhenTheServiceListIsTheLikelyTarget) {
    const Guess& g = GetParam();
    store_location::Facts facts;
    facts.programFolder = "/usr/bin";
    // Writable but a system folder, as root finds /usr/bin. This rules out the program's folder
    // and leaves the configuration folder against the service's.
    facts.programFolderWritable = true;
    facts.programFolderIsSystem = true;
    facts.configFolder = fs::path(kConfig);
    facts.configFolderHoldsStore = g.ownStoreExists;
    // Filled by position, the --system flag before the store command flag. Both are bool, so
    // swapping them would still compile.
    facts.use = {g.systemOption, g.storeCommand};
    // --system also arrives as a store folder, in the form the command-line parser gives it.
    if (g.systemOption) facts.storeOption = fs::path(store_location::kSystemFolder);
    facts.administrator = g.administrator;
    facts.systemStoreExists = g.systemStoreExists;

    const auto choice = store_location::choose(facts);
    if (!g.expectedFolder) {
        ASSERT_FALSE(choice.ok());
        // Marks a refusal for doubt, as opposed to having no folder at all. The message then has
        // to offer both answers: --system, and --store with the user's own folder.
        EXPECT_TRUE(choice.failure().ambiguous);
        EXPECT_NE(choice.error().find("--system"), std::string::npos) << choice.error();
        EXPECT_NE(choice.error().find(std::string("--store ") + kConfig), std::string::npos) << choice.error();
        return;
    }
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(choice->folder, fs::path(g.expectedFolder));
    EXPECT_EQ(choice->source, g.systemOption ? Source::System : Source::ConfigFolder);
}

// A refusal takes all of these at once: a store command, an administrator, an existing system
// store, no store of their own and no --system. Each row after the first changes exactly one of
// them and gets a folder.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreLocationGuess,
    testing::Values(Guess{"administrator_without_own_store", true, true, true, false, false, nullptr},
                    Guess{"administrator_with_own_store", true, true, true, true, false, kConfig},
                    Guess{"system_option", true, true, true, false, true, "/var/lib/reelhouse"},
                    Guess{"ordinary_user", true, false, true, false, false, kConfig},
                    Guess{"no_system_service_installed", true, true, false, false, false, kConfig},
                    Guess{"the_server_itself", false, true, true, false, false, kConfig}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreLocation, PrepareMakesAMissingFolderAndRefusesAFile) {
    TempDir dir;
    const fs::path root_ = dir.path();
    // Neither "a" nor "b" exists yet, so the whole chain has to be made. What comes back is the
    // path of the store file inside it, not the folder.
    const auto made = store_location::prepare({root_ / "a" / "b", Source::ConfigFolder});
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, root_ / "a" / "b" / "directories.cds");
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));

    // A plain file now stands where the folder should be; the refusal has to name that path.
    writeFile(root_ / "plain", "x");
    const auto refused = store_location::prepare({root_ / "plain", Source::Option});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find((root_ / "plain").string()), std::string::npos) << refused.error();
}

#ifdef _WIN32
void setEnvironment(const char* name, const char* value) { ::_putenv_s(name, value); }
#else
// The 1 lets a new value replace an old one; with 0 the second XDG_CONFIG_HOME below would have no
// effect.
void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }
#endif

// The variables are set before each call because gather() reads them at that moment. They keep
// these values for the rest of the process.
TEST(StoreLocation, GatherFindsTheConfigurationFolder) {
#ifdef _WIN32
    setEnvironment("APPDATA", "C:\\Users\\ann\\AppData\\Roaming");
    EXPECT_EQ(store_location::gather(std::nullopt).configFolder, fs::path("C:\\Users\\ann\\AppData\\Roaming\\Reelhouse"));
#else
    setEnvironment("XDG_CONFIG_HOME", "/tmp/xdg-test-home");
    EXPECT_EQ(store_location::gather(std::nullopt).configFolder, fs::path("/tmp/xdg-test-home/reelhouse"));
    // A relative path is passed over as if the variable were not set, so the folder comes from
    // HOME with .config added.
    setEnvironment("XDG_CONFIG_HOME", "relative/ignored");
    setEnvironment("HOME", "/tmp/home-test");
    EXPECT_EQ(store_location::gather(std::nullopt).configFolder, fs::path("/tmp/home-test/.config/reelhouse"));
#endif
}

// The test program runs from the build folder, which is writable and no
// system folder: the store goes beside it, as beside an unpacked program.
TEST(StoreLocation, TheStoreGoesBesideTheRunningProgram) {
    const store_location::Facts facts = store_location::gather(std::nullopt);
    // Finding the test's own executable there shows that this is the program's folder and not
    // merely the current one.
    EXPECT_TRUE(fs::exists(facts.programFolder / REELHOUSE_TEST_PROGRAM)) << facts.programFolder;
    EXPECT_TRUE(facts.programFolderWritable);
    EXPECT_FALSE(facts.programFolderIsSystem);
    const auto choice = store_location::choose(facts);
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(choice->folder, facts.programFolder);
    EXPECT_EQ(choice->source, Source::BesideProgram);
}

} // namespace

TEST(StoreLocation, TheSystemServiceKeepsItsMediaDetailsBesideItsStore) {
    const fs::path system = fs::path(store_location::kSystemFolder) / "directories.cds";
    const fs::path own = fs::path("/home/ann/.config/reelhouse") / "directories.cds";
    // The folder decides, not the way it was named: the system folder gets media.db beside the
    // store whether it came from --system or from --store. For any other store here the result is
    // an empty path.
    const struct {
        const char* name;
        store_location::Located store;
        fs::path expected;
    } kCases[] = {
        {"--system", {system, store_location::Source::System}, fs::path(store_location::kSystemFolder) / "media.db"},
        {"the unit's --store", {system, store_location::Source::Option}, fs::path(store_location::kSystemFolder) / "media.db"},
        {"another --store", {own, store_location::Source::Option}, {}},
        {"the configuration folder", {own, store_location::Source::ConfigFolder}, {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(store_location::detailsCache(c.store), c.expected) << c.name;
}
