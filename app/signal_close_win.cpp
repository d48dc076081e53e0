// Ctrl+C, Ctrl+Break and the console's own close run the signal closer's stop action (the Windows build).
#include "app/signal_close.h"

#include <QMetaObject>

#include <windows.h>

#include <mutex>
#include <stdexcept>

namespace {

// The console delivers its events on a thread of its own: the closer they
// reach is guarded, and the handler only posts to the GUI thread.
std::mutex closerMutex;
SignalCloser* current = nullptr;
HANDLE finished = nullptr; // set once the closer is gone, i.e. the window has closed

BOOL WINAPI onConsoleEvent(DWORD event)
{
    {
        std::lock_guard lock(closerMutex);
        if (current == nullptr)
            return FALSE;
        QMetaObject::invokeMethod(current, [closer = current] { closer->onSignal(); }, Qt::QueuedConnection);
    }
    // When the console itself goes away (its close box, log-off, shut-down),
    // the process ends as soon as this returns: wait a little for the window
    // to close and the list to be saved (Windows allows five seconds).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(finished, 4500);
    return TRUE;
}

} // namespace

SignalCloser::SignalCloser(std::function<void()> action, QObject* parent) : QObject(parent), action_(std::move(action))
{
    std::lock_guard lock(closerMutex);
    if (current != nullptr)
        throw std::logic_error("SignalCloser: only one at a time");
    if (finished == nullptr)
        finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::ResetEvent(finished);
    current = this;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalCloser::~SignalCloser()
{
    std::lock_guard lock(closerMutex);
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    current = nullptr;
    ::SetEvent(finished);
}

void SignalCloser::onSignal()
{
    if (action_)
        action_();
}
