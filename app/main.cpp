// Program entry: starts the window (and with it the server), runs until it is closed.
#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "server/listener.h"
#include "server/socket.h"
#include "server/log_writer.h"
#include "ui/headless.h"
#include "ui/main_window.h"
#include "ui/signal_close.h"
#include "ui/text.h"

namespace {

// Standard error is written by one thread through a bounded queue, so that a
// pipe nobody reads never holds up the window or a connection. Qt's own
// messages take the same road while the program runs.
std::shared_ptr<LogWriter> stderrMirror;

void toStderr(const std::string& line) {
    stderrMirror->push(log_text::Showable(line));
}

void qtMessageToStderr(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    toStderr(toBytes(qFormatLogMessage(type, context, message)));
}

// Installs the route on construction and removes it on destruction, after the
// application object is gone.
struct QtMessagesToStderr {
    QtMessagesToStderr() { qInstallMessageHandler(qtMessageToStderr); }
    ~QtMessagesToStderr() { qInstallMessageHandler(nullptr); }
};

// Without any display the program still serves, on Qt's offscreen platform.
void chooseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        toStderr("reelhouse: no display found, running on the offscreen platform");
    }
}

int run(int argc, char** argv) {
    // Each client holds a socket and perhaps a file: the session's usual soft
    // limit of 1,024 descriptors would cap the server far below its hard limit.
    toStderr("reelhouse: open file limit " + std::to_string(RaiseOpenFileLimit()));
    chooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Reelhouse");
    QApplication::setApplicationVersion(REELHOUSE_VERSION);

    // The store file lives beside the executable.
    const std::filesystem::path storeFolder(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(Listener::kDefaultPort, storeFolder, stderrMirror);
    } catch (const std::exception& e) {
        const QString message = MainWindow::startFailureText(e, Listener::kDefaultPort);
        toStderr("reelhouse: " + toBytes(message));
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
        return EXIT_FAILURE;
    }

    SignalCloser closeOnSignal(window.get());
    window->show();
    const int code = QApplication::exec();
    window.reset(); // closes the list (saving it if changed) and stops the server
    return code;
}

} // namespace

int main(int argc, char** argv) {
    // First of all: a reader of standard error that goes away must end the
    // mirror, not the process (Qt may write a warning before anything else runs).
    std::signal(SIGPIPE, SIG_IGN);
    stderrMirror = std::make_shared<LogWriter>(STDERR_FILENO);
    int code;
    {
        QtMessagesToStderr qtMessages;
        code = run(argc, argv);
    }
    stderrMirror.reset(); // writes what is queued, waiting a bounded time
    return code;
}
