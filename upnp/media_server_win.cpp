// The players' UPnP/DLNA side in the Windows build: not there yet, and says so.
#include "upnp/media_server.h"

#include <stdexcept>

// GUPnP is not cross-built for Windows: start() fails the way a UPnP side that
// cannot start does, and the program goes on serving port 1400.
struct MediaServerImpl {
    MediaServer::Options options;
    std::string friendlyName;
    std::string udn;
};

MediaServer::MediaServer(Options options, std::shared_ptr<DebugLog>, std::shared_ptr<TransferDisplay>,
                         std::shared_ptr<const ShareCatalogue>)
    : d(std::make_unique<MediaServerImpl>(MediaServerImpl{std::move(options), {}, {}}))
{
}

MediaServer::~MediaServer() = default;

void MediaServer::start()
{
    throw std::runtime_error("not in the Windows build yet");
}

void MediaServer::stop() {}

std::uint16_t MediaServer::httpPort() const
{
    return 0;
}

std::uint16_t MediaServer::requestedHttpPort() const
{
    return d->options.httpPort;
}

std::uint16_t MediaServer::descriptionPort() const
{
    return 0;
}

std::uint16_t MediaServer::requestedDescriptionPort() const
{
    return d->options.descriptionPort;
}

const std::string& MediaServer::friendlyName() const
{
    return d->friendlyName;
}

const std::string& MediaServer::udn() const
{
    return d->udn;
}

void MediaServer::catalogueChanged() {}
