// Tests of the program's command line.
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using options::Mode;

// Feeds argument lists to the command-line parser and checks either the options that come out or
// the message that refuses them. Two tables hold most cases, one of accepted lines and one of
// refused lines, and each row becomes a test under its own name. Single tests cover the fields
// that the table of accepted lines has no column for, such as folder, mask, index and setting
// value. Every case passes through one helper that builds the argument array.
Expected<options::Options> parseWords(std::vector<const char*> words) {
    // The parser gets argc and argv as main does, so a program name has to fill index 0; without
    // it the first word of a case would take that place. The vector is a copy, so the table's row
    // stays as written.
    words.insert(words.begin(), "reelhouse");
    // No null pointer follows the last word here, so the count alone marks the end: {"shares",
    // "list"} gives 3.
    return options::parse(static_cast<int>(words.size()), words.data());
}

// One accepted line. The test checks mode, port and store for each row, so a row also states what
// has to stay unset.
struct Accepted {
    const char* name;
    std::vector<const char*> words;
    Mode mode;
    std::optional<int> port;
    const char* store; // nullptr: none given
};

class OptionsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(OptionsAccepted, GiveModePortAndStore) {
    const Accepted& c = GetParam();
    const auto parsed = parseWords(c.words);
    // Stops on a refusal, with the parser's message, before the lines below reach into a result
    // that is not there.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->mode, c.mode);
    // Both sides become optional<int>, so "no port given" compares equal to nullopt and differs
    // from any number.
    EXPECT_EQ(parsed->port ? std::optional<int>(*parsed->port) : std::nullopt, c.port);
    if (c.store) {
        ASSERT_TRUE(parsed->storeFolder);
        EXPECT_EQ(*parsed->storeFolder, c.store);
    } else {
        EXPECT_FALSE(parsed->storeFolder);
    }
}

