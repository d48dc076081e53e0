// The operator's settings: each one's name, default, range and text form, in one table.
#include "catalogue/settings.h"

#include <algorithm>
#include <charconv>

#include "catalogue/listen_on.h"

namespace {

// The one home of every setting. Defaults are the limits the server had as
// constants before they became settings.
constexpr SettingInfo kSettings[] = {
    {Setting::LogLinesKept, "log_lines_kept", "Debug log lines kept", false, 10'000, 100, 1'000'000, "lines"},
    {Setting::ConnectionsPerAddress, "connections_per_address", "Connections per client address", false, 32, 1,
     10'000, ""},
    {Setting::GreetingDeadlineSeconds, "greeting_deadline", "Greeting deadline", false, 10, 1, 3'600, "s"},
    {Setting::ListOutsideLinks, "list_outside_links", "Follow links whose target is outside the shares", true, 0, 0, 1,
     ""},
    {Setting::AutoRescan, "auto_rescan", "Rescan when shared folders change", true, 1, 0, 1, ""},
    {Setting::PollIntervalSeconds, "poll_interval", "Polling interval for folders that cannot be watched", false, 60, 5,
     3'600, "s"},
    {Setting::ServeUpnp, "serve_upnp", "Serve to UPnP/DLNA players", true, 1, 0, 1, ""},
    {Setting::HttpPort, "http_port", "HTTP port", false, 8200, 1, 65'535, ""},
    {Setting::UpnpDescriptionPort, "upnp_description_port", "UPnP description port", false, 8201, 1, 65'535, ""},
    {Setting::IncludeSubfolders, "include_subfolders", "Include subfolders", true, 0, 0, 1, ""},
    {Setting::ListenOn, "listen_on", "Listen on", false, 0, 0, 0, "", &NormalListenOn},
};

static_assert(std::size(kSettings) == 11, "Settings::kCount follows this table");

constexpr bool tableInEnumOrder()
{
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        if (static_cast<std::size_t>(kSettings[i].id) != i)
            return false;
    }
    return true;
}
static_assert(tableInEnumOrder(), "kSettings is indexed by Setting");

std::size_t indexOf(Setting setting)
{
    return static_cast<std::size_t>(setting);
}

} // namespace

std::span<const SettingInfo> AllSettings()
{
    return kSettings;
}

const SettingInfo& InfoOf(Setting setting)
{
    return kSettings[indexOf(setting)];
}

const SettingInfo* FindSetting(std::string_view name)
{
    for (const SettingInfo& info : kSettings) {
        if (name == info.name)
            return &info;
    }
    return nullptr;
}

std::string SettingText(const SettingInfo& info, long long value)
{
    if (info.isFlag)
        return value != 0 ? "true" : "false";
    return std::to_string(value);
}

std::optional<long long> ParseSetting(const SettingInfo& info, std::string_view text)
{
    if (info.isFlag) {
        if (text == "true" || text == "1" || text == "on")
            return 1;
        if (text == "false" || text == "0" || text == "off")
            return 0;
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < info.min || value > info.max)
        return std::nullopt;
    return value;
}

Expected<std::string> ParseSettingText(const SettingInfo& info, std::string_view text)
{
    if (!info.isText())
        return Failure{std::string(info.name) + " is not a text setting"};
    return info.parseText(text);
}

Settings::Settings()
{
    for (const SettingInfo& info : kSettings)
        values_[indexOf(info.id)] = info.defaultValue;
}

Settings Settings::fromStored(std::map<std::string, std::string> rows)
{
    Settings settings;
    for (const auto& [name, text] : rows) {
        if (const SettingInfo* info = FindSetting(name)) {
            if (info->isText()) {
                if (Expected<std::string> normal = info->parseText(text))
                    settings.texts_[indexOf(info->id)] = std::move(*normal);
            } else if (const std::optional<long long> value = ParseSetting(*info, text))
                settings.values_[indexOf(info->id)] = *value;
        }
    }
    settings.stored_ = std::move(rows);
    return settings;
}

long long Settings::value(Setting setting) const
{
    return values_[indexOf(setting)];
}

const std::string& Settings::text(Setting setting) const
{
    return texts_[indexOf(setting)];
}

std::string Settings::textForm(Setting setting) const
{
    const SettingInfo& info = InfoOf(setting);
    return info.isText() ? text(setting) : SettingText(info, value(setting));
}

bool Settings::setText(Setting setting, std::string_view text)
{
    const SettingInfo& info = InfoOf(setting);
    Expected<std::string> normal = ParseSettingText(info, text);
    if (!normal)
        return false;
    std::string& current = texts_[indexOf(setting)];
    if (current == *normal)
        return false;
    current = std::move(*normal);
    stored_[info.name] = current;
    return true;
}

bool Settings::set(Setting setting, long long value)
{
    const SettingInfo& info = InfoOf(setting);
    value = info.isFlag ? (value != 0 ? 1 : 0) : std::clamp(value, info.min, info.max);
    long long& current = values_[indexOf(setting)];
    if (current == value)
        return false;
    current = value;
    stored_[info.name] = SettingText(info, value);
    return true;
}

bool Settings::resetToDefaults()
{
    bool changed = false;
    for (const SettingInfo& info : kSettings)
        changed = (info.isText() ? setText(info.id, "") : set(info.id, info.defaultValue)) || changed;
    return changed;
}
