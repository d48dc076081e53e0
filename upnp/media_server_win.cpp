// The players' UPnP/DLNA side in the Windows build: not there yet, and says so.
#include "upnp/media_server.h"

#include "upnp/media_server_shared.h"

#include <stdexcept>

// GUPnP is not cross-built for Windows: start() fails the way a UPnP side that
// cannot start does, and the program goes on serving port 1400.
struct MediaServerImpl : MediaServerShared {};

MediaServer::MediaServer(Options options, std::shared_ptr<DebugLog>, std::shared_ptr<TransferDisplay>,
                         std::shared_ptr<const ShareCatalogue>)
    : d(std::make_unique<MediaServerImpl>(MediaServerImpl{{std::move(options), {}, {}}}))
{
}

MediaServer::~MediaServer() = default;

const MediaServerShared& MediaServer::shared() const
{
    return *d;
}

void MediaServer::start()
{
    throw std::runtime_error("not in the Windows build yet");
}

void MediaServer::stop() {}

std::uint16_t MediaServer::httpPort() const
{
    return 0;
}

std::uint16_t MediaServer::descriptionPort() const
{
    return 0;
}

void MediaServer::catalogueChanged() {}
