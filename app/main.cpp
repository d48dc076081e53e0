// Program entry: reads the command line, finds the store, and runs the window, the headless server or a command.
#include <QApplication>
#include <QMessageBox>
#include <QWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "app/headless_server.h"
#include "app/options.h"
#include "app/service.h"
#include "app/settings_command.h"
#include "app/shares_command.h"
#include "app/signal_close.h"
#include "app/store_command.h"
#include "app/store_location.h"
#include "reelhouse/version.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/log_writer.h"
#include "server/socket.h"
#include "ui/headless.h"
#include "ui/main_window.h"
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

// Without any display the program still serves, on Qt's offscreen platform; an
// empty QT_QPA_PLATFORM is no choice, as Qt itself takes it. (Windows always
// has its desktop: there the window's platform is the default.)
void chooseOffscreenWithoutDisplay() {
#ifdef _WIN32
    return;
#endif
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        toStderr("reelhouse: no display found, running on the offscreen platform");
    }
}

int runWindow(char** argv, std::uint16_t port, const store_location::Located& store) {
    chooseOffscreenWithoutDisplay();
    int qtArgc = 1; // every argument is ours; Qt takes its settings from the environment
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName("Reelhouse");
    QApplication::setApplicationVersion(REELHOUSE_VERSION);

    // The signals are taken before the window starts the server: a SIGTERM that
    // arrives while the list loads waits in the closer's pipe and closes the
    // window as soon as the event loop runs, instead of killing the process.
    // The signal ends the event loop itself rather than through the last
    // window closing: a window the desktop never showed (wine's desktop
    // started without a display, say) closes without ending it, and
    // QCoreApplication::quit() is refused then too, so exit() it is.
    std::unique_ptr<MainWindow> window;
    SignalCloser closeOnSignal([&window] {
        if (window) window->closeWithoutAsking();
        QCoreApplication::exit(EXIT_SUCCESS);
    });
    Service service(Service::Options{.port = port,
                                     .storeFolder = store.storePath.parent_path(),
                                     .detailsCache = store_location::detailsCache(store)});
    try {
        window = std::make_unique<MainWindow>(service, stderrMirror);
    } catch (const std::exception& e) {
        const QString message = MainWindow::startFailureText(e, port);
        toStderr("reelhouse: " + toBytes(message));
        if (!headless()) QMessageBox::critical(nullptr, "Reelhouse", message);
        return EXIT_FAILURE;
    }
    window->debugLog()->append(store_location::describe(store.storePath, store.source));

    window->show();
    if (!window->windowHandle() || !window->windowHandle()->handle())
        window->debugLog()->append("the window could not be shown: the server runs without it, Ctrl+C stops it");
    const int code = QApplication::exec();
    window.reset(); // stops the service: the players' side, the list (saved if changed), the server
    return code;
}

// Everything between the start and the end of the standard error mirror.
int run(int argc, char** argv) {
    // The command line is read before Qt starts, so --version, --help,
    // shares and settings work without a display.
    const Expected<options::Options> parsed = options::parse(argc, argv);
    if (!parsed) {
        toStderr("reelhouse: " + parsed.error());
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

    const bool command = options::isStoreCommand(opts.mode);
    const Expected<store_location::Located, store_location::LocateFailure> store =
        store_location::locate(opts.storeFolder, {.systemStore = opts.systemStore, .storeCommand = command});
    if (!store) {
        toStderr("reelhouse: " + store.error());
        return store.failure().ambiguous ? options::kUsageExitStatus : EXIT_FAILURE;
    }
    const std::uint16_t port = opts.port.value_or(Listener::kDefaultPort);

    // The window and the server put this line in their log, which reaches standard error too;
    // the commands write standard error themselves, so the line goes there at once, before theirs.
    if (command)
        std::fprintf(stderr, "reelhouse: %s\n",
                     log_text::Showable(store_location::describe(store->storePath, store->source)).c_str());

    if (!command) {
        // Each client holds a socket and perhaps a file: the session's usual soft
        // limit of 1,024 descriptors would cap the server far below its hard limit.
        // Windows has no such limit, so no line.
        if (const std::optional<std::uint64_t> limit = RaiseOpenFileLimit())
            toStderr("reelhouse: open file limit " + std::to_string(*limit));
    }

    store_command::Output out(stdout, opts.nulSeparated);
    const std::filesystem::path& storePath = store->storePath;
    switch (opts.mode) {
    case options::Mode::SharesList:
        return shares_command::list(storePath, out, stderr);
    case options::Mode::SharesAdd:
        return shares_command::add(storePath, opts.folder, opts.mask, out, stderr);
    case options::Mode::SharesRemove:
        return shares_command::remove(storePath, opts.index, out, stderr);
    case options::Mode::SettingsList:
        return settings_command::list(storePath, out, stderr);
    case options::Mode::SettingsGet:
        return settings_command::get(storePath, opts.settingName, out, stderr);
    case options::Mode::SettingsSet:
        return settings_command::set(storePath, opts.settingName, opts.settingValue, out, stderr);
    case options::Mode::SettingsReset:
        return settings_command::reset(storePath, opts.settingName, out, stderr);
    case options::Mode::Headless:
        return headless_server::run(argv[0], port, *store, stderrMirror);
    default:
        return runWindow(argv, port, *store);
    }
}

} // namespace

int main(int argc, char** argv) {
    // First of all: a reader of standard error that goes away must end the
    // mirror, not the process (Qt may write a warning before anything else runs).
#ifdef SIGPIPE // Windows has none
    std::signal(SIGPIPE, SIG_IGN);
#endif
    stderrMirror = std::make_shared<LogWriter>(STDERR_FILENO);
    int code;
    {
        QtMessagesToStderr qtMessages;
        code = run(argc, argv);
    }
    stderrMirror.reset(); // writes what is queued, waiting a bounded time
    return code;
}
