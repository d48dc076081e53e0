// Fuzzes the Search criteria parser: any bytes parse or fail with a reason,
// within the bounds, and what parses can be matched against any object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/search_criteria.h"

namespace {

[[noreturn]] void die(const char* why)
{
    std::fprintf(stderr, "search_fuzz: %s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = SearchCriteria::parse(text);
    if (const auto* failure = std::get_if<SearchCriteria::Failure>(&parsed)) {
        if (failure->description.empty())
            die("a failure without a reason");
        return 0;
    }
    if (text.size() > kMaxSearchLength)
        die("criteria over the length bound parsed");
    const SearchCriteria& criteria = std::get<SearchCriteria>(parsed);
    // The input itself as every property's value, then an object with none:
    // matching must not depend on anything but the values.
    const std::string value(text.substr(0, 64));
    const bool some = criteria.matches([&](SearchProperty) { return std::optional<std::string>(value); });
    const bool none = criteria.matches([](SearchProperty) { return std::optional<std::string>(); });
    if (criteria.all() && !(some && none))
        die("'*' did not match everything");
    return 0;
}
