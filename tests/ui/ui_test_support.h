// Helpers for the window tests: bounded waits, a loopback protocol client, log lines.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/protocol_client.h"
#include "tests/support/fs_support.h"

// Processes events until `done` holds or `timeout` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The protocol client on 127.0.0.1, in the window tests' terms. Every wait is
// bounded (5 s); a failed wait throws so the test says what it was waiting for.
class TestClient : public ProtocolClient {
public:
    explicit TestClient(std::uint16_t port) : ProtocolClient(port) {}

    std::string readExact(std::size_t n);
    // Sends the greeting line and reads the server's 13-byte answer.
    void handshake();
    // Sends a 4-byte command (with separator and parameter when given) in one
    // write and returns the 32-byte status with its padding cut off.
    std::string request(const std::string& command, const std::string& parameter = {});
    // Waits for the server to close its side.
    bool waitClosed() { return waitForClose(); }
    // Drops the connection without a word (a reset).
    void vanish() { reset(); }
};

// What a terminal's Ctrl+C (SIGINT) or a kill (SIGTERM) does to this
// process; on Windows the console's Ctrl+C and Ctrl+Break events, on a
// console the process makes for itself.
void sendStopSignal(int signal);

// Memo1's text as lines.
std::vector<std::string> memoLines(const QString& text);
