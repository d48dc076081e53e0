// The machine's interfaces and their IPv4 addresses, from getifaddrs.
#include "server/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::optional<std::vector<InterfaceAddress>> LocalAddresses()
{
    std::vector<InterfaceAddress> rows;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return rows;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        InterfaceAddress row;
        row.interface = entry->ifa_name;
        row.up = (entry->ifa_flags & IFF_UP) != 0;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            row.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        rows.push_back(std::move(row)); // an interface without IPv4 is listed too, by its other entries
    }
    ::freeifaddrs(list);
    return rows;
}
