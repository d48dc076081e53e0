// Fuzzes the field and number parsing of READ parameters against a plain
// reference reading of the same rules.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "server/framing.h"
#include "server/socket.h"

namespace {

// Cuts one input into an offset and a count with TakeField and checks both cuts against the
// untouched text. The two fields and the whole input then go through checkNumber, which reads them
// with FieldToInt64 and FieldToInt32 and compares each result with reference(), an empty optional
// standing for a refusal on both sides. Last, PadRight is checked on the same text. A broken
// promise ends in die(), whose abort is what the fuzzer or a replay run notices.
[[noreturn]] void die(const char* why, std::string_view field)
{
    std::fprintf(stderr, "fields_fuzz: %s for field \"%.*s\"\n", why, static_cast<int>(field.size()), field.data());
    std::abort();
}

// The accepted forms, written the obvious way: spaces, a sign, then decimal
// digits or hexadecimal digits after "$" or "0x"/"0X", and nothing else.
template <typename Int>
std::optional<Int> reference(std::string_view field)
{
    // Only spaces are skipped: a tab stays and fails the digit reading below. Past this check the
    // field is not empty, so front() is valid.
    std::size_t i = field.find_first_not_of(' ');
    if (i == std::string_view::npos)
        return std::nullopt;
    field.remove_prefix(i);
    bool negative = false;
    if (field.front() == '+' || field.front() == '-') {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    // The sign comes before the prefix: "-$10" reads as -16, while "$-10" is refused because
    // from_chars takes no minus for an unsigned value.
    int base = 10;
    if (field.starts_with("$")) {
        base = 16;
        field.remove_prefix(1);
    } else if (field.starts_with("0x") || field.starts_with("0X")) {
        base = 16;
        field.remove_prefix(2);
    }
    if (field.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    // Reading must reach the end of the field, so "12 " and "12,3" are refused, as is a magnitude
    // over 64 bits.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), magnitude, base);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    using Limits = std::numeric_limits<Int>;
    const auto maxMagnitude = static_cast<std::uint64_t>(Limits::max());
    if (negative) {
        if (magnitude > maxMagnitude + 1)
            return std::nullopt;
        // Negating magnitude - 1 keeps the lowest value in range: for 2^63 it gives -(2^63 - 1) -
        // 1. For "-0" the subtraction wraps to all ones, read as -1, and the result is 0.
        return static_cast<Int>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    if (magnitude > maxMagnitude)
        return std::nullopt;
    return static_cast<Int>(magnitude);
}

// Only ConnectionFailed counts as a refusal; another exception escapes and ends the run as a
// finding.
template <typename Int, Int (*parse)(std::string_view)>
std::optional<Int> parsed(std::string_view field)
{
    try {
        return parse(field);
    } catch (const ConnectionFailed&) {
        return std::nullopt;
    }
}

void checkNumber(std::string_view field)
{
    const auto wide = parsed<std::int64_t, &FieldToInt64>(field);
    const auto narrow = parsed<std::int32_t, &FieldToInt32>(field);
    if (wide != reference<std::int64_t>(field))
        die("64-bit reading differs from the reference", field);
    if (narrow != reference<std::int32_t>(field))
        die("32-bit reading differs from the reference", field);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string original(reinterpret_cast<const char*>(data), size);

    // A READ parameter: offset and count cut off in turn, as the handler does.
    std::string rest = original;
    const std::string offset = TakeField(rest);
    const std::string count = TakeField(rest);
    const bool hadComma = original.find(',') != std::string::npos;
    if (offset.find(',') != std::string::npos || offset.size() > original.size())
        die("the first field holds a comma", offset);
    // With "12,34" the offset is "12", and the first three characters must equal "12,".
    if (hadComma ? original.compare(0, offset.size() + 1, offset + ",") != 0 : offset != original)
        die("the first field is not the text up to the first comma", original);
    if (!hadComma && !(count.empty() && rest.empty()))
        die("a text without comma left something behind", original);
    checkNumber(offset);
    checkNumber(count);
    checkNumber(original);

    const std::string padded = PadRight(original, framing::kStatusWidth);
    if (padded.size() != std::max(original.size(), framing::kStatusWidth) || !padded.starts_with(original)
        || padded.find_first_not_of(' ', original.size()) != std::string::npos)
        die("padding changed or cut the status text", original);
    return 0;
}
