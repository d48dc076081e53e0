// The server without a window: the service core on QCoreApplication alone, its log on standard error.
#pragma once

#include <cstdint>
#include <memory>

class LogWriter;

namespace store_location {
struct Located;
}

// `reelhouse --headless`. Needs no display and loads no Qt platform plugin.
//
// Runs the Service (see service.h: the same start-up order, settings and
// shutdown as under the window) on QCoreApplication. Every log line the
// window would show goes to standard error as one line, in order, plus a few
// of its own: which store file is used, "listening on port N", what each
// rebuild at start and after a re-read of the store file found ("catalogue: 2
// files from 1 folder", "directory list re-read; catalogue: ..."), and
// "stopped" last. Transfers have no panel; the log has every stage.
// SIGTERM and SIGINT end the event loop; the service stops, closing every
// connection, and run() returns 0. A port that cannot be bound, or a store
// another server holds (server_lock.h), returns 1 after one line on standard
// error.
namespace headless_server {

// The log lines go to standard error through `stderrMirror`, made showable.
int run(char* programName, std::uint16_t port, const store_location::Located& store,
        std::shared_ptr<LogWriter> stderrMirror);

} // namespace headless_server
