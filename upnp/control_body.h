// What a request body on the description/control port may hold before the SOAP parser sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A request body on that port is at most kMaxControlBody bytes (larger: 413).
inline constexpr std::size_t kMaxControlBody = 1 << 20;

// Why a body is refused with 400, or nothing when the XML parser may read it.
// A SOAP envelope never needs a document type, so a body holding "<!DOCTYPE"
// or "<!ENTITY" is refused, and so is one that could hide them from this
// byte search: a NUL byte (UTF-16 or UTF-32 text), a start other than '<'
// after an optional UTF-8 byte order mark and white space, or an XML
// declaration naming an encoding other than UTF-8, US-ASCII or ISO-8859-1.
// An empty body passes.
std::optional<std::string> ControlBodyRefusal(std::string_view body);