// The rows fix the precedence: --version beats --headless, and -h beats --version although it
// comes after it. They also show both ways to give a value ("--port 1401" and "--port=65535"), the
// highest port accepted, and an option standing after the command words.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsAccepted,
    testing::Values(Accepted{"nothing", {}, Mode::Window, std::nullopt, nullptr},
                    Accepted{"headless", {"--headless"}, Mode::Headless, std::nullopt, nullptr},
                    Accepted{"port_and_store", {"--port", "1401", "--store", "/var/lib/r"}, Mode::Window, 1401,
                             "/var/lib/r"},
                    Accepted{"equals_forms", {"--headless", "--port=65535", "--store=s"}, Mode::Headless, 65535, "s"},
                    Accepted{"version_wins_over_mode", {"--headless", "--version"}, Mode::Version, std::nullopt,
                             nullptr},
                    Accepted{"help_wins_over_version", {"--version", "-h"}, Mode::Help, std::nullopt,
                             nullptr},
                    Accepted{"shares_list", {"shares", "list"}, Mode::SharesList, std::nullopt, nullptr},
                    Accepted{"store_after_words", {"shares", "list", "--store", "d"}, Mode::SharesList,
                             std::nullopt, "d"},
                    Accepted{"settings_reset", {"settings", "reset", "http_port"}, Mode::SettingsReset,
                             std::nullopt, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// After the double dash a leading dash has no meaning, so "-odd folder" arrives as the folder and
// is not refused as an unknown option.
TEST(Options, SharesAddKeepsFolderAndMaskAfterDoubleDash) {
    const auto parsed = parseWords({"shares", "add", "--", "-odd folder", "*.avi"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->mode, Mode::SharesAdd);
    EXPECT_EQ(parsed->folder, "-odd folder");
    EXPECT_EQ(parsed->mask, "*.avi");
}

// The number stays as the user typed it: "3" gives index 3, so whoever uses it as a zero-based row
// has to subtract one.
TEST(Options, SharesRemoveCountsFromOne) {
    const auto parsed = parseWords({"shares", "remove", "3"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->mode, Mode::SharesRemove);
    EXPECT_EQ(parsed->index, 3);
}

#ifndef _WIN32
// --system sets its flag and also fills in the store folder, so the path is found in the same
// field that --store would set.
TEST(Options, SystemNamesTheServiceStore) {
    const auto parsed = parseWords({"settings", "list", "--system"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_TRUE(parsed->systemStore);
    EXPECT_EQ(parsed->storeFolder, std::filesystem::path("/var/lib/reelhouse"));
}
#endif

// The name is one word with its space and capitals kept, and the double dash lets the value begin
// with a dash. -0 stands ahead of the command words and still counts.
TEST(Options, SettingsSetKeepsNameAndValueAndNulOutput) {
    const auto parsed = parseWords({"-0", "settings", "set", "HTTP port", "--", "-5"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->mode, Mode::SettingsSet);
    EXPECT_EQ(parsed->settingName, "HTTP port");
    EXPECT_EQ(parsed->settingValue, "-5");
    EXPECT_TRUE(parsed->nulSeparated);
}

// Windows has no system service, so no --system.
#ifdef _WIN32
constexpr const char* kStoreAndSystem = "unknown option --system";
#else
// Expected when --system and --store come together: both name the store, so the parser asks for
// one of them.
constexpr const char* kStoreAndSystem = "give one";
#endif

struct Refused {
    const char* name;
    std::vector<const char*> words;
    const char* says; // part of the one-line message
};

class OptionsRefused : public testing::TestWithParam<Refused> {};

TEST_P(OptionsRefused, WithOneLineNamingTheFault) {
    const Refused& c = GetParam();
    const auto parsed = parseWords(c.words);
    ASSERT_FALSE(parsed.ok());
    // The row holds just the part that names the fault, so the words around it can change without
    // touching the table.
    EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
}

// The numbers sit right at the limits: ports 0 and 65536 lie just outside the range, and row 0 is
// refused because rows count from 1. "14x" is refused whole, not read as 14. The last rows are
// about combinations: --port and --headless do not go with the shares command, --port does not go
// with settings, and -0 does not go with --headless.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsRefused,
    testing::Values(Refused{"unknown_option", {"--frobnicate"}, "unknown option --frobnicate"},
                    Refused{"qt_style_option", {"-platform", "xcb"}, "unknown option -platform"},
                    Refused{"port_zero", {"--port", "0"}, "bad port \"0\""},
                    Refused{"port_too_big", {"--port=65536"}, "bad port"},
                    Refused{"port_not_a_number", {"--port", "14x"}, "bad port"},
                    Refused{"port_missing_value", {"--port"}, "needs a value"},
                    Refused{"store_empty", {"--store="}, "--store needs a folder"},
                    Refused{"flag_with_value", {"--headless=yes"}, "takes no value"},
                    Refused{"unknown_word", {"serve"}, "unknown command \"serve\""},
                    Refused{"shares_alone", {"shares"}, "expected list, add or remove"},
                    Refused{"shares_unknown_action", {"shares", "move"}, "unknown action"},
                    Refused{"shares_add_one_word", {"shares", "add", "/srv"}, "expected FOLDER MASK"},
                    Refused{"shares_add_empty_mask", {"shares", "add", "/srv", ""}, "must not be empty"},
                    Refused{"shares_remove_zero", {"shares", "remove", "0"}, "bad number"},
                    Refused{"shares_remove_extra", {"shares", "remove", "1", "2"}, "expected N"},
                    Refused{"shares_with_port", {"--port", "1401", "shares", "list"}, "--port does not go"},
                    Refused{"shares_with_headless", {"--headless", "shares", "list"}, "--headless does not go"},
                    Refused{"settings_alone", {"settings"}, "expected list, get, set or reset"},
                    Refused{"settings_set_one_word", {"settings", "set", "http_port"}, "expected NAME VALUE"},
                    Refused{"settings_unknown_action", {"settings", "unset", "x"}, "unknown action"},
                    Refused{"settings_with_port", {"--port=2", "settings", "list"}, "--port does not go"},
                    Refused{"nul_output_for_the_server", {"-0", "--headless"}, "-0 goes only with"},
                    Refused{"store_and_system", {"--system", "--store=d", "shares", "list"}, kStoreAndSystem}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
