// The writer thread that mirrors log lines to standard error.
#include "server/log_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "server/log_writer_output.h"

struct LogWriter::State {
    State(int f, std::size_t limit) : fd(f), queueLimit(limit) {}

    const int fd;
    const std::size_t queueLimit;

    std::mutex mutex;
    std::condition_variable work;    // the writer waits here for lines
    std::condition_variable settled; // flush() and the destructor wait here
    std::deque<std::string> queue;
    std::size_t bytes = 0;           // queued and in flight
    std::size_t unwritten = 0;       // lines queued and in flight
    std::uint64_t dropped = 0;       // in all
    std::uint64_t droppedUnsaid = 0; // not yet reported by a marker line
    bool writerWaiting = false;
    bool writing = false; // a write is under way, outside the lock
    // When the descriptor last took bytes, or was last given some to take.
    std::chrono::steady_clock::time_point lastTaken = std::chrono::steady_clock::now();
    bool stopping = false;
    bool failed = false;
    bool finished = false;

    void queueDropMarker() // with mutex held
    {
        std::string marker = "[" + std::to_string(droppedUnsaid) + " log lines dropped]";
        droppedUnsaid = 0;
        bytes += marker.size();
        ++unwritten;
        queue.push_back(std::move(marker));
    }

    // Writes `text` a piece at a time, so that the destructor sees whether
    // the descriptor still takes bytes. False once the reader has gone.
    bool writeInPieces(std::unique_lock<std::mutex>& lock, std::string_view text)
    {
        constexpr std::size_t kPiece = 16 * 1024;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            if (log_output::writeAll(fd, text.substr(at, kPiece)) == log_output::Written::Gone)
                return false;
            lock.lock();
            lastTaken = std::chrono::steady_clock::now();
            if (stopping)
                settled.notify_all();
            lock.unlock();
        }
        return true;
    }

    // Queues one line, or counts it dropped; false when nothing was queued.
    // With mutex held.
    bool queueLine(std::string line)
    {
        if (failed || finished)
            return false;
        if (bytes + line.size() > queueLimit) {
            ++dropped;
            ++droppedUnsaid;
            return false;
        }
        if (droppedUnsaid > 0)
            queueDropMarker();
        bytes += line.size();
        ++unwritten;
        queue.push_back(std::move(line));
        return true;
    }

    void run()
    {
        log_output::prepareThread();

        std::unique_lock lock(mutex);
        std::deque<std::string> batch;
        std::string text;
        for (;;) {
            if (queue.empty() && droppedUnsaid > 0)
                queueDropMarker();
            if (queue.empty()) {
                settled.notify_all();
                if (stopping)
                    break;
                writerWaiting = true;
                work.wait(lock);
                writerWaiting = false;
                continue;
            }
            batch.swap(queue);
            const std::size_t batchBytes = bytes; // nothing else is in flight
            writing = true;
            lastTaken = std::chrono::steady_clock::now();
            lock.unlock();

            text.clear();
            for (const std::string& line : batch) {
                text += line;
                text += '\n';
            }
            const bool alive = writeInPieces(lock, text);
            const std::size_t lines = batch.size();
            batch.clear();
            if (text.capacity() > 64 * 1024)
                text = std::string(); // a burst does not keep its buffer

            lock.lock();
            writing = false;
            // Lines pushed meanwhile were counted on top of the batch's own.
            bytes -= batchBytes;
            unwritten -= lines;
            if (!alive) {
                failed = true;
                unwritten -= queue.size();
                queue.clear();
                bytes = 0;
                droppedUnsaid = 0;
                settled.notify_all();
                break;
            }
        }
        finished = true;
        settled.notify_all();
    }
};

LogWriter::LogWriter(int fd, std::size_t queueBytes, std::chrono::milliseconds drainWait)
    : state_(std::make_shared<State>(fd, queueBytes)), drainWait_(drainWait)
{
    std::thread([state = state_] { state->run(); }).detach();
}

LogWriter::~LogWriter()
{
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.stopping = true;
    s.work.notify_one();
    // What is queued is written for as long as the descriptor keeps taking
    // bytes. One that takes nothing (a pipe nobody reads) must not hold up the
    // end of the program: once it has taken nothing for kStallWait, or after
    // the whole drain wait, the thread, which owns its share of the state, is
    // left to the end of the process.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + drainWait_;
    if (!s.writing)
        s.lastTaken = now; // the queue, if any, is only now given to the descriptor
    while (!s.finished) {
        const auto until = std::min(deadline, s.lastTaken + kStallWait);
        if (std::chrono::steady_clock::now() >= until)
            break;
        const auto seen = s.lastTaken;
        s.settled.wait_until(lock, until, [&] { return s.finished || s.lastTaken != seen; });
    }
}

void LogWriter::push(std::string line)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.queueLine(std::move(line)) && s.writerWaiting)
        s.work.notify_one();
}

void LogWriter::push(std::span<const std::string> lines)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    bool queued = false;
    for (const std::string& line : lines)
        queued = s.queueLine(line) || queued;
    if (queued && s.writerWaiting)
        s.work.notify_one();
}

std::uint64_t LogWriter::dropped() const
{
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

bool LogWriter::stopped() const
{
    std::lock_guard lock(state_->mutex);
    return state_->failed;
}

bool LogWriter::flush(std::chrono::milliseconds wait)
{
    std::unique_lock lock(state_->mutex);
    return state_->settled.wait_for(lock, wait, [&] {
        return state_->unwritten == 0 && state_->droppedUnsaid == 0;
    });
}

StderrLog::StderrLog(std::shared_ptr<LogWriter> writer, std::size_t lineLimit)
    : writer_(std::move(writer)), lineLimit_(lineLimit)
{
}

void StderrLog::append(std::string line)
{
    writer_->push(log_text::Showable(line, lineLimit_));
}
