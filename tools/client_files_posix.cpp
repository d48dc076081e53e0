// The client's partial files and standard streams on POSIX: mkstemps, rename, signals.
#include "tools/client_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/protocol_client.h"

namespace {

using Kind = ClientError::Kind;

// The partial file, removed on every way out but success, even on a signal.
char gPartialPath[4096];

void removePartialAndExit(int signal)
{
    if (gPartialPath[0] != '\0')
        ::unlink(gPartialPath);
    ::_exit(128 + signal);
}

int descriptor(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

} // namespace

PartialFile::PartialFile(const std::string& finalPath) : finalPath_(finalPath)
{
    std::string pattern = partialPattern(finalPath, "/");
    if (pattern.size() >= sizeof gPartialPath)
        throw ClientError(Kind::Local, "create " + finalPath + ": name too long");
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0)
        throw ClientError(Kind::Local, "create " + pattern + ": " + std::strerror(errno));
    handle_ = fd;
    path_ = pattern;
    std::memcpy(gPartialPath, path_.c_str(), path_.size() + 1);
    struct sigaction action {};
    action.sa_handler = &removePartialAndExit;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

PartialFile::~PartialFile()
{
    if (handle_ >= 0)
        ::close(descriptor(handle_));
    if (!path_.empty())
        discard();
}

void PartialFile::write(const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(descriptor(handle_), bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ClientError(Kind::Local, "write " + path_ + ": " + std::strerror(errno));
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

void PartialFile::commit()
{
    // mkstemps made the file 0600; a finished download gets what any new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor(handle_), 0666 & ~mask);
    const int closed = ::close(descriptor(handle_));
    handle_ = -1;
    if (closed != 0)
        throw ClientError(Kind::Local, "write " + path_ + ": " + std::strerror(errno));
    if (::rename(path_.c_str(), finalPath_.c_str()) != 0)
        throw ClientError(Kind::Local, "rename " + path_ + " to " + finalPath_ + ": " + std::strerror(errno));
    gPartialPath[0] = '\0';
    path_.clear();
}

void PartialFile::discard()
{
    gPartialPath[0] = '\0';
    ::unlink(path_.c_str());
}

bool isTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}

void prepareStandardStreams() {}

void writeStream(std::FILE* stream, const std::string& bytes)
{
    writeBytes(stream, bytes);
}
