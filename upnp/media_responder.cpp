// The media HTTP responder: one thread per connection on the server's socket layer.
#include "upnp/media_responder.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "server/debug_log.h"
#include "server/socket.h"
#include "server/transfer_display.h"
#include "upnp/client_cap.h"
#include "upnp/content_directory.h"
#include "upnp/http_request.h"
#include "upnp/media_types.h"

#ifndef REELHOUSE_VERSION
#define REELHOUSE_VERSION "0.0.0"
#endif

namespace {

constexpr int kPortsTried = 100;
constexpr std::size_t kSendPiece = 8 * 1024 * 1024; // progress moves after each piece
constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// An RFC 7231 date, with English names whatever the process locale; made
// once a second per thread.
std::string httpDate()
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t madeAt = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != madeAt) {
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                      kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        text = buffer;
        madeAt = now;
    }
    return text;
}

// An owned file descriptor, closed on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens the item's file and checks that it is still the one the scan found:
// a regular file with the recorded device and inode. -1 otherwise. Opening
// without blocking keeps a FIFO swapped in under the name from holding the
// thread; reads from a regular file are not affected.
int openRecordedFile(const MediaItem& item, std::int64_t& size)
{
    const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != item.device
        || static_cast<std::uint64_t>(info.st_ino) != item.inode) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::int64_t>(info.st_size);
    return fd;
}

// "/media/12/a%20b.avi" (or an absolute URL to it, with or without a query):
// the catalogue index and the decoded name.
bool parseMediaTarget(std::string_view target, std::size_t& index, std::string& name)
{
    if (target.starts_with("http://")) {
        const std::size_t slash = target.find('/', 7);
        if (slash == std::string_view::npos)
            return false;
        target.remove_prefix(slash);
    }
    target = target.substr(0, target.find('?'));
    constexpr std::string_view kPrefix = "/media/";
    if (!target.starts_with(kPrefix))
        return false;
    target.remove_prefix(kPrefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return false;
    const auto [end, error] = std::from_chars(target.data(), target.data() + slash, index);
    if (error != std::errc() || end != target.data() + slash)
        return false;
    const auto decoded = PercentDecode(target.substr(slash + 1));
    if (!decoded)
        return false;
    name = *decoded;
    return true;
}

struct Reply {
    int status = 200;
    const char* reason = "OK";
    std::string headers; // each ending in CR LF
    std::string body;    // for error replies
    bool close = false;
};

std::string headOf(const Reply& reply, std::int64_t contentLength)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    head += "Date: " + httpDate() + "\r\n";
    head += "Server: Linux UPnP/1.0 Reelhouse/" REELHOUSE_VERSION "\r\n";
    head += reply.headers;
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    head += reply.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

Reply errorReply(int status, const char* reason)
{
    Reply reply;
    reply.status = status;
    reply.reason = reason;
    reply.headers = "Content-Type: text/plain; charset=utf-8\r\n";
    reply.body = std::string(reason) + "\n";
    return reply;
}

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
    if (cap.acquire(address)) {
        converse(connection);
        cap.release(address);
    } else {
        try {
            Reply reply = errorReply(503, "Service Unavailable");
            reply.close = true;
            reply.headers += "Retry-After: 1\r\n";
            connection.setWriteStall(options.writeStall);
            connection.writeAll(headOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
            log->append("HTTP " + address + ": more than " + std::to_string(ClientCap::kPerAddress)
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
                Reply reply = errorReply(400, "Bad Request");
                reply.close = true;
                connection.writeAll(headOf(reply, static_cast<std::int64_t>(reply.body.size())), reply.body, {});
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
    const auto sendError = [&](Reply reply) {
        logLine(reply.status);
        const bool head = request.method == "HEAD";
        connection.writeAll(headOf(reply, static_cast<std::int64_t>(reply.body.size())),
                            head ? std::string_view() : std::string_view(reply.body), {});
        return !reply.close;
    };

    // A body we would not read would be taken for the next request.
    const auto length = request.header("Content-Length");
    if (request.header("Transfer-Encoding") || (length && *length != "0")) {
        Reply reply = errorReply(400, "Bad Request");
        reply.close = true;
        return sendError(reply);
    }
    const bool keepAlive = request.keepAlive();
    if (request.method != "GET" && request.method != "HEAD") {
        Reply reply = errorReply(405, "Method Not Allowed");
        reply.headers += "Allow: GET, HEAD\r\n";
        reply.close = !keepAlive;
        return sendError(reply);
    }

    std::size_t catalogueIndex = 0;
    std::string name;
    const std::shared_ptr<const MediaIndex> tree = index();
    const MediaItem* item = nullptr;
    if (tree && parseMediaTarget(request.target, catalogueIndex, name)) {
        item = tree->itemAt(catalogueIndex);
        if (item && item->fileName != name)
            item = nullptr;
    }
    std::int64_t size = 0;
    struct stat info {};
    if (item && stream.holds(*item) && ::fstat(stream.file.fd(), &info) == 0) {
        size = static_cast<std::int64_t>(info.st_size); // the file may have grown
    } else {
        FileDescriptor opened(item ? openRecordedFile(*item, size) : -1);
        if (opened.fd() < 0) {
            Reply reply = errorReply(404, "Not Found");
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
    Reply reply;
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
    const std::string head = headOf(reply, count);
    if (request.method == "HEAD" || count == 0) {
        connection.writeAll(head);
        return !reply.close;
    }

    if (stream.panel == 0)
        stream.panel = display->show(item->fileName, peer, size);
    display->setProgress(stream.panel, first);
    std::string_view pending = head;
    std::int64_t sent = 0;
    while (sent < count) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count - sent, kSendPiece));
        connection.writeThenFile(pending, fd, first + sent, piece);
        pending = {};
        sent += static_cast<std::int64_t>(piece);
        display->setProgress(stream.panel, first + sent);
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
