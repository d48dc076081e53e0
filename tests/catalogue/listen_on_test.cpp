// Tests of the "Listen on" text: what is taken, its normal form, and why the rest is refused.
#include "catalogue/listen_on.h"

#include <gtest/gtest.h>

namespace {

TEST(ListenOn, TakenTextsAndTheirNormalForm)
{
    // Commas, blanks and runs of them all separate entries, and a repeated entry keeps its first
    // place. Order is otherwise kept: nothing is sorted.
    const struct {
        const char* text;
        const char* normal;
    } cases[] = {
        {"", ""},
        {"  \t ", ""},
        {"eth0", "eth0"},
        {"eth0, 192.168.1.20", "eth0, 192.168.1.20"},
        {"eth0 192.168.1.20", "eth0, 192.168.1.20"},
        {",eth0,,wlp2s0 ,", "eth0, wlp2s0"},
        {"eth0, eth0, 10.0.0.1, 10.0.0.1", "eth0, 10.0.0.1"},
        {"255.255.255.255 1.2.3.4", "255.255.255.255, 1.2.3.4"},
        {"br-lan vlan.10 veth_a", "br-lan, vlan.10, veth_a"},
        {"enp0s31f6abcdef", "enp0s31f6abcdef"}, // 15 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Expected<std::string> normal = NormalListenOn(c.text);
        ASSERT_TRUE(normal) << normal.error();
        EXPECT_EQ(*normal, c.normal);
        // A normal form that is read back and normalised again must not change, or it would look
        // like a new value.
        EXPECT_EQ(*NormalListenOn(*normal), *normal) << "the normal form is taken as it is";
    }
    const Expected<std::vector<ListenEntry>> entries = ParseListenOn("lo 192.168.1.20");
    ASSERT_TRUE(entries);
    // A name carries no number. An address has its first part in the highest byte: 192, 168, 1 and
    // 20 are c0, a8, 01 and 14 in hexadecimal.
    EXPECT_EQ(*entries, (std::vector<ListenEntry>{{"lo", false, 0}, {"192.168.1.20", true, 0xc0a80114}}));
}

TEST(ListenOn, RefusedTextsSayWhy)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"192.168.1.300", "\"192.168.1.300\" is not an IPv4 address"},
        {"192.168.1", "\"192.168.1\" is not an IPv4 address"},
        {"192.168.1.2.3", "\"192.168.1.2.3\" is not an IPv4 address"},
        {"192.168.01.2", "\"192.168.01.2\" is not an IPv4 address"},
        {"10.0.0.1.", "\"10.0.0.1.\" is not an IPv4 address"},
        {"eth0 0.0.0.0", "0.0.0.0 is every interface: leave the list empty for that"},
        {"fe80::1", "\"fe80::1\" is not an IPv4 address or an interface name (IPv6 is not served)"},
        {"eth0;", "\"eth0;\" is not an IPv4 address or an interface name"},
        {"192.168.1.0/24", "\"192.168.1.0/24\" is not an IPv4 address or an interface name"},
        {"enp0s31f6abcdefg", "\"enp0s31f6abcdefg\" is too long for an interface name (at most 15 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Expected<std::string> normal = NormalListenOn(c.text);
        // The value is read for the message only when the assertion fails, which is when there is
        // one.
        ASSERT_FALSE(normal) << *normal;
        EXPECT_EQ(normal.error(), c.reason);
    }
}

} // namespace
