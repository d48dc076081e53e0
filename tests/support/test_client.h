// Test helpers: a blocking loopback client, a recording log and a recording panel host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/debug_log.h"
#include "server/transfer_display.h"

// A plain TCP client on 127.0.0.1 whose every read gives up after `timeout`.
class TestClient {
public:
    explicit TestClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void send(const std::string& bytes);
    // Exactly n bytes; fewer if the server closes or the timeout passes.
    std::string receive(std::size_t n);
    // Everything until the server closes (or the timeout passes).
    std::string receiveAll();
    // True when the server has closed the connection (reads end of stream or a
    // reset) within the timeout, with no further bytes.
    bool closedByServer();
    // Sends the greeting line and checks the server's answer.
    bool greet(const std::string& line = "hello");
    // Sends one request and reads its 32-byte status field, trimmed of padding.
    std::string request(const std::string& bytes);
    // Closes with a reset instead of an orderly close.
    void reset();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::string TrimStatus(const std::string& field);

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
    };

    TransferHandle show(std::string fileName, std::string clientAddress, std::int64_t size) override;
    void setProgress(TransferHandle handle, std::int64_t position) override;
    void remove(TransferHandle handle) override;

    std::vector<Panel> panels() const; // shown and not removed, in showing order
    bool waitForPanels(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<TransferHandle, Panel>> panels_;
    TransferHandle next_ = 1;
};
