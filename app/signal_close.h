// SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, the console closing) close a window as its close box does, or run another stop action.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// While one exists, SIGINT and SIGTERM no longer end the process at once: the
// signal handler writes a byte to a pipe, and the thread that made the closer
// then closes `window` (which ends the event loop when it is the last window).
// A signal asks no question: a window with a closeWithoutAsking() slot is
// closed through it, any other with its close() slot. The previous handlers
// come back when it is destroyed. One at a time. On Windows a console control
// handler takes the place of the signal handler (signal_close_win.cpp). Needs
// only Qt Core.
class SignalCloser : public QObject {
    Q_OBJECT
public:
    explicit SignalCloser(QObject* window, QObject* parent = nullptr);
    // Runs `action` on the thread that made the closer instead: for running
    // without a window (QCoreApplication::quit, say).
    explicit SignalCloser(std::function<void()> action, QObject* parent = nullptr);
    ~SignalCloser() override;

    // Runs the action, on the closer's thread.
    void onSignal();

private:
    std::function<void()> action_;
    QSocketNotifier* notifier_ = nullptr;
};
