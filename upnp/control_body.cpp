// The byte checks a request body on the description/control port passes before any XML parser reads it.
#include "upnp/control_body.h"

#include <algorithm>
#include <cctype>

namespace {

bool sameLetters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The encoding an XML declaration at the start of `text` names, or an empty
// view when it names none (or there is no declaration).
std::string_view declaredEncoding(std::string_view text)
{
    if (text.substr(0, 5) != "<?xml")
        return {};
    const std::size_t end = text.find("?>");
    const std::string_view declaration = text.substr(0, end);
    const std::size_t name = declaration.find("encoding");
    if (name == std::string_view::npos)
        return {};
    std::size_t at = declaration.find_first_of("\"'", name);
    if (at == std::string_view::npos)
        return "?"; // malformed: named but not quoted
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos)
        return "?";
    return declaration.substr(at + 1, close - at - 1);
}

} // namespace

std::optional<std::string> ControlBodyRefusal(std::string_view body)
{
    if (body.empty())
        return std::nullopt;
    if (body.find('\0') != std::string_view::npos)
        return "a NUL byte in the body";
    std::string_view text = body;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '<')
        return "a body that does not start with markup";
    text.remove_prefix(start);
    if (const std::string_view encoding = declaredEncoding(text); !encoding.empty()
        && !sameLetters(encoding, "utf-8") && !sameLetters(encoding, "us-ascii") && !sameLetters(encoding, "iso-8859-1"))
        return "the text encoding " + std::string(encoding.substr(0, 40));
    if (body.find("<!DOCTYPE") != std::string_view::npos)
        return "a document type declaration";
    if (body.find("<!ENTITY") != std::string_view::npos)
        return "an entity declaration";
    return std::nullopt;
}
