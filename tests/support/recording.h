// Test doubles of the server's two outlets: a recording log and a recording panel host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "server/debug_log.h"
#include "server/transfer_display.h"

class RecordingLog : public DebugLog {
public:
    void append(std::string line) override;
    std::vector<std::string> lines() const;
    // Waits (bounded) until `line` has been appended `count` times in all.
    bool waitFor(const std::string& line, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    int countOf(const std::string& line) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class RecordingDisplay : public TransferDisplay {
public:
    struct Panel {
        std::string fileName;
        std::string clientAddress;
        std::int64_t size = 0;
        std::int64_t position = 0;
        std::int64_t bytesSent = 0;
        std::string protocol;
        std::uint16_t clientPort = 0;
    };

    TransferHandle show(std::string fileName, TransferClient client, std::int64_t size) override;
    void setProgress(TransferHandle handle, std::int64_t position) override;
    void sent(TransferHandle handle, std::int64_t first, std::int64_t count) override;
    void remove(TransferHandle handle) override;

    std::vector<Panel> panels() const; // shown and not removed, in showing order
    bool waitForPanels(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<TransferHandle, Panel>> panels_;
    TransferHandle next_ = 1;
};
