// What the media responder answers to one request for a listed file: status, headers and byte range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/http_reply.h"

struct HttpRequest;
struct MediaType;

// The facts of one listed file that a reply depends on: its kind, its size
// as the opened descriptor has it now, and the identity and modification
// time the scan recorded.
struct FileFacts {
    const MediaType* type = nullptr;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0; // seconds since the epoch
    // FileStatus::changed, nanoseconds: a rewrite in place that keeps the size
    // and the modification time (a tag editor's, say) still changes it.
    std::int64_t changed = 0;
    const char* mime = nullptr;   // what it is served as: its DLNA profile's type, or null for its type's
    std::string_view dlnaProfile; // that profile, empty when none
};

// A decided reply: the head's parts and what follows the head.
struct MediaReply {
    enum class Body {
        Text, // reply.body, with its Content-Length
        File, // `count` bytes of the file from `first`
        None, // nothing and no Content-Length (304)
    };
    HttpReply reply;
    Body body = Body::Text;
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// Whether the responder serves this method at all (GET and HEAD); others get
// 405 from DecideReply() whatever they name, so there is nothing to look up.
bool ServesMethod(const HttpRequest& request);

// Decides the reply to a request whose head was accepted. `file` is the
// listed file the target names, or nullptr when it names none (404). In this
// order:
//
//   1. a method other than GET or HEAD: 405 with Allow;
//   2. no file: 404; a TimeSeekRange.dlna.org request: 406 (no time index);
//   3. the preconditions, as RFC 9110 orders them: If-Match (strong
//      comparison; "*" matches) false, or, without If-Match,
//      If-Unmodified-Since before the modification time: 412. If-None-Match
//      (weak comparison) matching: 304; without If-None-Match,
//      If-Modified-Since at or after the modification time: 304. A date
//      that does not parse leaves its header out of account;
//   4. Range (one "bytes=" range, see ParseRange): 206 with Content-Range,
//      or 416 with "Content-Range: bytes */SIZE"; with If-Range, only when
//      its validator is the current ETag (strong) or exactly the
//      Last-Modified date, else the whole file as 200.
//
// Every reply about the file carries its ETag, a strong validator of
// device, inode, size and modification time, and its Last-Modified; a 200,
// 206 or 416 also Content-Type, Accept-Ranges and the DLNA transferMode and
// contentFeatures. HEAD is decided as GET (the responder leaves the body
// out). The connection is kept unless the request says otherwise.
MediaReply DecideReply(const HttpRequest& request, const FileFacts* file);

// The strong entity tag of a file with these facts, quotes included.
std::string EntityTag(const FileFacts& file);
