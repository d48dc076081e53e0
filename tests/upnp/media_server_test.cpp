// The device's identity and descriptions; announcing itself is tested against real players.
#include "upnp/device_description.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(DeviceIdentity, NameBasedUuidIsStableVersion5AndNameDependent)
{
    const std::string a = NameBasedUuid("machine\n/srv/reelhouse/directories.cds");
    EXPECT_EQ(a, NameBasedUuid("machine\n/srv/reelhouse/directories.cds"));
    EXPECT_NE(a, NameBasedUuid("machine\n/home/me/directories.cds"));
    // The third group must open with 5, the version for SHA-1 names, and the fourth with 8, 9, a
    // or b, whose top two bits are the variant 10.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a;
    // The identity differs from host to host, so no fixed value can be expected here.
    EXPECT_FALSE(MachineIdentity().empty());
}

TEST(DeviceIdentity, DescriptionEscapesTheFriendlyName)
{
    const std::string xml = DeviceDescription("Reelhouse on <den> & co", "uuid:1234", "0.1.0");
    // The ampersand written for an angle bracket must not be escaped a second time: &amp;lt; would
    // fail here.
    EXPECT_NE(xml.find("<friendlyName>Reelhouse on &lt;den&gt; &amp; co</friendlyName>"), std::string::npos);
    EXPECT_NE(xml.find("<UDN>uuid:1234</UDN>"), std::string::npos);
    EXPECT_NE(xml.find("urn:schemas-upnp-org:device:MediaServer:1"), std::string::npos);
}

} // namespace
