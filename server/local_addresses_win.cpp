// The Windows build takes "Listen on" addresses as given: the bind says when one is not the machine's.
#include "server/local_addresses.h"

std::optional<std::vector<InterfaceAddress>> LocalAddresses()
{
    return std::nullopt;
}
