// Thread priority on Windows: THREAD_PRIORITY_HIGHEST is two steps above normal.
#include "server/thread_priority.h"

#include <windows.h>

void raiseThreadPriority()
{
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}
