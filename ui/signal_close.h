// SIGINT and SIGTERM close a window as its close box does, or run another stop action.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;
class QWidget;

// While one exists, SIGINT and SIGTERM no longer end the process at once: the
// signal handler writes a byte to a pipe, and the GUI thread then closes
// `window` (which ends the event loop when it is the last window). A signal
// asks no question: a window with a closeWithoutAsking() slot is closed
// through it, any other with close(). The previous handlers come back when it
// is destroyed. One at a time.
class SignalCloser : public QObject {
    Q_OBJECT
public:
    explicit SignalCloser(QWidget* window, QObject* parent = nullptr);
    // Runs `action` on the thread that made the closer instead: for running
    // without a window (QCoreApplication::quit, say).
    explicit SignalCloser(std::function<void()> action, QObject* parent = nullptr);
    ~SignalCloser() override;

private:
    void onSignal();

    std::function<void()> action_;
    QSocketNotifier* notifier_ = nullptr;
};
