// Program entry: reads the command line, finds the store, and runs the window, the headless server or shares.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/headless_server.h"
#include "app/options.h"
#include "app/shares_command.h"
#include "app/store_location.h"
#include "server/debug_log.h"
#include "server/listener.h"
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

int runWindow(char** argv, std::uint16_t port, const store_location::Located& store) {
    chooseOffscreenWithoutDisplay();
    int qtArgc = 1; // every argument is ours; Qt takes its settings from the environment
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName("Reelhouse");
    QApplication::setApplicationVersion(REELHOUSE_VERSION);

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(port, store.storePath.parent_path());
    } catch (const std::exception& e) {
        const QString message = MainWindow::startFailureText(e, Listener::kDefaultPort);
        std::fprintf(stderr, "reelhouse: %s\n", message.toLocal8Bit().constData());
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
        return EXIT_FAILURE;
    }
    window->debugLog()->append(store_location::describe(store.storePath, store.source));

    SignalCloser closeOnSignal(window.get());
    window->show();
    const int code = QApplication::exec();
    window.reset(); // closes the list (saving it if changed) and stops the server
    return code;
}
} // namespace

int main(int argc, char** argv) {
    // The command line is read before Qt starts, so --version, --help and
    // shares work without a display.
    const Expected<options::Options> parsed = options::parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "reelhouse: %s\n", parsed.error().c_str());
        return options::kUsageExitStatus;
    }
    const options::Options& opts = *parsed;
    if (opts.mode == options::Mode::Version) {
        std::printf("reelhouse %s\n", REELHOUSE_VERSION);
        return EXIT_SUCCESS;
    }
    if (opts.mode == options::Mode::Help) {
        std::fputs(options::kUsage, stdout);
        return EXIT_SUCCESS;
    }

    const Expected<store_location::Located> store = store_location::locate(opts.storeFolder);
    if (!store) {
        std::fprintf(stderr, "reelhouse: %s\n", store.error().c_str());
        return EXIT_FAILURE;
    }
    const std::uint16_t port = opts.port.value_or(Listener::kDefaultPort);

    const bool shares = opts.mode == options::Mode::SharesList || opts.mode == options::Mode::SharesAdd ||
                        opts.mode == options::Mode::SharesRemove;
    // The window and the server put this line in their log, which reaches standard error too.
    if (shares)
        std::fprintf(stderr, "reelhouse: %s\n", store_location::describe(store->storePath, store->source).c_str());

    switch (opts.mode) {
    case options::Mode::SharesList:
        return shares_command::list(store->storePath, stdout, stderr);
    case options::Mode::SharesAdd:
        return shares_command::add(store->storePath, opts.folder, opts.mask, stdout, stderr);
    case options::Mode::SharesRemove:
        return shares_command::remove(store->storePath, opts.index, stdout, stderr);
    case options::Mode::Headless:
        return headless_server::run(argv[0], port, *store);
    default:
        return runWindow(argv, port, *store);
    }
}
