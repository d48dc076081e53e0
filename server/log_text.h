// Log lines made safe to show, in the window, on standard error and in the client's output alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How a logged line is shown, in the window and on standard error alike:
//
//   - a line longer than `lineLimit` bytes keeps its first `lineLimit` bytes,
//     followed by "... (N bytes)", N the length of the whole line;
//   - then every byte below 0x20, 0x7F, and the two-byte UTF-8 form of the C1
//     controls (C2 80 to C2 9F) are written as \xNN, so that client bytes never
//     act on the operator's terminal and a line stays one line.
//
// Every other byte is kept as it is.
namespace log_text {
inline constexpr std::size_t kLineLimit = 1000;
std::string Showable(std::string_view line, std::size_t lineLimit = kLineLimit);
} // namespace log_text
