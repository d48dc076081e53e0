// Tests of "Listen on" resolved against a table of interfaces, and of the machine's own table.
#include "server/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/listen_on.h"

namespace {

// Checks how a "Listen on" text becomes the addresses to bind. Each text goes through entries()
// into ResolveListenOn, together with a fixed interface table, no table, or the machine's own one.
// The results are compared as numbers and, in the table cases, as the described text and the
// problems reported for entries that matched nothing.
constexpr std::uint32_t ip(int a, int b, int c, int d)
{
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16
        | static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// A text that fails to parse marks the test as failed but still yields an empty list, which
// ResolveListenOn treats as every interface.
std::vector<ListenEntry> entries(const char* text)
{
    Expected<std::vector<ListenEntry>> parsed = ParseListenOn(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : std::vector<ListenEntry>{};
}

// lo; eth0 with two addresses; wlan0 down; eth1 up without IPv4.
const std::vector<InterfaceAddress> kMachine = {
    {"lo", ip(127, 0, 0, 1), true},
    {"eth0", ip(192, 168, 1, 20), true},
    {"eth0", ip(10, 0, 0, 5), true},
    {"eth0", 0, true},
    {"wlan0", ip(172, 16, 0, 9), false},
    {"eth1", 0, true},
};

TEST(ListenOnResolved, AgainstTheMachinesInterfaces)
{
    const struct {
        const char* text;
        const char* served; // describe()
        std::vector<std::string> problems;
    } cases[] = {
        {"", "every interface", {}},
        {"eth0", "192.168.1.20 (eth0), 10.0.0.5 (eth0)", {}},
        {"10.0.0.5", "10.0.0.5 (eth0)", {}},
        {"eth0, 10.0.0.5, lo", "192.168.1.20 (eth0), 10.0.0.5 (eth0), 127.0.0.1 (lo)", {}},
        {"eth9, lo", "127.0.0.1 (lo)", {"Listen on \"eth9\": no such interface"}},
        {"wlan0", "no address", {"Listen on \"wlan0\": the interface is down or has no IPv4 address"}},
        {"eth1", "no address", {"Listen on \"eth1\": the interface is down or has no IPv4 address"}},
        {"172.16.0.9 192.168.7.7",
         "no address",
         {"Listen on \"172.16.0.9\": no interface that is up has this address",
          "Listen on \"192.168.7.7\": no interface that is up has this address"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ListenAddresses resolved = ResolveListenOn(entries(c.text), kMachine);
        EXPECT_EQ(resolved.describe(), c.served);
        EXPECT_EQ(resolved.problems, c.problems);
    }
    // The single 0 stands for any address, whereas an empty result binds nothing.
    EXPECT_EQ(ResolveListenOn({}, kMachine).numbers(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(ResolveListenOn(entries("eth9"), kMachine).numbers(), std::vector<std::uint32_t>{})
        << "nothing matched: nothing is bound, not everything";
}

// Where the system cannot list interfaces, addresses are taken as given.
TEST(ListenOnResolved, WithoutATableAddressesOnly)
{
    // Without a table the address still passes, while the name becomes a problem and does not
    // spoil the rest.
    const ListenAddresses resolved = ResolveListenOn(entries("192.168.1.20 eth0"), std::nullopt);
    EXPECT_EQ(resolved.numbers(), std::vector<std::uint32_t>{ip(192, 168, 1, 20)});
    ASSERT_EQ(resolved.problems.size(), 1u);
    EXPECT_EQ(resolved.problems[0], "Listen on \"eth0\": interface names are not known here; give its IPv4 address");
}

#ifndef _WIN32
TEST(ListenOnResolved, TheMachinesLoopbackIsFound)
{
    const auto machine = LocalAddresses();
    ASSERT_TRUE(machine);
    const bool loopback = std::any_of(machine->begin(), machine->end(), [](const InterfaceAddress& row) {
        return row.address == ip(127, 0, 0, 1);
    });
    // A host or container may have no loopback address up, which says nothing about the resolver.
    if (!loopback)
        GTEST_SKIP() << "no interface holds 127.0.0.1 here";
    const ListenAddresses resolved = ResolveListenOn(entries("127.0.0.1"), machine);
    EXPECT_TRUE(resolved.problems.empty());
    EXPECT_EQ(resolved.numbers(), std::vector<std::uint32_t>{ip(127, 0, 0, 1)});
}
#endif

} // namespace
