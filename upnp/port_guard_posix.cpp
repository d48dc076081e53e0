// The limits of GUPnP's HTTP server, applied through libsoup's server and message signals and a check each second.
#include "upnp/port_guard.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "server/debug_log.h"
#include "server/server_limits.h"
#include "upnp/control_body.h"

namespace {

// Applies connection and request limits to the SoupServers given to watch(), driven by libsoup's
// signals and a one-second timer. A new connection takes one of its address's places in
// requestStarted() and enters connections_, and forget() gives the place back when the connection
// ends. The message signals move each connection's deadline and turn down bodies through refuse(),
// while check() closes overdue connections and revives listeners that no longer accept. held_ and
// connections_ have to change together, or an address would keep places it no longer uses. There
// is no locking, so calls and signals must share one thread.
constexpr const char* kWatched = "reelhouse-port-guard";
// A message's socket, kept on it: libsoup no longer says once it disconnects.
constexpr const char* kSocketOf = "reelhouse-port-guard-socket";

// Connections with no known remote host all become "?", so together they share one address's
// places and one log allowance.
std::string clientOf(SoupServerMessage* message)
{
    const char* host = soup_server_message_get_remote_host(message);
    return host ? host : "?";
}

// GLib allocates the text of the address, so it is copied into the string before g_free(). A
// socket address that is not an internet one, such as a Unix socket's, has no IP or port to show
// and gives "?".
std::string addressText(GSocketAddress* address)
{
    if (!G_IS_INET_SOCKET_ADDRESS(address))
        return "?";
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    char* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    std::string text = std::string(ip) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
    g_free(ip);
    return text;
}

} // namespace

// The wait is kept in microseconds because deadlines are compared with g_get_monotonic_time(),
// which counts in them: 30000 ms becomes 30000000.
PortGuard::PortGuard(std::shared_ptr<DebugLog> log, std::shared_ptr<const ServerLimits> limits,
                     std::chrono::milliseconds idleWait)
    : log_(std::move(log)), limits_(std::move(limits)),
      idleWait_(std::chrono::duration_cast<std::chrono::microseconds>(idleWait).count())
{
}

PortGuard::~PortGuard()
{
    stop();
}

// Read afresh on each call, so a changed setting applies from the next connection on, while those
// already held stay open. Relaxed order is enough because only the number itself is used.
int PortGuard::limit() const
{
    return limits_ ? limits_->connectionsPerAddress.load(std::memory_order_relaxed)
                   : ServerLimits::kDefaultConnectionsPerAddress;
}

// On success the caller owes one release(), which it pays by storing the connection in
// connections_ for forget() to find. The cap is taken as at least 1, so an address seen for the
// first time gets in even with a setting of 0. That also means the entry operator[] creates never
// stays behind at zero.
bool PortGuard::admit(const std::string& address)
{
    std::size_t& held = held_[address];
    if (held >= static_cast<std::size_t>(std::max(limit(), 1)))
        return false;
    ++held;
    return true;
}

// An entry is erased when its count reaches zero, so held_ lists just the addresses that hold a
// connection now and does not grow with every client ever seen.
void PortGuard::release(const std::string& address)
{
    const auto found = held_.find(address);
    if (found != held_.end() && --found->second == 0)
        held_.erase(found);
}

namespace {

// libsoup listens with GLib's default backlog of 10: under a flood of
// connections a player's connect then waits a second or more for its SYN to be
// sent again. Listening again on a listening socket sets a new backlog (Linux).
void widenBacklog(SoupServer* server)
{
    constexpr int kBacklog = 128;
    GSList* sockets = soup_server_get_listeners(server);
    for (GSList* item = sockets; item; item = item->next)
        ::listen(g_socket_get_fd(G_SOCKET(item->data)), kBacklog);
    // The list belongs to the caller but the sockets in it belong to the server, so the list alone
    // is freed.
    g_slist_free(sockets);
}

} // namespace

