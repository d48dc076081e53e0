// The media HTTP responder: one thread per connection on the server's socket layer.
#include "upnp/media_responder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "server/server_limits.h"
#include "server/debug_log.h"
#include "server/socket.h"
#include "server/transfer_display.h"
#include "upnp/client_cap.h"
#include "upnp/content_directory.h"
#include "upnp/http_reply.h"
#include "upnp/http_request.h"
#include "upnp/media_file.h"
#include "upnp/media_types.h"

namespace {

constexpr int kPortsTried = 100;
constexpr std::size_t kSendPiece = 8 * 1024 * 1024; // progress moves after each piece
constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

} // namespace

struct MediaResponder::Shared : std::enable_shared_from_this<MediaResponder::Shared> {
    IndexSource index;
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<TransferDisplay> display;
    Options options;
    std::unique_ptr<ListeningSocket> socket;
    std::thread acceptThread;
    ClientCap cap;

    std::mutex mutex;
    std::set<Connection*> connections; // guarded by mutex
    bool stopping = false;             // guarded by mutex
    std::atomic<int> active{0};

    void acceptLoop();
    void serve(AcceptedClient client);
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
            return file.fd() >= 0 && path == item.path && device == item.device && inode == item.inode;
        }
        void end()
        {
            if (panel != 0)
                display.remove(panel);
            panel = 0;
            file.reset();
            path.clear();
        }

        TransferDisplay& display;
        TransferHandle panel = 0;
        FileDescriptor file;
        std::string path; // the file's, as the scan recorded it
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    void converse(Connection& connection);
    // Answers one request; false when the connection must end after it.
    bool answer(Connection& connection, const HttpRequest& request, Stream& stream);
};

void MediaResponder::Shared::acceptLoop()
{
    for (;;) {
        AcceptedClient client = socket->accept();
        if (!client.socket.valid())
            return;
        ++active;
        try {
            std::thread([self = shared_from_this(), client = std::move(client)]() mutable {
                self->serve(std::move(client));
                --self->active;
            }).detach();
        } catch (const std::system_error&) {
            --active; // no thread to be had: the client is closed
        }
    }
}

void MediaResponder::Shared::serve(AcceptedClient client)
{
    Connection connection(std::move(client.socket), client.address);
    const std::string address = connection.peerAddress();
    {
        std::lock_guard lock(mutex);
        connections.insert(&connection);
        if (stopping)
            connection.shutDown();
    }
    const int limit = options.limits ? options.limits->connectionsPerAddress.load(std::memory_order_relaxed)
                                     : ServerLimits::kDefaultConnectionsPerAddress;
    if (cap.acquire(address, static_cast<std::size_t>(std::max(1, limit)))) {
        converse(connection);
        cap.release(address);
    } else {
        try {
            HttpReply reply = ErrorReply(503, "Service Unavailable");
            reply.close = true;
            reply.headers += "Retry-After: 1\r\n";
            connection.setWriteStall(options.writeStall);
            connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
            log->append("HTTP " + address + ": more than " + std::to_string(limit)
                        + " connections from one address: 503");
        } catch (const ConnectionFailed&) {
        }
    }
    std::lock_guard lock(mutex);
    connections.erase(&connection);
}

void MediaResponder::Shared::converse(Connection& connection)
{
    Stream stream(*display);
    try {
        connection.setReadWait(options.idleWait);
        connection.setWriteStall(options.writeStall);
        // A reply's last partial segment must not wait for the client's
        // acknowledgement; MSG_MORE already joins the head to the body.
        connection.setNoDelay();
        for (;;) {
            std::string line = connection.readLine(kHttpLineLimit);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue; // a blank line may come before a request
            std::optional<HttpRequest> request = ParseRequestLine(line);
            bool bad = !request;
            for (std::size_t count = 0;; ++count) {
                std::string header = connection.readLine(kHttpLineLimit);
                if (!header.empty() && header.back() == '\r')
                    header.pop_back();
                if (header.empty())
                    break;
                if (count >= kHttpHeaderLimit)
                    throw ConnectionFailed("read: more than " + std::to_string(kHttpHeaderLimit) + " headers");
                if (request && !ParseHeaderLine(header, *request))
                    bad = true;
            }
            if (bad) {
                HttpReply reply = ErrorReply(400, "Bad Request");
                reply.close = true;
                connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
                log->append("HTTP " + connection.peerAddress() + " " + line.substr(0, 200) + ": 400");
                return;
            }
            if (!answer(connection, *request, stream))
                return;
        }
    } catch (const ConnectionFailed&) {
        // The client went away, stalled or sent too much: that connection ends.
    }
}

