// SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break, the console closing) close a window as its close box does.
#pragma once

#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QWidget;

// While one exists, SIGINT and SIGTERM no longer end the process at once: the
// signal handler writes a byte to a pipe, and the GUI thread then closes
// `window` (which ends the event loop when it is the last window). The
// previous handlers come back when it is destroyed. One at a time. On Windows
// a console control handler takes the place of the signal handler
// (signal_close_win.cpp).
class SignalCloser : public QObject {
    Q_OBJECT
public:
    explicit SignalCloser(QWidget* window, QObject* parent = nullptr);
    ~SignalCloser() override;

    // Closes the window, on the GUI thread.
    void onSignal();

private:
    QPointer<QWidget> window_;
    QSocketNotifier* notifier_ = nullptr;
};
