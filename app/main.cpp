// Program entry: starts the window (and with it the server), runs until it is closed.
#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/options.h"
#include "server/listener.h"
#include "ui/main.h"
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

bool headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}
} // namespace

int main(int argc, char** argv) {
    // The command line is read before Qt starts, so --version and --help work without a display.
    const Expected<options::Options> parsed = options::parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "reelhouse: %s\n", parsed.error().c_str());
        return options::kUsageExitStatus;
    }
    const options::Options& opts = *parsed;
    switch (opts.mode) {
    case options::Mode::Version:
        std::printf("reelhouse %s\n", REELHOUSE_VERSION);
        return EXIT_SUCCESS;
    case options::Mode::Help:
        std::fputs(options::kUsage, stdout);
        return EXIT_SUCCESS;
    case options::Mode::Window:
        break;
    default:
        std::fputs("reelhouse: this mode is not built yet\n", stderr);
        return EXIT_FAILURE;
    }

    chooseOffscreenWithoutDisplay();
    int qtArgc = 1; // every argument is ours; Qt takes its settings from the environment
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName("Reelhouse");
    QApplication::setApplicationVersion(REELHOUSE_VERSION);

    // The store file lives beside the executable.
    const std::filesystem::path storeFolder(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());

    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>(Listener::kDefaultPort, storeFolder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reelhouse: %s\n", e.what());
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", QString::fromLocal8Bit(e.what()));
        return EXIT_FAILURE;
    }

    SignalCloser closeOnSignal(Form1.get());
    Form1->show();
    const int code = QApplication::exec();
    Form1.reset(); // closes the list (saving it if changed) and stops the server
    return code;
}
