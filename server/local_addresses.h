// The machine's interfaces and IPv4 addresses, and the "Listen on" list resolved against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ListenEntry;

// One interface with one of its IPv4 addresses (address 0: it has none).
struct InterfaceAddress {
    std::string interface; // its name ("eth0"), or its label for an alias ("eth0:1")
    std::uint32_t address = 0; // host order
    bool up = false;
};

// Every interface of the machine, with each of its IPv4 addresses; nullopt
// where the system cannot say (the Windows build, which takes addresses as
// given and names not at all).
std::optional<std::vector<InterfaceAddress>> LocalAddresses();

// What a list of entries comes to on this machine at the moment.
struct ListenAddresses {
    struct Address {
        std::uint32_t address = 0; // host order
        std::string interface;     // its interface, when known
        bool operator==(const Address&) const = default;
    };
    bool everywhere = true;         // the list is empty: every address (kAnyAddress)
    std::vector<Address> addresses; // otherwise: each entry's addresses, in list order, each once
    // One line per entry that came to no address, such as `Listen on
    // "eth9": no such interface`.
    std::vector<std::string> problems;

    // What a listener binds: {kAnyAddress} for everywhere, else the addresses.
    std::vector<std::uint32_t> numbers() const;
    // "every interface", "192.168.1.20 (eth0), 10.0.0.1", or "no address".
    std::string describe() const;
    bool operator==(const ListenAddresses&) const = default;
};

// An interface name stands for the IPv4 addresses of that interface while it
// is up; an address must be one of an interface that is up. Without a table
// (nullopt), addresses are taken as given and names are problems.
ListenAddresses ResolveListenOn(const std::vector<ListenEntry>& entries,
                                const std::optional<std::vector<InterfaceAddress>>& local);
