// The media server's getters that read alike on every platform.
#include "upnp/media_server.h"

#include "upnp/media_server_shared.h"

std::uint16_t MediaServer::requestedHttpPort() const
{
    return shared().options.httpPort;
}

std::uint16_t MediaServer::requestedDescriptionPort() const
{
    return shared().options.descriptionPort;
}

const std::string& MediaServer::friendlyName() const
{
    return shared().friendlyName;
}

const std::string& MediaServer::udn() const
{
    return shared().udn;
}
