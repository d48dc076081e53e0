// The part of the client's file handling both platforms share.
#include "tools/client_files.h"

#include <cerrno>
#include <cstring>

#include "client/protocol_client.h"

std::string partialPattern(const std::string& finalPath, std::string_view separators)
{
    const std::size_t end = finalPath.find_last_of(separators);
    const std::string folder = end == std::string::npos ? "" : finalPath.substr(0, end + 1);
    const std::string name = end == std::string::npos ? finalPath : finalPath.substr(end + 1);
    return folder + "." + name + ".XXXXXX.part";
}

void writeBytes(std::FILE* stream, const std::string& bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        throw ClientError(ClientError::Kind::Local,
                          std::string(stream == stdout ? "write standard output: " : "write standard error: ")
                              + std::strerror(errno));
}
