// The file a media URL names: the URL's parts, and the file opened and checked against the scan's record.
#include "upnp/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upnp/content_directory.h"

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