void PortGuard::watch(SoupServer* server)
{
    // The mark sits on the server object itself. Without this test a second call would connect
    // each handler twice, and one request would be handled twice.
    if (g_object_get_data(G_OBJECT(server), kWatched))
        return;
    widenBacklog(server);
    g_object_set_data(G_OBJECT(server), kWatched, this);
    // A weak reference does not keep the server alive. It lets serverGone() drop the entry in
    // servers_ before check() could use a pointer to a finalized object.
    g_object_weak_ref(G_OBJECT(server), serverGone, this);
    servers_.try_emplace(server);
    g_signal_connect(server, "request-started", G_CALLBACK(requestStarted), this);
    g_signal_connect(server, "request-read", G_CALLBACK(requestRead), this);
    g_signal_connect(server, "request-finished", G_CALLBACK(requestFinished), this);
    // An aborted request ends in the same handler as a finished one, since both leave the
    // connection with no request in progress.
    g_signal_connect(server, "request-aborted", G_CALLBACK(requestFinished), this);
    // One timer serves all servers, so only the first watch() creates it, or the first one after a
    // stop().
    if (timer_ == nullptr) {
        timer_ = g_timeout_source_new_seconds(1);
        g_source_set_callback(
            timer_,
            +[](gpointer self) -> gboolean {
                static_cast<PortGuard*>(self)->check();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        // GLib returns null here when the thread has no context of its own, and g_source_attach()
        // takes null as the global default context.
        g_source_attach(timer_, g_main_context_get_thread_default());
    }
}

// Undoes watch() and empties the tables. A second call finds no timer and nothing in the maps, so
// the destructor can run it again after an explicit stop().
void PortGuard::stop()
{
    if (timer_) {
        // Destroying the source takes it off its context, so check() runs no more. The unref then
        // drops the reference held since the source was created.
        g_source_destroy(timer_);
        g_source_unref(timer_);
        timer_ = nullptr;
    }
    for (auto& [server, listening] : servers_) {
        // The weak reference and the handlers carry this guard's pointer, so they have to go while
        // the server is still there. Left in place, they would call into a destroyed guard.
        g_object_weak_unref(G_OBJECT(server), serverGone, this);
        g_signal_handlers_disconnect_by_data(server, this);
        g_object_set_data(G_OBJECT(server), kWatched, nullptr);
        for (GSocketAddress* address : listening.relisten)
            g_object_unref(address);
    }
    servers_.clear();
    for (auto& [socket, connection] : connections_) {
        release(connection.address);
        g_object_unref(socket);
    }
    connections_.clear();
}

// Runs while the server is being disposed of, so its pointer serves only as a key and no call is
// made on it. The addresses still waiting to be listened on are owned by the entry and are
// released with it.
void PortGuard::serverGone(gpointer self, GObject* server)
{
    auto& guard = *static_cast<PortGuard*>(self);
    const auto found = guard.servers_.find(reinterpret_cast<SoupServer*>(server));
    if (found == guard.servers_.end())
        return;
    for (GSocketAddress* address : found->second.relisten)
        g_object_unref(address);
    guard.servers_.erase(found);
}

// Tells a new connection from the next request on a known one by looking the socket up in
// connections_. Only a new one is counted against its address.
void PortGuard::requestStarted(SoupServer* server, SoupServerMessage* message, gpointer self)
{
    auto& guard = *static_cast<PortGuard*>(self);
    g_signal_connect(message, "got-headers", G_CALLBACK(gotHeaders), self);
    g_signal_connect(message, "got-chunk", G_CALLBACK(gotChunk), self);
    g_signal_connect(message, "disconnected", G_CALLBACK(disconnected), self);
    GSocket* socket = soup_server_message_get_socket(message);
    if (socket == nullptr)
        return;
    // Stored without a reference. The handlers that read it back use it as a key into
    // connections_, and the entry there holds the reference that keeps the socket alive.
    g_object_set_data(G_OBJECT(message), kSocketOf, socket);
    const std::int64_t now = g_get_monotonic_time();
    if (const auto known = guard.connections_.find(socket); known != guard.connections_.end()) {
        known->second.deadline = now + guard.idleWait_; // the next request on a kept connection
        known->second.betweenRequests = false;
        return;
    }
    // Counted before the address is checked, because even a refused connection shows
    // checkListeners() that the server still accepts.
    if (const auto listening = guard.servers_.find(server); listening != guard.servers_.end())
        ++listening->second.accepted;
    const std::string client = clientOf(message);
    bool admitted = guard.admit(client);
    // Connections the client has already left may still hold places, so they are swept before the
    // address is turned away. With a limit of 4 and one of the four abandoned, the sweep brings
    // the count to 3 and the second try takes it back to 4.
    if (!admitted) {
        guard.closeAbandoned(&client);
        admitted = guard.admit(client);
    }
    if (!admitted) {
        guard.note(client, "UPnP " + client + ": connection refused, " + std::to_string(guard.limit())
                               + " open from this address already");
        // The refused socket never enters connections_, so when its message disconnects, forget()
        // finds nothing and no place is given back that was not taken.
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
        return;
    }
    // The map takes its own reference, which forget() or stop() releases. It keeps the key valid
    // and stops another socket from being created at the same address while the entry exists.
    guard.connections_.emplace(static_cast<GSocket*>(g_object_ref(socket)), Connection{client, now + guard.idleWait_});
}

// Starts the wait for the next request and marks the connection as idle, which is what lets
// closeAbandoned() test it. A refused connection has no entry and is passed over.
void PortGuard::requestFinished(SoupServer*, SoupServerMessage* message, gpointer self)
{
    auto& guard = *static_cast<PortGuard*>(self);
    auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(message), kSocketOf));
    if (const auto known = guard.connections_.find(socket); known != guard.connections_.end()) {
        known->second.deadline = g_get_monotonic_time() + guard.idleWait_; // replied: the next request is due
        known->second.betweenRequests = true;
    }
}

