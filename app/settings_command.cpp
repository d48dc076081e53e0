// `reelhouse settings list|get|set|reset`.
#include "app/settings_command.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "app/options.h"
#include "app/store_command.h"
#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"
#include "catalogue/settings.h"

namespace fs = std::filesystem;
using store_command::complain;

namespace settings_command {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, so each char goes
               // through unsigned char; bytes above 127 would otherwise be a problem where char is
               // signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The setting NAME names, or nullptr after saying so on `err`.
const SettingInfo* findNamed(const std::string& name, std::FILE* err) {
    // The stored name is tried before the labels, so it wins if a text could be read as either.
    if (const SettingInfo* info = FindSetting(name)) return info;
    for (const SettingInfo& info : AllSettings()) {
        if (sameIgnoringCase(name, info.label)) return &info;
    }
    complain(err, "settings: no setting \"" + name + "\"; settings list names them");
    return nullptr;
}

// "1 to 65535 s", "true or false", or what a text setting takes.
std::string rangeText(const SettingInfo& info) {
    if (info.isText()) return "interface names or IPv4 addresses";
    if (info.isFlag) return "true or false";
    std::string range = std::to_string(info.min) + " to " + std::to_string(info.max);
    // A setting without a unit has an empty string here, and skipping it avoids a trailing space:
    // "1 to 65535" rather than "1 to 65535 ".
    if (*info.unit) range += std::string(" ") + info.unit;
    return range;
}

// "HTTP port (1 to 65535, default 8200)".
std::string describe(const SettingInfo& info) {
    // A text setting is worded here instead of being formatted from a number; an empty list means
    // every interface.
    const std::string byDefault = info.isText() ? "every interface" : SettingText(info, info.defaultValue);
    return std::string(info.label) + " (" + rangeText(info) + ", default " + byDefault + ")";
}

// The default as a plain value for a record. For a text setting this is an empty field, where
// describe() spells out "every interface".
std::string defaultText(const SettingInfo& info) {
    return info.isText() ? std::string() : SettingText(info, info.defaultValue);
}

// VALUE in its stored form, or why it is refused.
Expected<std::string> storedForm(const SettingInfo& info, const std::string& value) {
    // ParseSettingText() already yields either the normal form or its own reason, so its result
    // passes through unchanged.
    if (info.isText()) return ParseSettingText(info, value);
    // Going to a number and back gives one spelling per value: "on" for a switch comes out as
    // "true".
    if (const std::optional<long long> number = ParseSetting(info, value)) return SettingText(info, *number);
    return Failure{"\"" + value + "\" is not " +
                   (info.isFlag ? "true or false" : "a whole number from " + rangeText(info))};
}

// An empty result means the store could not be read, which callers turn into exit status 1.
std::optional<Settings> readSettings(const fs::path& storePath, std::FILE* err) {
    auto contents = store_command::read(storePath, err);
    if (!contents) return std::nullopt;
    return Settings::fromStored(std::move(contents->settings));
}

} // namespace

int list(const fs::path& storePath, store_command::Output& out, std::FILE* err) {
    // The store is read before the first record is written, so a failed read leaves no partial
    // list on the output.
    const auto settings = readSettings(storePath, err);
    if (!settings) return 1;
    for (const SettingInfo& info : AllSettings())
        out.record({info.name, settings->textForm(info.id), describe(info)});
    return 0;
}

int get(const fs::path& storePath, const std::string& name, store_command::Output& out, std::FILE* err) {
    // The name is resolved before the store is opened, so an unknown name gives the usage status
    // even when the store is unreadable too.
    const SettingInfo* info = findNamed(name, err);
    if (!info) return options::kUsageExitStatus;
    const auto settings = readSettings(storePath, err);
    if (!settings) return 1;
    out.record({settings->textForm(info->id)});
    return 0;
}

int set(const fs::path& storePath, const std::string& name, const std::string& value, store_command::Output& out,
        std::FILE* err) {
    const SettingInfo* info = findNamed(name, err);
    if (!info) return options::kUsageExitStatus;
    // Checked before update() is called, so a refused value never gets as far as the store.
    const Expected<std::string> parsed = storedForm(*info, value);
    if (!parsed) {
        complain(err, std::string("settings set ") + info->name + ": " + parsed.error() + "; nothing changed");
        return options::kUsageExitStatus;
    }
    bool changed = false;
    const bool done = store_command::update(
        storePath,
        [&](directory_store::Contents& contents) {
            // The settings come from the contents handed to this callback, not from an earlier
            // read, so the new value is applied on top of what the store holds at the time of the
            // update.
            Settings settings = Settings::fromStored(contents.settings);
            // The result of ParseSetting() is dereferenced unchecked: this relies on *parsed being
            // text that SettingText() wrote and ParseSetting() accepts again. Text settings take
            // the other branch and are never parsed as numbers.
            changed = info->isText() ? settings.setText(info->id, *parsed)
                                     : settings.set(info->id, *ParseSetting(*info, *parsed));
            contents.settings = settings.stored();
            return Done();
        },
        err);
    if (!done) return 1;
    // The record shows the stored form, not what was typed, and is written only once the update
    // has succeeded.
    out.record({std::string(changed ? "set " : "already ") + info->name, *parsed});
#ifndef _WIN32
    // Taken, as the operator may have given the server the right to bind it;
    // but neither the services nor a window have it as installed.
    const bool port = info->id == Setting::HttpPort || info->id == Setting::UpnpDescriptionPort;
    // `port` is tested first, so only the two numeric port settings are parsed here. This is a
    // warning and not a refusal: 80 is saved, reported and noted with exit status 0, while 1024
    // passes without a note. It also appears when the value was already set.
    if (port && *ParseSetting(*info, *parsed) < 1024)
        complain(err, std::string("settings set ") + info->name + ": a port below 1024 needs a privilege the " +
                          "services and the window run without: the players' side will not start on it");
#endif
    return 0;
}

int reset(const fs::path& storePath, const std::string& name, store_command::Output& out, std::FILE* err) {
    const SettingInfo* info = findNamed(name, err);
    if (!info) return options::kUsageExitStatus;
    const bool done = store_command::update(
        storePath,
        [&](directory_store::Contents& contents) {
            // The key is the setting's stored name, even if NAME was given as a label. Erasing a
            // name that has no row does nothing, so resetting twice reports the same as resetting
            // once.
            contents.settings.erase(info->name);
            return Done();
        },
        err);
    if (!done) return 1;
    out.record({std::string("reset ") + info->name, defaultText(*info)});
    return 0;
}

} // namespace settings_command
