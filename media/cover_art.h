// A file's art as a small JPEG: its embedded cover, a cover file beside it, or a frame of the video.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "catalogue/expected.h"
#include "media/format_input.h"

// The longest side of the art made, in pixels: the size of the JPEG_TN profile.
inline constexpr int kArtSide = 160;

// A file's art: its JPEG, none, or why it could not be made.
using ArtOutcome = Expected<std::optional<std::string>>;

// A baseline JPEG of at most kArtSide x kArtSide pixels (aspect kept, never
// enlarged), made from, in this order:
//   - the file's attached picture (ID3 APIC, MP4 covr, FLAC picture), for any file;
//   - for audio, cover.jpg, folder.jpg or front.jpg in the file's folder (any
//     case; a regular file, not a link);
//   - for video, the key frame at or just before a tenth of the way in (the
//     first frame when the duration is not known or the seek fails);
//   - for a picture, the picture itself.
// nullopt when the file has none of these (a song without a cover); a failure
// when the file or the picture cannot be read. Reading is bounded as probing
// is; safe on any thread.
ArtOutcome coverArtOf(const std::string& path, const ProbeLimits& limits = {},
                                                const std::atomic<bool>* cancel = nullptr);
