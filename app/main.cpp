// Program entry: starts the window (and with it the server), runs until it is closed.
#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "server/listener.h"
#include "server/socket.h"
#include "ui/headless.h"
#include "ui/main_window.h"
#include "ui/signal_close.h"

namespace {
// Without any display the program still serves, on Qt's offscreen platform.
void chooseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fputs("reelhouse: no display found, running on the offscreen platform\n", stderr);
    }
}
} // namespace

int main(int argc, char** argv) {
    // Each client holds a socket and perhaps a file: the session's usual soft
    // limit of 1,024 descriptors would cap the server far below its hard limit.
    std::fprintf(stderr, "reelhouse: open file limit %llu\n",
                 static_cast<unsigned long long>(RaiseOpenFileLimit()));
    chooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Reelhouse");
    QApplication::setApplicationVersion(REELHOUSE_VERSION);

    // The store file lives beside the executable.
    const std::filesystem::path storeFolder(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(Listener::kDefaultPort, storeFolder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reelhouse: %s\n", e.what());
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", QString::fromLocal8Bit(e.what()));
        return EXIT_FAILURE;
    }

    SignalCloser closeOnSignal(window.get());
    window->show();
    const int code = QApplication::exec();
    window.reset(); // closes the list (saving it if changed) and stops the server
    return code;
}
