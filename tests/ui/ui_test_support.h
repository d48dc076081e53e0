// Helpers for the window tests: bounded waits, a loopback protocol client, log lines.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fs_support.h"

// Processes events until `done` holds or `timeout` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A blocking TCP client on 127.0.0.1. Every wait is bounded; a failed wait
// throws std::runtime_error so the test says what it was waiting for.
class TestClient {
public:
    explicit TestClient(std::uint16_t port);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void send(const std::string& bytes);
    std::string readExact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends the greeting line and reads the server's 13-byte answer.
    void handshake();
    // Sends a 4-byte command (with separator and parameter when given) in one
    // write and returns the 32-byte status with its padding cut off.
    std::string request(const std::string& command, const std::string& parameter = {});
    // Waits for the server to close its side.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Drops the connection without a word (a reset).
    void vanish();

private:
    int fd_ = -1;
};

// Memo1's text as lines.
std::vector<std::string> memoLines(const QString& text);
