// The operator's settings: each one's name, default, range and text form, in one table.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/expected.h"

// Every setting Reelhouse has. Values are whole numbers (a flag is 0 or 1),
// or text for a setting with a parseText.
enum class Setting {
    LogLinesKept,
    ConnectionsPerAddress,
    GreetingDeadlineSeconds,
    ListOutsideLinks,
    AutoRescan,
    PollIntervalSeconds,
    ServeUpnp,
    HttpPort,
    UpnpDescriptionPort,
    IncludeSubfolders,
    ListenOn,
};

struct SettingInfo {
    Setting id;
    // The row's name in the store's Settings table; never changes once released.
    const char* name;
    // What the window shows beside the control.
    const char* label;
    bool isFlag;
    long long defaultValue;
    long long min;
    long long max;
    // Shown after a number: "lines", "s", or empty.
    const char* unit;
    // A text setting's check: the text in its normal form, or why it is
    // refused. Null for numbers and flags. A text setting's default is empty.
    Expected<std::string> (*parseText)(std::string_view text) = nullptr;

    bool isText() const { return parseText != nullptr; }
};

// Every setting, in the order the window shows them.
std::span<const SettingInfo> AllSettings();
const SettingInfo& InfoOf(Setting setting);
// The setting stored under `name`, if Reelhouse knows it.
const SettingInfo* FindSetting(std::string_view name);

// The text form a value is stored in: decimal for numbers, "true" or "false"
// for flags. Parsing accepts exactly what SettingText writes (and "1"/"0" and
// "on"/"off" for flags), within the setting's range; anything else is nullopt.
std::string SettingText(const SettingInfo& info, long long value);
std::optional<long long> ParseSetting(const SettingInfo& info, std::string_view text);
// A text setting's value in its normal form, or why it is refused.
Expected<std::string> ParseSettingText(const SettingInfo& info, std::string_view text);

// The settings in force, and the rows the store holds for them.
//
// A setting is written to the store only once the operator has changed it, so
// a store of someone who never opened "Extra Options" is never rewritten for
// settings. Rows read from the store are all kept and written back unchanged,
// including names this version does not know and values it cannot read (those
// take their default until the operator sets them).
class Settings {
public:
    Settings();
    // The settings a store's rows (name -> text) give.
    static Settings fromStored(std::map<std::string, std::string> rows);

    long long value(Setting setting) const;
    bool flag(Setting setting) const { return value(setting) != 0; }
    // A text setting's value, in its normal form ("" by default).
    const std::string& text(Setting setting) const;
    // Any setting's value in its stored text form.
    std::string textForm(Setting setting) const;

    // Sets one value, cut into its range. True when the value in force changed
    // (the store then needs saving); setting the present value changes nothing.
    bool set(Setting setting, long long value);
    // Sets a text setting to `text`, which ParseSettingText must accept (a
    // text it refuses changes nothing). True when the value in force changed.
    bool setText(Setting setting, std::string_view text);
    // Every setting back to its default: true when any value changed.
    bool resetToDefaults();

    // The rows to store: every row read, and every setting the operator changed.
    const std::map<std::string, std::string>& stored() const { return stored_; }

    bool operator==(const Settings&) const = default;

private:
    static constexpr std::size_t kCount = 11;
    std::array<long long, kCount> values_;
    std::array<std::string, kCount> texts_; // a text setting's; empty for the others
    std::map<std::string, std::string> stored_;
};
