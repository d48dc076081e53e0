// Turning client bytes into requests and replies into bytes.
#include "server/framing.h"

#include <limits>

#include "server/socket.h"

std::string ReadGreeting(Connection& connection, std::chrono::steady_clock::time_point deadline)
{
    // At most one trailing '\r' is dropped, so a line ended by "\r\n" gives the same greeting as
    // one ended by "\n".
    std::string line = connection.readLine(framing::kGreetingLimit, deadline);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void SendGreeting(Connection& connection)
{
    connection.writeAll(framing::kServerGreetingLine);
}

std::string ReadCommand(Connection& connection)
{
    // The four bytes are neither trimmed nor case-folded; the command table is searched for them
    // as they are.
    return connection.readExact(4);
}

std::string ReadParameter(Connection& connection)
{
    connection.readExact(1); // the separator, whatever its value
    return connection.takeBuffered();
}

// "a,b" returns "a" and leaves "b". Without a comma the whole text is the field and `text` ends up
// empty, so "a" and "a," leave the same result.
std::string TakeField(std::string& text)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        std::string field = std::move(text);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        text.clear();
        return field;
    }
    std::string field = text.substr(0, comma);
    text.erase(0, comma + 1);
    return field;
}

namespace {

// Letters get their hexadecimal value first and the base rejects them after: 'a' is 10, which
// gives -1 in base 10.
int digitValue(char c, int base)
{
    int value;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return -1;
    return value < base ? value : -1;
}

template <typename Int>
Int parseField(std::string_view field)
{
    const auto bad = [&]() {
        return ConnectionFailed("not a number: \"" + std::string(field.substr(0, 40)) + "\"");
    };
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    int base = 10;
    if (i < field.size() && field[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < field.size() && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches an empty field, spaces alone, a bare sign and a bare "$" or "0x".
    if (i == field.size())
        throw bad();
    // Accumulate as a negative number so that the most negative value fits.
    using Limits = std::numeric_limits<Int>;
    Int value = 0;
    for (; i < field.size(); ++i) {
        const int digit = digitValue(field[i], base);
        if (digit < 0)
            throw bad();
        // Tests before multiplying, as signed overflow is undefined. For 32 bits in base 10, value
        // -214748364 with digit 8 meets the bound -214748364 and passes; digit 9 moves the bound
        // to -214748363 and throws.
        if (value < (Limits::min() + digit) / base)
            throw bad();
        value = static_cast<Int>(value * base - digit);
    }
    if (!negative) {
        // The minimum has no positive counterpart: "-2147483648" fits 32 bits, "2147483648"
        // throws.
        if (value == Limits::min())
            throw bad();
        value = -value;
    }
    return value;
}

} // namespace

std::int32_t FieldToInt32(std::string_view field)
{
    return parseField<std::int32_t>(field);
}

std::int64_t FieldToInt64(std::string_view field)
{
    return parseField<std::int64_t>(field);
}

// Text of `width` bytes or more comes back uncut.
std::string PadRight(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

void SendReply(Connection& connection, const std::string& status, const std::string& payload,
               const char* data, std::int64_t dataCount)
{
    const std::string field = PadRight(status, framing::kStatusWidth);
    // `data` may be null when the count is 0, as the command loop passes it.
    const std::string_view bytes = dataCount > 0
        ? std::string_view(data, static_cast<std::size_t>(dataCount))
        : std::string_view();
    connection.writeAll(field, payload, bytes);
}

void SendFileReply(Connection& connection, const std::string& status, int fd, std::int64_t offset,
                   std::int64_t dataCount)
{
    // A negative count becomes 0 here; cast directly, it would turn into a huge size.
    connection.writeThenFile(PadRight(status, framing::kStatusWidth), fd, offset,
                             dataCount > 0 ? static_cast<std::size_t>(dataCount) : 0);
}
