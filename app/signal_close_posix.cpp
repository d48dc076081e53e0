// SIGINT and SIGTERM run the signal closer's stop action (the POSIX build).
#include "app/signal_close.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {
// Both ends are -1 while no closer exists: the constructor reads that as leave to start, and the
// destructor puts it back.
int pipeFds[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

// Runs inside the signal, so it only calls write(), which is async-signal-safe, and restores errno
// for the code it interrupted. The pipe does not block: when it is full the byte is dropped, and
// those already waiting still wake the notifier.
void onSignalNumber(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}
} // namespace

SignalCloser::SignalCloser(std::function<void()> action, QObject* parent) : QObject(parent), action_(std::move(action)) {
    if (pipeFds[0] >= 0) throw std::logic_error("SignalCloser: only one at a time");
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("SignalCloser: pipe failed");

    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalCloser::onSignal);

    struct sigaction handler {};
    handler.sa_handler = onSignalNumber;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    sigaction(SIGINT, &handler, &previousInt);
    sigaction(SIGTERM, &handler, &previousTerm);
}

SignalCloser::~SignalCloser() {
    // The old handlers return before the pipe closes, so no later signal writes to a closed
    // descriptor.
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    delete notifier_;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void SignalCloser::onSignal() {
    char buffer[64];
    // Empties the pipe first, so several signals waiting together run the action once.
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
    }
    if (action_) action_();
}
