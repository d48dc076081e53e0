// Subscription requests taken from GUPnP's HTTP server before its handler runs, and answered from the EventPublisher.
#include "upnp/event_subscription_handler.h"

#include <algorithm>
#include <optional>

#include "upnp/event_publisher.h"

namespace {

// Answers SUBSCRIBE and UNSUBSCRIBE by hooking the server's "request-read" signal and setting a
// status there, which makes libsoup skip its normal handlers. watch() ties a server to the handler
// through a data mark, a weak reference and the signal; stop() undoes all three, and serverGone()
// drops a server that dies first. requestRead() filters by method and path, passes the headers to
// the publisher and writes its answer back. For a new subscription it also tells the publisher
// when that answer is out, so that the first event does not overtake it.
constexpr const char* kWatched = "reelhouse-event-subscriptions";

std::optional<std::string> header(SoupMessageHeaders* headers, const char* name)
{
    // Null means the header is absent, which stays distinct from one sent empty; the text is
    // copied because libsoup owns it.
    const char* value = soup_message_headers_get_one(headers, name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// What lets the subscription's first event go once its answer is out.
struct Answered {
    // Shared ownership keeps the publisher alive if the handler is destroyed while an answer is
    // still being sent.
    std::shared_ptr<EventPublisher> publisher;
    std::string sid;
};

} // namespace

EventSubscriptionHandler::EventSubscriptionHandler(std::shared_ptr<EventPublisher> publisher,
                                                   std::vector<std::string> eventPaths)
    : publisher_(std::move(publisher)), paths_(std::move(eventPaths))
{
}

EventSubscriptionHandler::~EventSubscriptionHandler()
{
    stop();
}

void EventSubscriptionHandler::watch(SoupServer* server, CallbackNetwork network)
{
    // The mark belongs to the server, whichever handler set it: a second watch() is ignored and
    // the first network stays in force.
    if (g_object_get_data(G_OBJECT(server), kWatched))
        return;
    g_object_set_data(G_OBJECT(server), kWatched, this);
    g_object_weak_ref(G_OBJECT(server), serverGone, this);
    servers_.push_back({server, network});
    g_signal_connect(server, "request-read", G_CALLBACK(requestRead), this);
}

void EventSubscriptionHandler::stop()
{
    for (const auto& [server, network] : servers_) {
        // Without this, the server's later end would call serverGone() on a handler that may no
        // longer exist.
        g_object_weak_unref(G_OBJECT(server), serverGone, this);
        g_signal_handlers_disconnect_by_data(server, this);
        g_object_set_data(G_OBJECT(server), kWatched, nullptr);
    }
    servers_.clear();
}

void EventSubscriptionHandler::serverGone(gpointer self, GObject* server)
{
    // The server is already being disposed of here, so only its address is compared.
    std::erase_if(static_cast<EventSubscriptionHandler*>(self)->servers_,
                  [server](const Watched& watched) { return G_OBJECT(watched.server) == server; });
}

void EventSubscriptionHandler::requestRead(SoupServer* server, SoupServerMessage* message, gpointer self)
{
    auto& handler = *static_cast<EventSubscriptionHandler*>(self);
    // A status already set means the request has been answered, so it is left alone.
    if (soup_server_message_get_status(message) != 0)
        return;
    const std::string method = soup_server_message_get_method(message);
    const bool subscribe = method == "SUBSCRIBE";
    if (!subscribe && method != "UNSUBSCRIBE")
        return;
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    if (path == nullptr || std::find(handler.paths_.begin(), handler.paths_.end(), path) == handler.paths_.end())
        return;
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    EventRequest request;
    request.sid = header(headers, "SID");
    request.callback = header(headers, "CALLBACK");
    request.nt = header(headers, "NT");
    request.timeout = header(headers, "TIMEOUT");
    const char* host = soup_server_message_get_remote_host(message);
    const auto watched = std::find_if(handler.servers_.begin(), handler.servers_.end(),
                                      [server](const Watched& w) { return w.server == server; });
    const CallbackNetwork network = watched == handler.servers_.end() ? CallbackNetwork{} : watched->network;
    const EventAnswer answer = subscribe ? handler.publisher_->subscribe(path, host ? host : "?", request, network)
                                         : handler.publisher_->unsubscribe(path, request);
    soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
    // Only a granted subscription or renewal carries SID and TIMEOUT; the other answers are
    // complete with their status.
    if (!subscribe || answer.status != 200)
        return;
    SoupMessageHeaders* reply = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(reply, "SID", answer.sid.c_str());
    soup_message_headers_replace(reply, "TIMEOUT", ("Second-" + std::to_string(answer.timeout)).c_str());
    if (request.sid)
        return; // a renewal: its first event went long ago
    g_signal_connect_data(
        message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
            const auto* answered = static_cast<const Answered*>(data);
            answered->publisher->answered(answered->sid);
        }),
        new Answered{handler.publisher_, answer.sid},
        +[](gpointer data, GClosure*) {
            // A message dropped unanswered (its server gone) lets the event go too.
            const auto* answered = static_cast<const Answered*>(data);
            // This also runs after "finished", so a normal answer reports the same sid twice and
            // answered() has to bear the repeat.
            answered->publisher->answered(answered->sid);
            delete answered;
        },
        static_cast<GConnectFlags>(0));
}
