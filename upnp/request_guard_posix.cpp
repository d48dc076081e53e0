// The body limits of GUPnP's HTTP server, applied through libsoup's server and message signals.
#include "upnp/request_guard.h"

#include "server/debug_log.h"
#include "upnp/control_body.h"

namespace {

// Refuses oversized or unacceptable request bodies on the servers given to watch(). Each message
// passes gotHeaders(), then gotChunk() as data arrives, then requestRead() once it is whole, and
// the first to object calls refuse(). The status set there tells the later steps to leave the
// message alone. lastLogged_ is shared by all servers of one guard and has no lock, so they must
// run on one thread.
constexpr const char* kWatched = "reelhouse-request-guard";

// Addresses whose last line is older than a second are forgotten once the
// table holds this many, so its size stays bounded by one second's clients.
constexpr std::size_t kPruneAt = 1024;

// Clients with no known host share the name "?", and with it one log line a second.
std::string clientOf(SoupServerMessage* message)
{
    const char* host = soup_server_message_get_remote_host(message);
    return host ? host : "?";
}

} // namespace

// The mark on the server makes a second call do nothing, where otherwise its handlers would run
// twice for each request. The handlers keep a plain pointer to this guard and are not disconnected
// here.
void RequestGuard::watch(SoupServer* server)
{
    if (g_object_get_data(G_OBJECT(server), kWatched))
        return;
    g_object_set_data(G_OBJECT(server), kWatched, this);
    g_signal_connect(server, "request-started", G_CALLBACK(requestStarted), this);
    g_signal_connect(server, "request-read", G_CALLBACK(requestRead), this);
}

void RequestGuard::requestStarted(SoupServer*, SoupServerMessage* message, gpointer self)
{
    g_signal_connect(message, "got-headers", G_CALLBACK(gotHeaders), self);
    g_signal_connect(message, "got-chunk", G_CALLBACK(gotChunk), self);
}

// Judges by the declared length, before the body is read. A chunked request has none, so
// gotChunk() measures it as it grows. A body of exactly kMaxControlBody bytes is accepted.
void RequestGuard::gotHeaders(SoupServerMessage* message, gpointer self)
{
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
        && soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxControlBody))
        static_cast<RequestGuard*>(self)->refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                                 "a body of " + std::to_string(soup_message_headers_get_content_length(headers))
                                                     + " bytes");
}

void RequestGuard::gotChunk(SoupServerMessage* message, GBytes*, gpointer self)
{
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    // The status test keeps a body that was already refused from being refused again with each
    // further chunk.
    if (soup_server_message_get_status(message) == 0 && body->length > static_cast<goffset>(kMaxControlBody))
        static_cast<RequestGuard*>(self)->refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                                 "a body over " + std::to_string(kMaxControlBody) + " bytes");
}

// Examines the content of bodies that passed the size limits. An empty body, as a GET has, is not
// examined.
void RequestGuard::requestRead(SoupServer*, SoupServerMessage* message, gpointer self)
{
    if (soup_server_message_get_status(message) != 0)
        return;
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body->length == 0)
        return;
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::optional<std::string> refusal = ControlBodyRefusal(std::string_view(data ? data : "", size));
    // The refusal is an owned string and does not point into these bytes, so they can go first.
    g_bytes_unref(bytes);
    if (refusal)
        static_cast<RequestGuard*>(self)->refuse(message, SOUP_STATUS_BAD_REQUEST, *refusal);
}

// The message is refused in any case, and only the log line depends on the table below.
void RequestGuard::refuse(SoupServerMessage* message, guint status, const std::string& reason)
{
    soup_server_message_set_status(message, status, nullptr);
    // What is in already goes, and what is still to come is read but not kept.
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    soup_message_body_truncate(body);
    soup_message_body_set_accumulate(body, FALSE);

    const std::string client = clientOf(message);
    const std::int64_t second = g_get_monotonic_time() / G_USEC_PER_SEC;
    // Entries of the current second survive the pruning, because they still hold back repeated
    // lines.
    if (lastLogged_.size() >= kPruneAt)
        std::erase_if(lastLogged_, [&](const auto& entry) { return entry.second < second; });
    auto [entry, added] = lastLogged_.try_emplace(client, second);
    // Two refusals at 12.1 s and 12.9 s both fall in second 12, so the later one is not logged,
    // while one at 13.0 s is.
    if (!added && entry->second == second)
        return;
    entry->second = second;
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    log_->append("UPnP " + client + " " + soup_server_message_get_method(message) + " "
                 + std::string(path ? path : "?").substr(0, 100) + ": " + std::to_string(status) + ", " + reason);
}
