// The file a media URL names: the catalogue index and name it carries.
#include "upnp/media_file.h"

#include <charconv>

#include "upnp/http_request.h"

bool ParseMediaTarget(std::string_view target, std::size_t& index, std::string& name)
{
    if (target.starts_with("http://")) {
        const std::size_t slash = target.find('/', 7);
        if (slash == std::string_view::npos)
            return false;
        target.remove_prefix(slash);
    }
    target = target.substr(0, target.find('?'));
    constexpr std::string_view kPrefix = "/media/";
    if (!target.starts_with(kPrefix))
        return false;
    target.remove_prefix(kPrefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return false;
    const auto [end, error] = std::from_chars(target.data(), target.data() + slash, index);
    if (error != std::errc() || end != target.data() + slash)
        return false;
    const auto decoded = PercentDecode(target.substr(slash + 1));
    if (!decoded)
        return false;
    name = *decoded;
    return true;
}
