// Where the players' side gets the art of listed files: the tree asks whether to offer it, the HTTP port asks for the JPEG.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/file_identity.h"

// A listed file as the scan recorded it.
struct ArtFile {
    std::string path;
    FileIdentity identity{};
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0; // FileStatus::changed
};

// The art of listed files as small JPEGs (at most 160x160, the JPEG_TN
// profile), made on the first ask and kept. Any thread may call.
class ArtSource {
public:
    virtual ~ArtSource() = default;

    // False when making this file's art (as it is now: same size and
    // modification time) failed before: the tree no longer offers it. Cheap:
    // the tree asks for every item it builds.
    virtual bool mayHaveArt(const ArtFile& file) const = 0;
    // The JPEG of the file `path` names, while it is still the file with
    // `identity`; nullopt when it has none, when making it fails (logged once,
    // and remembered), or when the path names another file now. May take as
    // long as probing one file may.
    virtual std::optional<std::string> artOf(const std::string& path, FileIdentity identity) = 0;
    // Called, on the thread that found it, each time a file's art fails for
    // the first time, so that the tree can be built again without it; an
    // empty function stops the calls.
    virtual void onNewFailure(std::function<void()> changed) = 0;
};
