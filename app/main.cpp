// Program entry: starts the window (and with it the server), runs until it is closed.
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QStatusBar>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "server/debug_log.h"
#include "server/listener.h"
#include "ui/headless.h"
#include "ui/main_window.h"
#include "ui/signal_close.h"
#include "upnp/media_server.h"
#include "upnp/media_settings.h"

namespace {
// Without any display the program still serves, on Qt's offscreen platform.
void chooseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fputs("reelhouse: no display found, running on the offscreen platform\n", stderr);
    }
}

// Players on the network see the catalogue over UPnP/DLNA unless the store's
// settings turn it off. A service that cannot start is reported, and port
// 1400 goes on alone.
std::unique_ptr<MediaServer> startMediaServer(MainWindow& window) {
    const std::filesystem::path store = window.directoryList().storePath();
    const MediaSettings settings = ReadMediaSettings(StoredSettings(store));
    if (!settings.serve) {
        window.debugLog()->append("UPnP/DLNA: off (Serve to UPnP/DLNA players)");
        return nullptr;
    }
    MediaServer::Options options;
    options.httpPort = settings.httpPort;
    options.storePath = store;
    auto server = std::make_unique<MediaServer>(options, window.debugLog(), window.transferDisplay(),
                                                window.catalogue());
    try {
        server->start();
    } catch (const std::exception& e) {
        window.debugLog()->append(std::string("UPnP/DLNA could not start: ") + e.what());
        window.statusBar()->showMessage(QString("UPnP/DLNA off: %1").arg(QString::fromLocal8Bit(e.what())));
        return nullptr;
    }
    const QString port = QString::number(server->httpPort());
    window.debugLog()->append("UPnP/DLNA: serving \"" + server->friendlyName() + "\", media on HTTP port " +
                              port.toStdString());
    window.statusBar()->showMessage(QString("UPnP/DLNA on HTTP port %1").arg(port));
    window.setAfterRebuild([media = server.get()] { media->catalogueChanged(); });
    return server;
}
} // namespace

int main(int argc, char** argv) {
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

    std::unique_ptr<MediaServer> media = startMediaServer(*window);

    SignalCloser closeOnSignal(window.get());
    window->show();
    const int code = QApplication::exec();
    window->setAfterRebuild({});
    media.reset(); // byebye to the players, then the HTTP port closes
    window.reset(); // closes the list (saving it if changed) and stops the server
    return code;
}