void PortGuard::disconnected(SoupServerMessage* message, gpointer self)
{
    if (auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(message), kSocketOf)))
        static_cast<PortGuard*>(self)->forget(socket);
}

// The one place where a single connection leaves the table, and harmless to call twice for a
// socket. The address is released before the erase because the string lives in the entry, and the
// reference goes last because the socket is the key.
void PortGuard::forget(GSocket* socket)
{
    const auto found = connections_.find(socket);
    if (found == connections_.end())
        return;
    release(found->second.address);
    connections_.erase(found);
    g_object_unref(socket);
}

// Turns an oversized body away before any of it is read, when its length is declared. A body of
// exactly kMaxControlBody bytes passes. Chunked requests declare no length and are left to
// gotChunk().
void PortGuard::gotHeaders(SoupServerMessage* message, gpointer self)
{
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
        && soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxControlBody))
        static_cast<PortGuard*>(self)->refuse(
            message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
            "a body of " + std::to_string(soup_message_headers_get_content_length(headers)) + " bytes");
}

void PortGuard::gotChunk(SoupServerMessage* message, GBytes*, gpointer self)
{
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    // Once a status is set, later chunks of the same body are let pass here, so a message is
    // refused and reported once.
    if (soup_server_message_get_status(message) == 0 && body->length > static_cast<goffset>(kMaxControlBody))
        static_cast<PortGuard*>(self)->refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                              "a body over " + std::to_string(kMaxControlBody) + " bytes");
}

void PortGuard::requestRead(SoupServer*, SoupServerMessage* message, gpointer self)
{
    auto& guard = *static_cast<PortGuard*>(self);
    if (GSocket* socket = soup_server_message_get_socket(message)) {
        // A deadline of 0 exempts the connection from check(), so a slow reply is not cut off.
        // requestFinished() sets a new one.
        if (const auto known = guard.connections_.find(socket); known != guard.connections_.end())
            known->second.deadline = 0; // in whole: the reply is GUPnP's to make
    }
    // Every reply ends its connection: libsoup 3.2 never frees a kept
    // connection that its client closes (some 2 KB each).
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
    // A status set by now means gotHeaders() or gotChunk() has refused the body and emptied it, so
    // there is nothing left to examine.
    if (soup_server_message_get_status(message) != 0)
        return;
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body->length == 0)
        return;
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The refusal text is a string of its own, so the bytes can be released before it is used.
    const std::optional<std::string> refusal = ControlBodyRefusal(std::string_view(data ? data : "", size));
    g_bytes_unref(bytes);
    if (refusal)
        guard.refuse(message, SOUP_STATUS_BAD_REQUEST, *refusal);
}

// Setting a status is what marks the message as refused for the other handlers. The path is cut to
// 100 characters in the log, so a long request cannot fill it.
void PortGuard::refuse(SoupServerMessage* message, guint status, const std::string& reason)
{
    soup_server_message_set_status(message, status, nullptr);
    // What is in already goes, and what is still to come is read but not kept.
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    soup_message_body_truncate(body);
    soup_message_body_set_accumulate(body, FALSE);
    const std::string client = clientOf(message);
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    note(client, "UPnP " + client + " " + soup_server_message_get_method(message) + " "
                     + std::string(path ? path : "?").substr(0, 100) + ": " + std::to_string(status) + ", " + reason);
}

