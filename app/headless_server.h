// The server without a window: folder list, catalogue, listener and store watcher on QCoreApplication alone.
#pragma once

#include <cstdint>
#include <memory>

class LogWriter;

namespace store_location {
struct Located;
}

// `reelhouse --headless`. Needs no display and loads no Qt platform plugin.
//
// Start-up follows the window's order: the listener starts on `port`, the
// folder list opens (an unreadable store file is moved aside and the list
// starts empty, as in the window), the catalogue is built and, with the
// AutoRescan setting on, follows the disk as in the window. Every log line the
// window would show goes to standard error as one line, in order, plus a few
// of its own: which store file is used, and what each rebuild found.
//
// Players on the network are served as in the window (MediaServer, while the
// "Serve to UPnP/DLNA players" setting is on); a re-read store applies a
// changed switch or HTTP port.
// A change of the store file by another program (`reelhouse shares`) is
// picked up by a StoreWatcher: the list and its settings are re-read and the
// catalogue rebuilt.
// SIGTERM and SIGINT end the event loop; the list is closed and the listener
// stopped, closing every connection, and run() returns 0. A port that cannot
// be bound returns 1 after one line on standard error.
namespace headless_server {

// The log lines go to standard error through `stderrMirror`, made showable.
int run(char* programName, std::uint16_t port, const store_location::Located& store,
        std::shared_ptr<LogWriter> stderrMirror);

} // namespace headless_server
