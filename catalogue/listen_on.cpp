// The "Listen on" setting's text: parsed, refused with a reason, and written in its normal form.
#include "catalogue/listen_on.h"

#include <algorithm>

namespace {

constexpr std::size_t kNameLimit = 15; // what the system's interface names hold

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '-' || c == '_';
}

// Four dotted numbers of 0 to 255 without leading zeros ("010" would read as
// octal to some tools and decimal to others). `text` holds digits and dots only.
bool parseDotted(std::string_view text, std::uint32_t& address)
{
    address = 0;
    int parts = 0;
    for (std::size_t at = 0; at <= text.size(); ++parts) {
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (parts == 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        unsigned value = 0;
        for (const char c : part)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return false;
        address = address << 8 | value;
        at = end + 1;
    }
    return parts == 4;
}

Expected<ListenEntry> parseEntry(std::string_view word)
{
    const std::string quoted = "\"" + std::string(word) + "\"";
    if (std::all_of(word.begin(), word.end(), [](char c) { return isDigit(c) || c == '.'; })) {
        std::uint32_t address = 0;
        if (!parseDotted(word, address))
            return Failure{quoted + " is not an IPv4 address"};
        if (address == 0)
            return Failure{"0.0.0.0 is every interface: leave the list empty for that"};
        return ListenEntry{std::string(word), true, address};
    }
    if (word.find(':') != std::string_view::npos)
        return Failure{quoted + " is not an IPv4 address or an interface name (IPv6 is not served)"};
    if (!std::all_of(word.begin(), word.end(), isNameCharacter))
        return Failure{quoted + " is not an IPv4 address or an interface name"};
    if (word.size() > kNameLimit)
        return Failure{quoted + " is too long for an interface name (at most 15 characters)"};
    return ListenEntry{std::string(word), false, 0};
}

} // namespace

Expected<std::vector<ListenEntry>> ParseListenOn(std::string_view text)
{
    std::vector<ListenEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isBlank(text[end]))
            ++end;
        Expected<ListenEntry> entry = parseEntry(text.substr(at, end - at));
        if (!entry)
            return entry.failure();
        if (std::find(entries.begin(), entries.end(), *entry) == entries.end())
            entries.push_back(std::move(*entry));
        at = end;
    }
    return entries;
}

std::string ListenOnText(const std::vector<ListenEntry>& entries)
{
    std::string text;
    for (const ListenEntry& entry : entries)
        text += (text.empty() ? "" : ", ") + entry.text;
    return text;
}

Expected<std::string> NormalListenOn(std::string_view text)
{
    const Expected<std::vector<ListenEntry>> entries = ParseListenOn(text);
    if (!entries)
        return entries.failure();
    return ListenOnText(*entries);
}
