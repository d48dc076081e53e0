// The "Listen on" list resolved against the machine's interfaces.
#include "server/local_addresses.h"

#include <algorithm>

#include "catalogue/listen_on.h"
#include "server/socket.h"

std::vector<std::uint32_t> ListenAddresses::numbers() const
{
    if (everywhere)
        return {kAnyAddress};
    std::vector<std::uint32_t> numbers;
    for (const Address& address : addresses)
        numbers.push_back(address.address);
    return numbers;
}

std::string ListenAddresses::describe() const
{
    if (everywhere)
        return "every interface";
    if (addresses.empty())
        return "no address";
    std::string text;
    for (const Address& address : addresses) {
        text += (text.empty() ? "" : ", ") + DottedAddress(address.address);
        if (!address.interface.empty())
            text += " (" + address.interface + ")";
    }
    return text;
}

ListenAddresses ResolveListenOn(const std::vector<ListenEntry>& entries,
                                const std::optional<std::vector<InterfaceAddress>>& local)
{
    ListenAddresses resolved;
    resolved.everywhere = entries.empty();
    auto add = [&](std::uint32_t address, const std::string& interface) {
        const bool listed = std::any_of(resolved.addresses.begin(), resolved.addresses.end(),
                                        [&](const ListenAddresses::Address& a) { return a.address == address; });
        if (!listed)
            resolved.addresses.push_back({address, interface});
    };
    for (const ListenEntry& entry : entries) {
        const std::string named = "Listen on \"" + entry.text + "\": ";
        if (!local) {
            if (entry.isAddress)
                add(entry.address, {});
            else
                resolved.problems.push_back(named + "interface names are not known here; give its IPv4 address");
            continue;
        }
        if (entry.isAddress) {
            const auto found = std::find_if(local->begin(), local->end(), [&](const InterfaceAddress& row) {
                return row.up && row.address == entry.address;
            });
            if (found == local->end())
                resolved.problems.push_back(named + "no interface that is up has this address");
            else
                add(entry.address, found->interface);
            continue;
        }
        bool known = false;
        bool served = false;
        for (const InterfaceAddress& row : *local) {
            if (row.interface != entry.text)
                continue;
            known = true;
            if (row.up && row.address != 0) {
                add(row.address, row.interface);
                served = true;
            }
        }
        if (!known)
            resolved.problems.push_back(named + "no such interface");
        else if (!served)
            resolved.problems.push_back(named + "the interface is down or has no IPv4 address");
    }
    return resolved;
}
