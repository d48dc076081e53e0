// The file a media URL names: the URL's parts, and the file opened and checked against the scan's record.
#include "upnp/media_file.h"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upnp/content_directory.h"
#include "upnp/http_request.h"

int OpenRecordedFile(const MediaItem& item, std::int64_t& size)
{
    const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != item.device
        || static_cast<std::uint64_t>(info.st_ino) != item.inode) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::int64_t>(info.st_size);
    return fd;
}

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
