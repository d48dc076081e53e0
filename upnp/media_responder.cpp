// The media HTTP responder: its conversation, run by the server's listener.
#include "upnp/media_responder.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "server/server_limits.h"
#include "server/debug_log.h"
#include "server/listener.h"
#include "server/open_files.h"
#include "server/refusal_log.h"
#include "server/socket.h"
#include "server/transfer_display.h"
#include "upnp/art_source.h"
#include "upnp/content_directory.h"
#include "upnp/http_reply.h"
#include "upnp/http_request.h"
#include "upnp/media_reply.h"
#include "upnp/media_types.h"

namespace {

constexpr std::size_t kSendPiece = 8 * 1024 * 1024; // progress moves after each piece
// What a refused client may still send before its connection closes.
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kRefusalStall = std::chrono::milliseconds(1000);

// "http://ADDRESS:PORT" of the connection's own end: where the client reached us.
std::string originOf(const Connection& connection)
{
    return "http://" + connection.localAddress() + ":" + std::to_string(connection.localPort());
}

} // namespace

struct MediaResponder::Shared {
    IndexSource index;
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<TransferDisplay> display;
    Options options;

    // A client over the per-address cap is told to come back, not just cut off.
    void refuseOverCap(Connection& connection) const;
    // What one connection streams: a player reading a file in many ranges
    // keeps one descriptor, opened and checked against the scan's record once,
    // and one panel, which moves with each range. Both go when the connection
    // turns to another file or ends.
    struct Stream {
        explicit Stream(TransferDisplay& d) : display(d) {}
        ~Stream() { end(); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        bool holds(const MediaItem& item) const
        {
            return file.isOpen() && path == item.path && file.identity() == FileIdentity{item.device, item.inode};
        }
        void end()
        {
            if (panel != 0)
                display.remove(panel);
            panel = 0;
            file.close();
            path.clear();
        }

        TransferDisplay& display;
        TransferHandle panel = 0;
        OpenFile file;    // shared: other connections may read it at the same time
        std::string path; // the file's, as the scan recorded it
    };

    // The listed file a request names, with the facts its reply depends on.
    struct Resolved {
        std::shared_ptr<const MediaIndex> tree; // holds `item`
        const MediaItem* item = nullptr;
        FileFacts facts;
    };

    void converse(Connection& connection);
    // Reads one request head into `reader`, within the idle wait and the
    // head's deadline.
    HttpHeadReader::Step readHead(Connection& connection, HttpHeadReader& reader);
    // Answers a head that broke a limit or the framing rules, then lets the
    // connection end.
    void refuse(Connection& connection, const HttpHeadReader& reader);
    // Answers one request in three steps: resolve the target to a listed
    // file (opened, or the stream's own), decide the reply, send it. False
    // when the connection must end after it.
    bool answer(Connection& connection, const HttpRequest& request, Stream& stream);
    // Opens (or keeps) the stream's file when the target names a listed one.
    std::optional<Resolved> resolve(const HttpRequest& request, Stream& stream);
    // A file's art, made (or taken from the cache) while the client waits.
    bool answerArt(Connection& connection, const HttpRequest& request, const MediaItem& item);
    // A subtitle: a file of its own, read from a descriptor of its own, with
    // no panel; the connection's stream stays as it was.
    bool answerSubtitle(Connection& connection, const HttpRequest& request, const MediaItem& item,
                        const Subtitle& subtitle);
    // Sends a decided reply, the bytes of a file from `file`; with a stream,
    // a transfer panel shows them.
    void send(Connection& connection, const HttpRequest& request, const MediaReply& decided, NativeFile file,
              Stream* stream, const Resolved* found);
};

void MediaResponder::Shared::refuseOverCap(Connection& connection) const
{
    HttpReply reply = ErrorReply(503, "Service Unavailable");
    reply.close = true;
    reply.headers += "Retry-After: 1\r\n";
    // The head fits a fresh socket's buffer: a client that takes nothing
    // holds the accepting thread no longer than this.
    connection.setWriteStall(kRefusalStall);
    connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
}

void MediaResponder::Shared::converse(Connection& connection)
{
    Stream stream(*display);
    try {
        // The socket comes with no delay (set once on the listening socket):
        // a reply's last partial segment must not wait for the client's
        // acknowledgement; MSG_MORE joins head and body.
        connection.setWriteStall(options.writeStall);
        for (;;) {
            HttpHeadReader reader;
            const HttpHeadReader::Step step = readHead(connection, reader);
            if (step == HttpHeadReader::Step::Refused) {
                refuse(connection, reader);
                return;
            }
            if (!answer(connection, reader.request(), stream))
                return;
        }
    } catch (const ConnectionFailed&) {
        // The client went away, stalled or sent too much: that connection ends.
    }
}

HttpHeadReader::Step MediaResponder::Shared::readHead(Connection& connection, HttpHeadReader& reader)
{
    // Silence between requests is bounded by the idle wait; the head's
    // deadline runs from its first byte, however slowly the rest trickles in.
    connection.setReadWait(options.idleWait);
    std::string first = connection.readExact(1);
    const auto deadline = std::chrono::steady_clock::now() + options.headWait;
    HttpHeadReader::Step step = HttpHeadReader::Step::More;
    try {
        while (step == HttpHeadReader::Step::More) {
            try {
                std::string line;
                if (first != "\n")
                    line = first + connection.readLine(reader.lineLimit() - first.size(), deadline);
                first.clear();
                step = reader.take(line);
            } catch (const LineTooLong&) {
                step = reader.overflow();
            }
        }
    } catch (const ConnectionFailed&) {
        if (std::chrono::steady_clock::now() >= deadline)
            log->append("HTTP " + connection.peerAddress() + ": no whole request head within "
                        + std::to_string(options.headWait.count()) + " ms: closed");
        throw;
    }
    return step;
}

void MediaResponder::Shared::refuse(Connection& connection, const HttpHeadReader& reader)
{
    HttpReply reply = ErrorReply(reader.refusal().status, reader.refusal().reason);
    reply.close = true;
    connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
    const std::string what = reader.requestLine().empty()
        ? "(a request line over " + std::to_string(kHttpRequestLineLimit) + " bytes)"
        : reader.requestLine().substr(0, 200);
    const std::string refused = what + ": " + std::to_string(reply.status);
    log->append("HTTP " + connection.peerAddress() + " " + refused);
    if (options.refusals)
        options.refusals->refusedRequest("HTTP", connection.peerAddress(), refused);
    // Closing with the rest of the request unread would reset the
    // connection, and a reset may cost the client the refusal it has not
    // read yet: end the reply's side, then take (and drop) what the client
    // still sends until it closes too, for a bounded while.
    connection.endWriting();
    const auto until = std::chrono::steady_clock::now() + kDrainWait;
    std::size_t drained = 0;
    connection.setReadWait(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainWait));
    while (drained < kDrainLimit && std::chrono::steady_clock::now() < until) {
        std::string bytes = connection.takeBuffered();
        if (bytes.empty())
            bytes = connection.readExact(1); // throws once the client closes or the wait ends
        drained += bytes.size();
    }
}

