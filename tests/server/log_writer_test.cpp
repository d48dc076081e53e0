// Tests for server/log_writer.cpp: the writer that never holds its callers up.
#include "server/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_platform.h"

using namespace std::chrono_literals;

namespace {

// Reads `pipe` until `until` has been seen at the end of a line or `wait` passes.
std::string readUntil(const test_platform::DescriptorPipe& pipe, const std::string& until,
                      std::chrono::milliseconds wait = 10s)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.find(until + "\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        got += pipe.readSome(100ms);
    return got;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
        lines.push_back(text.substr(from, lf - from));
    return lines;
}

TEST(LogWriter, LinesArriveInOrderEachOnItsOwnLine)
{
    test_platform::DescriptorPipe pipe;
    auto writer = std::make_shared<LogWriter>(pipe.writeEnd());
    StderrLog log(writer);
    log.append("Trying handshake");
    log.append("received greeting :\x1B[2Jhi");
    log.append("");
    log.append("last");
    EXPECT_EQ(linesOf(readUntil(pipe, "last")),
              (std::vector<std::string>{"Trying handshake", "received greeting :\\x1B[2Jhi", "", "last"}));
    EXPECT_TRUE(writer->flush(5s));
    EXPECT_EQ(writer->dropped(), 0u);
}

// Nobody reads standard error: pushing never waits; what does not fit is
// dropped, counted, and said once the reader catches up.
TEST(LogWriter, FullPipeDropsAndCountsLinesThenSaysHowMany)
{
    test_platform::DescriptorPipe pipe;
    LogWriter writer(pipe.writeEnd(), 64 * 1024);
    const std::string filler(999, 'x');
    int pushed = 0;
    // A pipe holds 64 KiB and the queue as much again: 1,000 lines of 1,000 bytes overflow both.
    for (; pushed < 1000; ++pushed)
        writer.push(std::to_string(pushed) + " " + filler);
    ASSERT_GT(writer.dropped(), 0u);
    ASSERT_LT(writer.dropped(), 1000u);

    // Once the reader catches up, every line is there or counted as dropped.
    std::string text = readUntil(pipe, "after the drain", 1s);
    writer.push("after the drain");
    text += readUntil(pipe, "after the drain");
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the drain");
    // Whole lines in the order pushed; each marker counts the lines dropped
    // where it stands.
    std::uint64_t kept = 0, counted = 0;
    int last = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        unsigned long long n = 0;
        if (std::sscanf(lines[i].c_str(), "[%llu log lines dropped]", &n) == 1) {
            counted += n;
            continue;
        }
        const int number = std::stoi(lines[i]);
        EXPECT_GT(number, last) << "line " << i;
        EXPECT_EQ(lines[i], std::to_string(number) + " " + filler) << "line " << i;
        last = number;
        ++kept;
    }
    EXPECT_EQ(counted, writer.dropped());
    EXPECT_EQ(kept + counted, 1000u);
    EXPECT_TRUE(writer.flush(5s));
}

// The reader gone (EPIPE, without SIGPIPE killing the process) or the
// descriptor closed (EBADF): the mirror stops for good, pushing stays harmless.
TEST(LogWriter, BrokenPipeOrClosedDescriptorStopsTheMirror)
{
    for (const bool closeDescriptor : {false, true}) {
        SCOPED_TRACE(closeDescriptor ? "EBADF" : "EPIPE");
        test_platform::DescriptorPipe pipe;
        int fd = pipe.writeEnd();
        if (closeDescriptor)
            fd = test_platform::closedDescriptor();
        else
            pipe.closeRead();
        LogWriter writer(fd);
        for (int i = 0; i < 50 && !writer.stopped(); ++i) {
            writer.push("line " + std::to_string(i));
            std::this_thread::sleep_for(10ms); // pacing a bounded poll, not a synchronisation
        }
        EXPECT_TRUE(writer.stopped());
        writer.push("after the stop");
        EXPECT_TRUE(writer.flush(5s));
        EXPECT_EQ(writer.dropped(), 0u);
    }
}

// A descriptor that takes nothing does not hold up the end of the program.
TEST(LogWriter, DestructionDoesNotWaitForABlockedDescriptor)
{
    test_platform::DescriptorPipe pipe;
    {
        LogWriter writer(pipe.writeEnd(), 1024 * 1024, 100ms);
        const std::string filler(1000, 'y');
        for (int i = 0; i < 200; ++i)
            writer.push(filler);
        EXPECT_FALSE(writer.flush(200ms));
    }
    // The thread left behind ends once the descriptor fails. The write end
    // stays open: that thread may still hold its number.
    pipe.closeRead();
    pipe.abandonWrite();
}

// At the end of the program a reader that keeps taking bytes, however slowly,
// gets every line; one that takes nothing is given up long before the drain
// wait (here a minute, which this test would otherwise sit out).
TEST(LogWriter, DestructionDrainsWhileTheDescriptorTakesBytesAndNoLonger)
{
    const std::string filler(1000, 'z');
    {
        SCOPED_TRACE("a slow reader");
        test_platform::DescriptorPipe pipe;
        std::string got;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            // A pause of a quarter of the stall wait between reads: the whole
            // drain takes several stall waits, no single piece one.
            while (!stop) {
                got += pipe.readSome(10ms);
                std::this_thread::sleep_for(LogWriter::kStallWait / 4); // the reader's pace, not a synchronisation
            }
        });
        {
            LogWriter writer(pipe.writeEnd(), 4 * 1024 * 1024, 60s);
            for (int i = 0; i < 1000; ++i)
                writer.push(std::to_string(i) + " " + filler);
            writer.push("last");
        }
        // Everything was written by the time the destructor returned: what
        // the reader has and what the pipe holds now is all of it.
        stop = true;
        reader.join();
        for (std::string some; !(some = pipe.readSome(0ms)).empty();)
            got += some;
        pipe.closeRead();
        const std::vector<std::string> lines = linesOf(got);
        ASSERT_EQ(lines.size(), 1001u);
        EXPECT_EQ(lines[999], "999 " + filler);
        EXPECT_EQ(lines.back(), "last");
    }
    {
        SCOPED_TRACE("a reader that takes nothing");
        test_platform::DescriptorPipe pipe;
        const auto started = std::chrono::steady_clock::now();
        {
            LogWriter writer(pipe.writeEnd(), 4 * 1024 * 1024, 60s);
            for (int i = 0; i < 300; ++i)
                writer.push(filler);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the destructor sat out the drain wait";
        pipe.closeRead();
        pipe.abandonWrite();
    }
}

} // namespace
