// The protocol's constants on port 1400: the frame layout, the greeting, the status width and the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// Frame layout, all bytes 8-bit and passed through unchanged:
//
//   client greeting  = *BYTE LF             ; at most 2,000 bytes before LF; a CR
//                                           ; right before the LF is dropped; the
//                                           ; whole line within kGreetingDeadline
//                                           ; of the connection's acceptance
//   server greeting  = "HELLO XBOX!" CR LF  ; 13 bytes, one write
//   request          = command [separator parameter]
//   command          = 4BYTE                ; compared byte for byte
//   separator        = BYTE                 ; value ignored
//   parameter        = *BYTE                ; whatever is buffered once the
//                                           ; separator is taken; no terminator
//   reply            = status [payload] [data]
//   status           = text padded with SP to 32 bytes (longer texts sent whole)
//
// The "*CAT" payload, every path unescaped, in catalogue order:
//
//   catalogue        = "<SHARES>" CR LF *item "</SHARES>" CR LF
//   item             = "<ITEM><PATH>" directory fileName "</PATH></ITEM>"
//
// After the greeting every wait for the next arrival of client bytes is bounded
// by the server's read wait (kReadWait unless configured otherwise); when it
// expires the connection fails. A reply the client takes nothing of for the
// write stall (kWriteStall by default) fails the connection too. A "READ"
// sends at most kReadLimit data bytes, whatever count it asks for.
//
// Header-only, so that the server, the client and the tools share one copy of
// each value without linking one another.
namespace framing {
inline constexpr std::size_t kGreetingLimit = 2000;
inline constexpr std::size_t kStatusWidth = 32;
inline constexpr std::size_t kReadLimit = 600000;
inline constexpr std::chrono::milliseconds kReadWait{1000};
inline constexpr std::chrono::milliseconds kWriteStall{30000};
inline constexpr std::chrono::milliseconds kGreetingDeadline{10000};
inline constexpr std::string_view kServerGreeting = "HELLO XBOX!";
// The greeting as sent: the text, then CR LF.
inline constexpr std::string_view kServerGreetingLine = "HELLO XBOX!\r\n";

inline constexpr std::string_view kCatalogueHead = "<SHARES>\r\n";
inline constexpr std::string_view kCatalogueTail = "</SHARES>\r\n";
inline constexpr std::string_view kItemHead = "<ITEM><PATH>";
inline constexpr std::string_view kItemTail = "</PATH></ITEM>";
} // namespace framing