bool MediaResponder::Shared::answer(Connection& connection, const HttpRequest& request, Stream& stream)
{
    const std::string& peer = connection.peerAddress();
    const auto rangeHeader = request.header("Range");
    const auto logLine = [&](int status) {
        std::string line = "HTTP " + peer + " " + request.method + " " + request.target.substr(0, 1000);
        if (rangeHeader)
            line += " " + std::string(rangeHeader->substr(0, 100));
        log->append(line + ": " + std::to_string(status));
    };
    const auto sendError = [&](HttpReply reply) {
        logLine(reply.status);
        const bool head = request.method == "HEAD";
        connection.writeAll(HeadOf(reply, static_cast<std::int64_t>(reply.body.size())),
                            head ? std::string_view() : std::string_view(reply.body), {});
        return !reply.close;
    };

    // A body we would not read would be taken for the next request.
    const auto length = request.header("Content-Length");
    if (request.header("Transfer-Encoding") || (length && *length != "0")) {
        HttpReply reply = ErrorReply(400, "Bad Request");
        reply.close = true;
        return sendError(reply);
    }
    const bool keepAlive = request.keepAlive();
    if (request.method != "GET" && request.method != "HEAD") {
        HttpReply reply = ErrorReply(405, "Method Not Allowed");
        reply.headers += "Allow: GET, HEAD\r\n";
        reply.close = !keepAlive;
        return sendError(reply);
    }

    const std::shared_ptr<const MediaIndex> tree = index();
    const MediaItem* item = tree ? tree->itemForTarget(request.target) : nullptr;
    std::int64_t size = 0;
    struct stat info {};
    if (item && stream.holds(*item) && ::fstat(stream.file.fd(), &info) == 0) {
        size = static_cast<std::int64_t>(info.st_size); // the file may have grown
    } else {
        FileDescriptor opened(item ? OpenRecordedFile(*item, size) : -1);
        if (opened.fd() < 0) {
            HttpReply reply = ErrorReply(404, "Not Found");
            reply.close = !keepAlive;
            return sendError(reply);
        }
        stream.end();
        stream.file = std::move(opened);
        stream.path = item->path;
        stream.device = item->device;
        stream.inode = item->inode;
    }
    const int fd = stream.file.fd();

    const ByteRange range = ParseRange(rangeHeader, size);
    HttpReply reply;
    reply.close = !keepAlive;
    reply.headers = std::string("Content-Type: ") + item->type->mime + "\r\n";
    reply.headers += "Accept-Ranges: bytes\r\n";
    reply.headers += "transferMode.dlna.org: Streaming\r\n";
    reply.headers += "contentFeatures.dlna.org: " + DlnaFeatures(*item->type) + "\r\n";
    if (range.kind == ByteRange::Unsatisfiable) {
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        reply.headers += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
        return sendError(reply);
    }
    std::int64_t first = 0;
    std::int64_t count = size;
    if (range.kind == ByteRange::Part) {
        reply.status = 206;
        reply.reason = "Partial Content";
        first = range.first;
        count = range.last - range.first + 1;
        reply.headers += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last)
            + "/" + std::to_string(size) + "\r\n";
    }
    logLine(reply.status);
    const std::string head = HeadOf(reply, count);
    if (request.method == "HEAD" || count == 0) {
        connection.writeAll(head);
        return !reply.close;
    }

    if (stream.panel == 0)
        stream.panel = display->show(item->fileName, TransferClient{"HTTP", peer, connection.peerPort()}, size);
    display->setProgress(stream.panel, first);
    std::string_view pending = head;
    std::int64_t sent = 0;
    while (sent < count) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count - sent, kSendPiece));
        connection.writeThenFile(pending, fd, first + sent, piece);
        pending = {};
        display->sent(stream.panel, first + sent, static_cast<std::int64_t>(piece));
        sent += static_cast<std::int64_t>(piece);
    }
    return !reply.close;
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
    shared_->options = options;
    const int tries = options.nextFreePort && options.port != 0 ? kPortsTried : 1;
    for (int i = 0;; ++i) {
        try {
            shared_->socket = std::make_unique<ListeningSocket>(static_cast<std::uint16_t>(options.port + i));
            break;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::address_in_use || i + 1 >= tries || options.port + i + 1 > 65535)
                throw;
        }
    }
    shared_->acceptThread = std::thread([shared = shared_.get()] { shared->acceptLoop(); });
}

std::uint16_t MediaResponder::port() const
{
    return shared_->socket ? shared_->socket->port() : 0;
}

void MediaResponder::stop()
{
    if (shared_->acceptThread.joinable()) {
        shared_->socket->shutDown();
        shared_->acceptThread.join();
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        for (Connection* connection : shared_->connections)
            connection->shutDown();
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (shared_->active > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kStopPoll);
}
