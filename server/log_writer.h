// The log's mirror on standard error, through one writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/debug_log.h"
#include "server/log_text.h"

// Writes lines to a descriptor (standard error; on Windows a C runtime
// descriptor) on a thread of its own, so that a caller never waits for the
// descriptor: push() only queues.
//
// The queue holds at most `queueBytes` bytes. While the descriptor takes
// nothing (a pipe nobody reads) and the queue is full, further lines are
// dropped and counted; once the queue has drained, "[N log lines dropped]" is
// written in their place. A write that finds the reader gone or the
// descriptor closed (EPIPE or EBADF; on Windows a broken pipe or no handle)
// ends the mirror for good: later lines are discarded. The writer thread never
// raises SIGPIPE.
//
// push() may be called from any thread; the lines of one thread keep their
// order. Lines are written as given, each followed by a line feed, a bare one
// on Windows too (make them showable first). Destruction writes what is
// queued for as long as the descriptor keeps taking bytes, at most
// `drainWait` in all; a descriptor that has taken nothing for kStallWait (a
// pipe nobody reads) is given up at once. The thread is then left to end with
// the process.
class LogWriter {
public:
    static constexpr std::size_t kDefaultQueueBytes = 4 * 1024 * 1024;

    static constexpr std::chrono::milliseconds kDrainWait{2000};
    static constexpr std::chrono::milliseconds kStallWait{200};

    explicit LogWriter(int fd, std::size_t queueBytes = kDefaultQueueBytes,
                       std::chrono::milliseconds drainWait = kDrainWait);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void push(std::string line);
    // Each of `lines`, in order, under one lock.
    void push(std::span<const std::string> lines);

    // Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;
    // True once a write failed for good.
    bool stopped() const;
    // Waits (bounded by `wait`) until everything pushed so far has been
    // written or dropped; true when it has.
    bool flush(std::chrono::milliseconds wait);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds drainWait_;
};

// A DebugLog that writes each line, made showable, to standard error through a
// LogWriter: for running without a window.
class StderrLog final : public DebugLog {
public:
    explicit StderrLog(std::shared_ptr<LogWriter> writer, std::size_t lineLimit = log_text::kLineLimit);
    void append(std::string line) override;

private:
    std::shared_ptr<LogWriter> writer_;
    std::size_t lineLimit_;
};
