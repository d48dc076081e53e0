// The two settings of the UPnP/DLNA service: whether it runs, and its HTTP port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kServeSetting = "Serve to UPnP/DLNA players";
inline constexpr const char* kHttpPortSetting = "HTTP port";

struct MediaSettings {
    bool serve = true;
    std::uint16_t httpPort = 8200;
};

// A setting's stored text by name, or nothing when it was never set.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Values that cannot be read ("maybe", port 0 or 70000) keep the default.
// Serve reads 1/0, true/false, on/off, yes/no.
MediaSettings ReadMediaSettings(const SettingLookup& lookup);

// Reads the store file's Settings(name, value) table without writing to the
// file; nothing for every name when the file or the table does not exist.
SettingLookup StoredSettings(std::filesystem::path storePath);
