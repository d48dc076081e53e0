// Thread priority on Linux: a thread's own nice value, two steps lower.
#include "server/thread_priority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

void raiseThreadPriority()
{
    // A thread serves many connections in turn: it is raised once.
    thread_local bool raised = false;
    if (std::exchange(raised, true))
        return;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, tid, current - 2);
}
