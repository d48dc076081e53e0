// Thread priority on Windows: THREAD_PRIORITY_HIGHEST is two steps above normal.
#include "server/thread_priority.h"

#include <windows.h>

void raiseThreadPriority()
{
    // Setting the same priority again costs one call; a thread of the pool
    // serves many connections in turn.
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}