// Allowance is counted by client and not by text, so a second, different event from the same
// address soon after may go unlogged.
void PortGuard::note(const std::string& client, const std::string& line)
{
    if (throttle_.due(client))
        log_->append(line);
}

// Only connections between requests are tested, since on the others libsoup is reading or writing
// and notices the end itself.
void PortGuard::closeAbandoned(const std::string* address)
{
    std::vector<GSocket*> abandoned;
    for (const auto& [socket, connection] : connections_) {
        if (!connection.betweenRequests || (address && connection.address != *address) || g_socket_is_closed(socket))
            continue;
        char byte = 0;
        // Peeking leaves a waiting byte in place for libsoup to read, and MSG_DONTWAIT keeps the
        // loop from blocking. A result of 0 means the client has closed its end. A byte means a
        // next request is on its way, and EAGAIN means an open but quiet connection, so both are
        // kept.
        const ssize_t got = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            abandoned.push_back(socket);
    }
    // Closed in a second pass because forget() erases from connections_, which would invalidate
    // the iterator of the loop above.
    for (GSocket* socket : abandoned) {
        g_socket_close(socket, nullptr);
        forget(socket);
    }
}

void PortGuard::check()
{
    // Goes first, so that a connection its client has left is dropped quietly and not logged as
    // one that timed out.
    closeAbandoned(nullptr);
    const std::int64_t now = g_get_monotonic_time();
    std::vector<GSocket*> closed;
    for (auto& [socket, connection] : connections_) {
        if (g_socket_is_closed(socket)) {
            // Closed elsewhere without a "disconnected" signal having removed it. Collecting it
            // here gives its place back.
            closed.push_back(socket);
        } else if (connection.deadline != 0 && now >= connection.deadline) {
            note(connection.address, "UPnP " + connection.address + ": no whole request in "
                                         + std::to_string(idleWait_ / G_USEC_PER_SEC) + " s, connection closed");
            // libsoup watches no kept connection between requests: closed
            // here, it learns so on its next use of the socket.
            g_socket_shutdown(socket, TRUE, TRUE, nullptr);
            g_socket_close(socket, nullptr);
            closed.push_back(socket);
        }
    }
    for (GSocket* socket : closed)
        forget(socket);
    for (auto& [server, listening] : servers_)
        checkListeners(server, listening);
}

// Works in two phases told apart by `relisten`. While it is empty the listeners are tested for a
// stall. Once it holds addresses the test is skipped, and each check only tries to listen on those
// that remain.
void PortGuard::checkListeners(SoupServer* server, Listening& listening)
{
    if (listening.relisten.empty()) {
        GSList* sockets = soup_server_get_listeners(server);
        bool waiting = false;
        // A listening socket reads as ready when a connection waits to be accepted.
        for (GSList* item = sockets; item; item = item->next)
            waiting = waiting || (g_socket_condition_check(G_SOCKET(item->data), G_IO_IN) & G_IO_IN);
        // Connections waited through a whole second of a running loop and
        // none came through: libsoup has stopped accepting on them.
        const bool stopped = waiting && listening.waiting && listening.accepted == 0;
        listening.waiting = waiting;
        listening.accepted = 0;
        if (stopped) {
            for (GSList* item = sockets; item; item = item->next) {
                // The addresses are read before soup_server_disconnect(), which closes the
                // listening sockets. Each is returned with a reference, which is held until
                // listening on it succeeds.
                if (GSocketAddress* address = g_socket_get_local_address(G_SOCKET(item->data), nullptr))
                    listening.relisten.push_back(address);
            }
        }
        g_slist_free(sockets);
        if (!stopped)
            return;
        for (GSocketAddress* address : listening.relisten)
            log_->append("UPnP: " + addressText(address) + " stopped accepting connections; listening again");
        soup_server_disconnect(server);
    }
    // An address leaves the list only when listening on it works. If one of two fails, it alone
    // stays and is tried again at the next check.
    std::erase_if(listening.relisten, [&](GSocketAddress* address) {
        GError* error = nullptr;
        const bool listened = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
        if (listened) {
            // The new socket starts with the default backlog, so it is widened again as in
            // watch().
            widenBacklog(server);
            log_->append("UPnP: listening on " + addressText(address) + " again");
            g_object_unref(address);
        }
        g_clear_error(&error);
        return listened;
    });
}
