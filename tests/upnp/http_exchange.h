// Test helper: one HTTP request to the media responder over a raw loopback connection, and its response.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ProtocolClient;

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// Reads one response; a HEAD response has headers only.
Response readResponse(ProtocolClient& client, bool head = false);

// Sends "METHOD TARGET HTTP/1.1" with Host and the `extra` header lines (each
// ending in CR LF) on a connection of its own, and reads the response.
Response exchange(std::uint16_t port, const std::string& target, const std::string& extra = "",
                  const char* method = "GET");
