// What every platform's media server holds alike, read by the shared media_server.cpp.
#pragma once

#include <string>

#include "upnp/media_server.h"

// The options the server was made with and the device's names; each
// platform's MediaServerImpl derives from it and MediaServer::shared()
// (defined beside that MediaServerImpl) hands it to the shared getters.
struct MediaServerShared {
    MediaServer::Options options;
    std::string friendlyName;
    std::string udn;
};
