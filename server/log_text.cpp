// Log lines made safe to show: cut to a length, control bytes written as \xNN.
#include "server/log_text.h"

namespace log_text {

std::string Showable(std::string_view line, std::size_t lineLimit)
{
    const std::size_t whole = line.size();
    const bool cut = whole > lineLimit;
    if (cut)
        line = line.substr(0, lineLimit);

    std::string out;
    out.reserve(line.size() + (cut ? 24 : 0));
    constexpr char kHex[] = "0123456789ABCDEF";
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80
                   && static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8 form, which terminals obey as they do ESC.
            escape(c);
            escape(static_cast<unsigned char>(line[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut)
        out += "... (" + std::to_string(whole) + " bytes)";
    return out;
}

} // namespace log_text
