// Test helpers for media files: fixtures made with the ffmpeg command, and what ffprobe says of them.
#pragma once

#include <filesystem>
#include <string>

// Writes `out` with `ffmpeg -y ARGS OUT` (ARGS as the shell reads them, usually
// `-f lavfi -i ...` sources and encoder options); throws std::runtime_error
// with ffmpeg's complaint when it fails. Makes the folders above `out`.
void makeMedia(const std::filesystem::path& out, const std::string& args);

// Standard output of a shell command; throws when it cannot be run or fails.
std::string commandOutput(const std::string& command);

// Shell quoting for one argument.
std::string quoted(const std::string& text);
