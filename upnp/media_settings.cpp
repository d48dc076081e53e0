// Reading the UPnP/DLNA settings, from the store file's Settings table when it has one.
#include "upnp/media_settings.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>

namespace {

// Turns stored text into MediaSettings. StoredSettings returns a lookup that keeps its own copy of
// the store path and opens the database afresh, read-only, on each call, so it holds no connection
// between calls. ReadMediaSettings asks a lookup once for each setting and replaces a default only
// when the text is understood.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace

MediaSettings ReadMediaSettings(const SettingLookup& lookup)
{
    MediaSettings settings;
    if (const auto serve = lookup(kServeSetting)) {
        const std::string value = lower(*serve);
        if (value == "0" || value == "false" || value == "off" || value == "no")
            settings.serve = false;
        else if (value == "1" || value == "true" || value == "on" || value == "yes")
            settings.serve = true;
    }
    if (const auto port = lookup(kHttpPortSetting)) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The number must fill the whole text: "8200x" stops short of the end and " 8200" fails at
        // once. 70000 does parse, so the range test must come before the cast, which would wrap it
        // to 4464.
        if (error == std::errc() && end == port->data() + port->size() && value >= 1 && value <= 65535)
            settings.httpPort = static_cast<std::uint16_t>(value);
    }
    return settings;
}

SettingLookup StoredSettings(std::filesystem::path storePath)
{
    return [storePath = std::move(storePath)](std::string_view name) -> std::optional<std::string> {
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(storePath, ignored))
            return std::nullopt;
        try {
            SQLite::Database db(storePath.string(), SQLite::OPEN_READONLY);
            if (!db.tableExists("Settings"))
                return std::nullopt;
            SQLite::Statement query(db, "SELECT value FROM Settings WHERE name = ?");
            query.bind(1, std::string(name));
            // No row and a NULL value both count as never set.
            if (query.executeStep() && !query.getColumn(0).isNull())
                return query.getColumn(0).getString();
        } catch (const SQLite::Exception&) {
            // An unreadable store is the directory list's to report; here it only means defaults.
        }
        return std::nullopt;
    };
}
