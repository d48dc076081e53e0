// The log writer thread's system calls: log_writer_posix.cpp and log_writer_win.cpp.
#pragma once

#include <string_view>

namespace log_output {

// Readies the calling thread to write: on POSIX, SIGPIPE stays blocked on it,
// so that a reader gone ends the mirror and not the process.
void prepareThread();

enum class Written {
    All,  // every byte taken
    Gone, // the reader has gone or the descriptor is closed: for good
    Lost, // another failure (a full disk, an I/O error) lost these bytes only
};

// Writes all of `text` to `fd` (a C runtime descriptor on Windows), waiting
// for as long as the descriptor takes; the same bytes on every platform (no
// line-end translation).
Written writeAll(int fd, std::string_view text);

} // namespace log_output
