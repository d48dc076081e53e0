// Tests of the settings table: text forms, and which rows a store gets.
#include "catalogue/settings.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Settings, DefaultsAndNames)
{
    const Settings settings;
    std::set<std::string> names;
    // Checks the table against itself: a fresh Settings holds each default, and each default
    // survives being written as text and read back.
    for (const SettingInfo& info : AllSettings()) {
        SCOPED_TRACE(info.name);
        EXPECT_EQ(settings.value(info.id), info.defaultValue);
        EXPECT_TRUE(names.insert(info.name).second) << "stored names are unique";
        // Compares addresses: FindSetting must return the table's own entry, not an equal copy.
        EXPECT_EQ(FindSetting(info.name), &info);
        EXPECT_EQ(ParseSetting(info, SettingText(info, info.defaultValue)), info.defaultValue);
    }
    // The loop above would accept any default, as it takes both sides from the table. These
    // literal values catch one that is changed by accident.
    EXPECT_EQ(settings.value(Setting::LogLinesKept), 10'000);
    EXPECT_EQ(settings.value(Setting::ConnectionsPerAddress), 32);
    EXPECT_EQ(settings.value(Setting::GreetingDeadlineSeconds), 10);
    EXPECT_FALSE(settings.flag(Setting::ListOutsideLinks));
    EXPECT_TRUE(settings.flag(Setting::AutoRescan));
    EXPECT_EQ(settings.value(Setting::PollIntervalSeconds), 60);
    EXPECT_TRUE(settings.flag(Setting::ServeUpnp));
    EXPECT_EQ(settings.value(Setting::HttpPort), 8200);
    EXPECT_EQ(settings.value(Setting::UpnpDescriptionPort), 8201);
    EXPECT_FALSE(settings.flag(Setting::IncludeSubfolders)) << "the catalogue is one folder per row unless asked";
    EXPECT_EQ(FindSetting("upnp_description_port"), &InfoOf(Setting::UpnpDescriptionPort));
    EXPECT_TRUE(settings.stored().empty()) << "defaults are not stored";
}

TEST(Settings, TextForms)
{
    const SettingInfo& port = InfoOf(Setting::HttpPort);
    const SettingInfo& rescan = InfoOf(Setting::AutoRescan);
    // The port takes whole numbers from 1 to 65535 with nothing around them, so a leading blank or
    // a trailing letter refuses the text. The 20-digit number does not fit a long long and must be
    // refused, not wrapped into range. Switches take exactly four spellings, in lower case.
    const struct {
        const SettingInfo& info;
        const char* text;
        std::optional<long long> value;
    } cases[] = {
        {port, "8200", 8200}, {port, "1", 1}, {port, "65535", 65535},
        {port, "0", std::nullopt}, {port, "65536", std::nullopt}, {port, "", std::nullopt},
        {port, " 80", std::nullopt}, {port, "80x", std::nullopt}, {port, "99999999999999999999", std::nullopt},
        {rescan, "true", 1}, {rescan, "false", 0}, {rescan, "1", 1}, {rescan, "0", 0},
        {rescan, "yes", std::nullopt}, {rescan, "TRUE", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.info.name) + " '" + c.text + "'");
        EXPECT_EQ(ParseSetting(c.info, c.text), c.value);
    }
    // A switch is written as a word, though "0" and "1" are read as well.
    EXPECT_EQ(SettingText(rescan, 0), "false");
    EXPECT_EQ(SettingText(port, 8201), "8201");
}

TEST(Settings, StoredRowsAreKeptAndOnlyChangesAdded)
{
    Settings settings = Settings::fromStored({
        {"http_port", "9000"},
        {"auto_rescan", "maybe"},      // unreadable: the default holds, the text is kept
        {"from_a_newer_version", "x"}, // unknown: kept
    });
    EXPECT_EQ(settings.value(Setting::HttpPort), 9000);
    EXPECT_TRUE(settings.flag(Setting::AutoRescan));

    EXPECT_FALSE(settings.set(Setting::HttpPort, 9000)) << "the present value changes nothing";
    // The unreadable "maybe" left the default, 1, in force, so setting 1 is no change and the
    // stored text stays as it was.
    EXPECT_FALSE(settings.set(Setting::AutoRescan, 1));
    EXPECT_TRUE(settings.set(Setting::PollIntervalSeconds, 1)); // cut to its least, 5
    EXPECT_EQ(settings.value(Setting::PollIntervalSeconds), 5);
    // Only the poll interval gains a row. Settings still at their defaults have none, and the
    // unreadable and unknown rows come through untouched.
    EXPECT_EQ(settings.stored(), (std::map<std::string, std::string>{{"auto_rescan", "maybe"},
                                                                     {"from_a_newer_version", "x"},
                                                                     {"http_port", "9000"},
                                                                     {"poll_interval", "5"}}));

    // True because the port and the poll interval move back, 9000 to 8200 and 5 to 60; the second
    // call finds nothing left to change.
    EXPECT_TRUE(settings.resetToDefaults());
    EXPECT_FALSE(settings.resetToDefaults());
    EXPECT_EQ(settings.value(Setting::HttpPort), 8200);
    // A row that exists is rewritten with the default and not removed, so the store ends up with
    // "8200" in place of "9000".
    EXPECT_EQ(settings.stored().at("http_port"), "8200");
    EXPECT_EQ(settings.stored().at("from_a_newer_version"), "x");
}

} // namespace

namespace {

// "Listen on" is text: stored in its normal form, a stored text it refuses
// is kept as a row but not in force, and reset brings back the empty list.
TEST(Settings, TextSettingStoredInItsNormalForm)
{
    Settings settings;
    EXPECT_EQ(settings.text(Setting::ListenOn), "");
    // A refused text returns false, as an unchanged one does, and leaves neither a value nor a row
    // behind.
    EXPECT_FALSE(settings.setText(Setting::ListenOn, "eth0;")) << "a refused text changed the setting";
    EXPECT_TRUE(settings.stored().empty());
    EXPECT_TRUE(settings.setText(Setting::ListenOn, "eth0  10.0.0.1"));
    EXPECT_EQ(settings.text(Setting::ListenOn), "eth0, 10.0.0.1");
    EXPECT_EQ(settings.stored().at("listen_on"), "eth0, 10.0.0.1");
    EXPECT_EQ(settings.textForm(Setting::ListenOn), "eth0, 10.0.0.1");
    // The comparison is made on the normal form, so different spacing alone does not count as a
    // change.
    EXPECT_FALSE(settings.setText(Setting::ListenOn, "eth0,10.0.0.1")) << "the same list again is no change";

    // Stored text is normalised on reading too, here from a doubled entry to a single one.
    const Settings read = Settings::fromStored({{"listen_on", "eth1,eth1"}});
    EXPECT_EQ(read.text(Setting::ListenOn), "eth1");
    // The value in force and the stored row part ways here: the setting falls back to the empty
    // list while the row keeps its text.
    const Settings refused = Settings::fromStored({{"listen_on", "999.1.1.1"}});
    EXPECT_EQ(refused.text(Setting::ListenOn), "");
    EXPECT_EQ(refused.stored().at("listen_on"), "999.1.1.1") << "a row it cannot read is kept";

    EXPECT_TRUE(settings.resetToDefaults());
    EXPECT_EQ(settings.text(Setting::ListenOn), "");
}

} // namespace
