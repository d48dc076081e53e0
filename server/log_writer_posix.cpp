// The log writer's writes on POSIX: write(2), with SIGPIPE blocked and discarded.
#include "server/log_writer_output.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace log_output {

namespace {

sigset_t brokenPipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

} // namespace

void prepareThread()
{
    const sigset_t pipe = brokenPipe();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

Written writeAll(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EPIPE || errno == EBADF)) {
            // The failed write left SIGPIPE pending on this thread: discarded.
            const sigset_t pipe = brokenPipe();
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
            }
            return Written::Gone;
        }
        return Written::Lost;
    }
    return Written::All;
}

} // namespace log_output
