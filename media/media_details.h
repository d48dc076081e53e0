// What a media file holds, as probing found it: the value the cache stores and the players' tree shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A file's streams and tags. Every field is optional or empty where the file
// does not say: a player is told nothing rather than a guess. Names of codecs
// and containers are FFmpeg's ("h264", "aac", "mpegts", "mov,mp4,m4a,3gp,3g2,mj2").
struct MediaDetails {
    enum class Kind { Audio, Video, Picture };

    struct Video {
        std::string codec;
        int width = 0;
        int height = 0;
        int profile = -99;           // the codec's profile number, -99 when unknown (FFmpeg's own "unknown")
        int level = -99;
        double frameRate = 0;        // frames per second, 0 when unknown
        bool interlaced = false;
        std::int64_t bitRate = 0;    // bits per second, 0 when unknown

        bool operator==(const Video&) const = default;
    };

    struct Audio {
        std::string codec;
        int profile = -99;
        int sampleRate = 0;          // Hz
        int channels = 0;
        int bitsPerSample = 0;       // 0 for coded formats that have none (MP3, AAC)
        std::int64_t bitRate = 0;    // bits per second

        bool operator==(const Audio&) const = default;
    };

    struct Tags {
        std::string title;
        std::string artist;
        std::string album;
        std::string albumArtist;
        std::string genre;
        int trackNumber = 0;         // 0 when not tagged; "3/12" is 3
        std::string date;            // as tagged: "2019", "2019-04-01"

        bool operator==(const Tags&) const = default;
    };

    Kind kind = Kind::Audio;
    std::string container;
    std::string brand;               // an ISO media file's major brand ("isom", "M4A ", "qt  "), else empty
    std::optional<std::int64_t> durationMs;
    std::int64_t bitRate = 0;        // the whole file's, bits per second, 0 when unknown
    std::optional<Video> video;      // a picture's size is its video's width and height
    std::optional<Audio> audio;
    Tags tags;
    bool hasCover = false;           // an attached picture (ID3 APIC, MP4 covr, FLAC picture)
    int transportPacketSize = 0;     // MPEG transport streams: 188, or 192 with a 4-byte timestamp
    bool transportTimestamps = false; // 192-byte packets whose timestamps are not all zero

    bool operator==(const MediaDetails&) const = default;
};
