// The byte checks on request bodies of the description/control port.
#include "upnp/control_body.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of request bodies through ControlBodyRefusal and compares only whether a refusal
// came back, so its wording is free to change. The refused rows hold a doctype or entity
// declaration wherever it stands, an encoding in which such markup could hide from a byte search,
// or text before the first markup.
TEST(ControlBody, EnvelopesPassAndAnythingThatCouldDeclareEntitiesIsRefused)
{
    const std::string envelope = R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>)";
    const struct {
        const char* name;
        // A std::string because the UTF-16 row holds zero bytes: its explicit length of 6 keeps
        // them, where a plain literal would end after the first character.
        std::string body;
        bool refused;
    } cases[] = {
        {"empty", "", false},
        {"bare envelope", envelope, false},
        {"declared UTF-8", R"(<?xml version="1.0" encoding="utf-8"?>)" + envelope, false},
        {"declared ISO-8859-1, single quotes", "<?xml version='1.0' encoding='ISO-8859-1'?>" + envelope, false},
        {"byte order mark and white space", "\xEF\xBB\xBF\r\n " + envelope, false},
        {"entity text in an argument", "<a>&lt;!DOCTYPE x&gt;</a>", false},
        {"internal entity", "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY e \"aaaa\">]>" + envelope, true},
        {"doctype after the envelope", envelope + "<!DOCTYPE x>", true},
        {"entity declaration alone", envelope + "<!ENTITY e \"x\">", true},
        {"UTF-16 text", std::string("<\0!\0D\0", 6), true},
        {"declared UTF-7", R"(<?xml version="1.0" encoding="UTF-7"?>+ADw-!DOCTYPE)", true},
        {"declared EBCDIC", R"(<?xml version="1.0" encoding="IBM037"?>)" + envelope, true},
        {"unquoted encoding", "<?xml version=\"1.0\" encoding=utf-8?>" + envelope, true},
        {"text before markup", "x" + envelope, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ControlBodyRefusal(c.body).has_value(), c.refused);
    }
}

} // namespace
