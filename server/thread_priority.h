// The scheduling priority of a connection's own thread.
#pragma once

// Raises the calling thread, and only it, two steps above normal. A refusal
// (no privilege for it) leaves the thread as it was. Calling it again on the
// same thread changes nothing.
void raiseThreadPriority();
