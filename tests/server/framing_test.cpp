// Field cutting, number conversion and status padding.
#include "server/framing.h"

#include <gtest/gtest.h>

#include "server/socket.h"

// Checks how a comma-separated request text is taken apart and its fields turned into numbers.
// TakeField returns the front field and shortens the caller's string, so repeated calls walk
// through the fields; FieldToInt32 and FieldToInt64 convert one field strictly or throw
// ConnectionFailed. PadRight is checked on its own.
TEST(Framing, TakeFieldCutsAtTheFirstComma)
{
    struct Case {
        const char* text;
        const char* field;
        const char* rest;
    };
    const Case cases[] = {
        {"10,20", "10", "20"},
        {"20", "20", ""},
        {"", "", ""},
        {",5", "", "5"},
        {"1,2,3", "1", "2,3"},
        {"7,", "7", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(TakeField(text), c.field) << "text \"" << c.text << "\"";
        EXPECT_EQ(text, c.rest) << "text \"" << c.text << "\"";
    }
    std::string text = "0,60";
    // The first call must also remove the comma: "0,60" becomes "60", which the second call takes
    // whole.
    TakeField(text);
    EXPECT_EQ(TakeField(text), "60");
    EXPECT_EQ(text, "");
}

TEST(Framing, PadRightFillsToWidthAndNeverCuts)
{
    EXPECT_EQ(PadRight("100 OK", 32), "100 OK" + std::string(26, ' '));
    EXPECT_EQ(PadRight(std::string(32, 'x'), 32), std::string(32, 'x'));
    EXPECT_EQ(PadRight(std::string(33, 'x'), 32), std::string(33, 'x'));
}

TEST(Framing, FieldToNumberAcceptsDecimalAndHexForms)
{
    struct Case {
        const char* field;
        std::int32_t value;
    };
    // The minimum is written as a subtraction because 2147483648 alone does not fit in 32 bits.
    const Case cases[] = {
        {"0", 0},          {"60", 60},         {"  42", 42},     {"+7", 7},
        {"-12", -12},      {" -3", -3},        {"$1F", 31},      {"0x10", 16},
        {"0XfF", 255},     {"-$10", -16},      {"007", 7},       {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FieldToInt32(c.field), c.value) << "field \"" << c.field << "\"";
}

TEST(Framing, FieldToNumberRejectsEverythingElse)
{
    // Leading spaces are accepted, but trailing ones, tabs and line ends are not. "$100000000" is
    // 2^32, too wide for 32 bits.
    const char* cases[] = {"", " ", "abc", "12a", "12 ", "1.5", "+", "-", "$", "0x", "2147483648",
                           "-2147483649", "$100000000", "--1", "1e3", "\t5", "5\r\n"};
    for (const char* field : cases)
        EXPECT_THROW(FieldToInt32(field), ConnectionFailed) << "field \"" << field << "\"";
}

TEST(Framing, WideFieldsReachPastFourGigabytes)
{
    // 4294967396 is 2^32 + 100, so a conversion that passed through 32 bits would give 100.
    EXPECT_EQ(FieldToInt64("4294967396"), 4294967396LL);
    EXPECT_EQ(FieldToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_THROW(FieldToInt64("9223372036854775808"), ConnectionFailed);
}