std::optional<MediaResponder::Shared::Resolved> MediaResponder::Shared::resolve(const HttpRequest& request,
                                                                                Stream& stream)
{
    Resolved found;
    found.tree = index();
    found.item = found.tree ? found.tree->itemForTarget(request.target) : nullptr;
    if (found.item == nullptr)
        return std::nullopt;
    const MediaItem& item = *found.item;
    std::int64_t size = 0;
    if (stream.holds(item) && stream.file.sizeNow()) {
        size = *stream.file.sizeNow(); // the file may have grown
    } else {
        auto opened = OpenFile::open(item.path, FileIdentity{item.device, item.inode}, item.changed,
                                     OpenFile::Mode::Shared);
        if (!opened || !opened->has_value())
            return std::nullopt;
        stream.end();
        stream.file = std::move(**opened);
        stream.path = item.path;
        size = stream.file.size();
    }
    found.facts = {item.type, size, item.device, item.inode, item.modified, item.changed, item.mime, item.dlnaProfile};
    return found;
}

bool MediaResponder::Shared::answer(Connection& connection, const HttpRequest& request, Stream& stream)
{
    if (ServesMethod(request)) {
        if (const std::shared_ptr<const MediaIndex> tree = index()) {
            if (const MediaItem* item = tree->itemForArt(request.target))
                return answerArt(connection, request, *item);
            if (const MediaIndex::SubtitleOf named = tree->subtitleForTarget(request.target); named.item)
                return answerSubtitle(connection, request, *named.item, *named.subtitle);
        }
    }
    const std::optional<Resolved> found = ServesMethod(request) ? resolve(request, stream) : std::nullopt;
    MediaReply decided = DecideReply(request, found ? &found->facts : nullptr);
    if (found && !found->item->subtitles.empty() && decided.reply.status < 400) {
        if (const auto asked = request.header("getCaptionInfo.sec"); asked && TrimSpaces(*asked) == "1")
            decided.reply.headers += "CaptionInfo.sec: " + originOf(connection)
                + SubtitlePath(*found->item, found->item->subtitles.front()) + "\r\n";
    }
    send(connection, request, decided, stream.file.fd(), &stream, found ? &*found : nullptr);
    return !decided.reply.close;
}

bool MediaResponder::Shared::answerArt(Connection& connection, const HttpRequest& request, const MediaItem& item)
{
    const std::optional<std::string> jpeg
        = options.art ? options.art->artOf(item.path, FileIdentity{item.device, item.inode}) : std::nullopt;
    MediaReply decided = DecideReply(request, nullptr);
    if (jpeg) {
        HttpReply& reply = decided.reply;
        reply.status = 200;
        reply.reason = "OK";
        reply.headers = "Content-Type: image/jpeg\r\ntransferMode.dlna.org: Interactive\r\n";
        reply.headers += std::string("contentFeatures.dlna.org: ") + kThumbnailFeatures + "\r\n";
        reply.body = *jpeg;
    }
    send(connection, request, decided, kNoFile, nullptr, nullptr);
    return !decided.reply.close;
}

