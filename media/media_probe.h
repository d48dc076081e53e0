// Probing one file (or one buffer) for its details with FFmpeg's libraries.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "catalogue/expected.h"
#include "media/format_input.h"
#include "media/media_details.h"

// The details of the file at `path`, or why it could not be probed ("read
// PATH: Invalid data found when processing input", "read PATH: gave up after
// 10000 ms"). Reads the file within `limits` and nothing else; safe to call
// from any number of threads at once. `cancel`, when set, ends a probe in
// progress soon with a failure.
Expected<MediaDetails> probeFile(const std::string& path, const ProbeLimits& limits = {},
                                 const std::atomic<bool>* cancel = nullptr);

// The same for a file's bytes held in memory; `name` hints the format by its
// extension and names the input in failures.
Expected<MediaDetails> probeMemory(std::string_view bytes, std::string_view name, const ProbeLimits& limits = {});
