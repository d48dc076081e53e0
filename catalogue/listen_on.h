// The "Listen on" setting's text: which interfaces and addresses the server's ports are bound to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/expected.h"

// One entry of the list: an interface name ("eth0") or an IPv4 address.
struct ListenEntry {
    std::string text;          // as written in the normal form
    bool isAddress = false;
    std::uint32_t address = 0; // host order, when isAddress

    bool operator==(const ListenEntry&) const = default;
};

// The grammar: entries separated by commas and/or blanks; empty (or blanks
// only) means every interface. An entry made only of digits and dots is an
// IPv4 address in dotted form (four numbers of 0 to 255, no leading zeros);
// any other is an interface name of 1 to 15 letters, digits, '.', '-' or
// '_'. Refused, with the reason: a malformed address, 0.0.0.0 (that is
// every interface: the empty list), an IPv6 address, and any other
// character ("eth0;"). An entry given twice is kept once.
Expected<std::vector<ListenEntry>> ParseListenOn(std::string_view text);

// The normal form the setting is stored in: the entries joined by ", ".
std::string ListenOnText(const std::vector<ListenEntry>& entries);

// The text in its normal form, or why it is refused.
Expected<std::string> NormalListenOn(std::string_view text);