bool MediaResponder::Shared::answerSubtitle(Connection& connection, const HttpRequest& request,
                                            const MediaItem& item, const Subtitle& subtitle)
{
    const FileIdentity identity{subtitle.device, subtitle.inode};
    auto opened = OpenFile::open(SubtitleFilePath(item, subtitle), identity, subtitle.changed, OpenFile::Mode::Shared);
    std::optional<FileFacts> facts;
    if (opened && opened->has_value())
        facts = FileFacts{&subtitle.type->type, (*opened)->size(), subtitle.device, subtitle.inode, subtitle.modified,
                          subtitle.changed, nullptr, {}};
    const MediaReply decided = DecideReply(request, facts ? &*facts : nullptr);
    send(connection, request, decided, facts ? (*opened)->fd() : kNoFile, nullptr, nullptr);
    return !decided.reply.close;
}

void MediaResponder::Shared::send(Connection& connection, const HttpRequest& request, const MediaReply& decided,
                                  NativeFile file, Stream* stream, const Resolved* found)
{
    const HttpReply& reply = decided.reply;
    const std::string& peer = connection.peerAddress();
    std::string what = request.method + " " + request.target.substr(0, 1000);
    if (const auto range = request.header("Range"))
        what += " " + std::string(range->substr(0, 100));
    what += ": " + std::to_string(reply.status);
    log->append("HTTP " + peer + " " + what);
    if (reply.status >= 400 && options.refusals)
        options.refusals->refusedRequest("HTTP", peer, std::move(what));

    const bool head = request.method == "HEAD";
    switch (decided.body) {
    case MediaReply::Body::None:
        connection.writeAll(HeadOf(reply, std::nullopt));
        return;
    case MediaReply::Body::Text:
        connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())),
                            head ? std::string_view() : std::string_view(reply.body), {});
        return;
    case MediaReply::Body::File:
        break;
    }
    const std::string headText = HeadOf(reply, decided.count);
    if (head || decided.count == 0) {
        connection.writeAll(headText);
        return;
    }
    const bool panelled = stream != nullptr && found != nullptr;
    if (panelled && stream->panel == 0)
        stream->panel = display->show(found->item->fileName, TransferClient{"HTTP", peer, connection.peerPort()},
                                      found->facts.size);
    if (panelled)
        display->setProgress(stream->panel, decided.first);
    std::string_view pending = headText;
    std::int64_t sent = 0;
    while (sent < decided.count) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(decided.count - sent, kSendPiece));
        connection.writeThenFile(pending, file, decided.first + sent, piece);
        pending = {};
        if (panelled)
            display->sent(stream->panel, decided.first + sent, static_cast<std::int64_t>(piece));
        sent += static_cast<std::int64_t>(piece);
    }
}

MediaResponder::MediaResponder(IndexSource index, std::shared_ptr<DebugLog> log,
                               std::shared_ptr<TransferDisplay> display)
    : shared_(std::make_shared<Shared>())
{
    shared_->index = std::move(index);
    shared_->log = std::move(log);
    shared_->display = std::move(display);
}

MediaResponder::~MediaResponder()
{
    stop();
}

void MediaResponder::start(const Options& options)
{
    stop();
    shared_->options = options;
    // The conversations hold the responder's state, not the responder: its
    // listener outlives none of them, whatever stop() finds.
    auto listener = std::make_unique<Listener>(ListenerService{
        .converse = [shared = shared_](Connection& connection) { shared->converse(connection); },
        .refuse = [shared = shared_](Connection& connection) { shared->refuseOverCap(connection); },
        .describeRefusal =
            [](const std::string& address, int limit) {
                return "HTTP " + address + ": more than " + std::to_string(limit)
                    + " connections from one address: 503";
            },
        .log = shared_->log,
        .refusals = options.refusals,
        .protocol = "HTTP",
        .limits = options.limits,
        .readWait = options.idleWait,
        .writeStall = options.writeStall,
    });
    const int tries = options.nextFreePort && options.port != 0 ? kPortsTried : 1;
    for (int i = 0;; ++i) {
        try {
            listener->bind(static_cast<std::uint16_t>(options.port + i), options.addresses);
            break;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::address_in_use || i + 1 >= tries || options.port + i + 1 > 65535)
                throw;
        }
    }
    listener->acceptConnections();
    listener_ = std::move(listener);
}

std::uint16_t MediaResponder::port() const
{
    return listener_ ? listener_->port() : 0;
}

void MediaResponder::stop()
{
    if (listener_)
        listener_->stop();
    listener_.reset();
}
