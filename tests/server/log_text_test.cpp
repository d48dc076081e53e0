// Tests for server/log_text.cpp: lines made safe to show.
#include "server/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks log_text::Showable, which turns control bytes into visible \xNN text and shortens long
// lines, noting their full size. Each case pairs a raw line with its expected form and is named in
// the failure message.
struct ShowCase {
    const char* name;
    std::string line;
    std::string shown;
};

TEST(LogText, ControlBytesAreEscapedAndLongLinesCut)
{
    const std::string thousand(1000, 'a');
    // The NUL case passes its length, 9, or the string would end at that byte. The split literal
    // keeps "31" out of the hex escape. The limit counts raw bytes: 999 letters and one ESC fill
    // 1000, though that ESC then shows as four characters.
    const ShowCase cases[] = {
        {"plain text and 8-bit bytes stay", "received greeting :caf\xC3\xA9 <ok> \\x41", "received greeting :caf\xC3\xA9 <ok> \\x41"},
        {"empty", "", ""},
        {"terminal title and clear", "\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        {"line breaks, tab, NUL, DEL", std::string("a\r\nb\tc\0d\x7F", 9), "a\\x0D\\x0Ab\\x09c\\x00d\\x7F"},
        {"C1 control in UTF-8 form", "x\xC2\x9B" "31m\xC2\xA0", "x\\xC2\\x9B31m\xC2\xA0"},
        {"a lone C2 at the end stays", "end\xC2", "end\xC2"},
        {"exactly the limit is not cut", thousand, thousand},
        {"one byte over is cut", thousand + "b", thousand + "... (1001 bytes)"},
        {"cut first, escaped after", std::string(999, 'a') + "\x1B\x1B", std::string(999, 'a') + "\\x1B... (1001 bytes)"},
    };
    for (const ShowCase& c : cases)
        EXPECT_EQ(log_text::Showable(c.line), c.shown) << c.name;
    EXPECT_EQ(log_text::Showable("abcdef", 3), "abc... (6 bytes)");
}

} // namespace
