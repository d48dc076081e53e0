// The HTTP/1.1 side of the media server: catalogue files by URL, whole or in byte ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ArtSource;
class DebugLog;
class Listener;
struct ServerLimits;
class MediaIndex;
class RefusalLog;
class TransferDisplay;

// Serves GET and HEAD of "/media/<key>/<percent-escaped name>" (MediaIndex::itemForTarget),
// of a file's art "/art/<key>.jpg" and of a video's subtitle
// "/subtitle/<key>/<percent-escaped subtitle name>":
//
//   - only an item of the current content tree whose name matches the URL,
//     and only while the opened file is still the one the tree recorded
//     (same device and inode): anything else is 404;
//   - art only for an item the tree offers it for, as the art source makes
//     it (a JPEG of at most 160x160, sent whole: 200 or 404); a subtitle only
//     while the file beside the video is still the regular file the tree
//     found there (same device and inode), served as media are;
//   - a video's reply names its first subtitle's URL in "CaptionInfo.sec"
//     when the request carries "getCaptionInfo.sec: 1";
//   - the reply is DecideReply()'s (upnp/media_reply.h): 405 for other
//     methods, 406 for time seeks, the validators (ETag, Last-Modified) and
//     the conditional requests (304, 412), one "Range: bytes=" range as 206
//     or 416, else a plain 200; bytes go from the page cache with sendfile;
//   - a head over the limits or badly framed (see HttpHeadReader) gets 414,
//     431 or 400 with "Connection: close"; the connection then ends;
//     connections are otherwise kept alive between requests;
//   - several connections may read one file at once (players open more than
//     one range), but one address may hold at most `limits`'s per-client
//     count of connections (the port 1400 cap): the next gets 503 and is closed;
//   - a client silent for `idleWait` between requests, not sending a whole
//     request head within `headWait` of its first byte (logged), or taking
//     nothing for `writeStall` while a reply is sent, is dropped.
//
// One log line per request, refused ones included ("HTTP 10.0.0.5 GET
// /media/3/a.avi bytes=0-: 206"), and one transfer panel per stream: shown by
// a connection's first GET of a file, moved by each range it reads, removed
// when that connection turns to another file or ends.
class MediaResponder {
public:
    // How many ports from the one asked for a taken port may move on to
    // (the players' other ports follow the same reach).
    static constexpr int kPortsTried = 100;

    struct Options {
        std::uint16_t port = 8200;
        // The IPv4 addresses bound (host order); 0 alone is every one.
        std::vector<std::uint32_t> addresses{0};
        bool nextFreePort = true; // try the following ports while one is in use
        std::chrono::milliseconds idleWait{15000};
        std::chrono::milliseconds headWait{10000};
        std::chrono::milliseconds writeStall{30000};
        // The per-client cap shared with port 1400 ("Connections per client
        // address"); null: the default of 32.
        std::shared_ptr<const ServerLimits> limits;
        // Told of every request answered with an error status and of every
        // connection over the cap, as "HTTP"; may be null.
        std::shared_ptr<RefusalLog> refusals;
        // Makes the art the tree offers; null: every art URL is 404.
        std::shared_ptr<ArtSource> art;
    };
    using IndexSource = std::function<std::shared_ptr<const MediaIndex>()>;

    MediaResponder(IndexSource index, std::shared_ptr<DebugLog> log, std::shared_ptr<TransferDisplay> display);
    ~MediaResponder(); // stops
    MediaResponder(const MediaResponder&) = delete;
    MediaResponder& operator=(const MediaResponder&) = delete;

    // Binds the options' addresses, the same port on each. Throws
    // std::system_error ("bind 0.0.0.0:8200: Address already in use") when no
    // port in reach is free on all of them.
    void start(const Options& options);
    std::uint16_t port() const;
    // Stops accepting, shuts open connections down and waits (up to 5 s) for them.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Listener> listener_; // runs the conversations; none before start()
};
