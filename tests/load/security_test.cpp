// Hostile requests: refused, nothing served.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "server/listener.h"
#include "tests/load/load_support.h"

using namespace load;
namespace fs = std::filesystem;

namespace {

// Starts a real listener over a catalogue that lists one 1000-byte file, then sends it paths that
// come close to that file's path or name something beside it. SetUp publishes the file first and
// only then puts a folder and a link next to it on disk. The cases run over a single connection,
// so a refused OPEN that left something open would show up in the READ that follows it.
class OpenRefusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        files.publish(*catalogue, 1);
        fs::create_directory(files.folder() + "folder");
        fs::create_symlink(files.path(0), files.folder() + "link.bin");
        ServerContext context;
        context.log = log;
        context.display = display;
        context.catalogue = catalogue;
        listener = std::make_unique<Listener>(context);
        // Port 0 asks the system for a free port, which the test reads back with port().
        listener->start(0);
    }

    MarkedFiles files{1, 1000};
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<ShareCatalogue> catalogue = std::make_shared<ShareCatalogue>();
    // Declared last, so it is destroyed first, while the files, log, display and catalogue members
    // still exist.
    std::unique_ptr<Listener> listener;
};

// Near misses of the one listed path; none may open, and no READ after it may
// serve a byte.
TEST_F(OpenRefusals, NearMissesOfAListedPathServeNothing)
{
    const std::string listed = files.path(0);
    const std::string folder = files.folder();
    const std::string name = MarkedFiles::fileName(0);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"trailing slash", listed + "/"},
        {"one byte short", listed.substr(0, listed.size() - 1)},
        {"doubled separator", folder + "/" + name},
        {"dot segment", folder + "./" + name},
        {"relative", "./" + name},
        {"leading NUL", std::string(1, '\0') + listed},
        {"NUL then a listed path", folder + std::string(1, '\0') + name},
        {"unlisted link to a listed file", folder + "link.bin"},
        {"folder holding the share", folder.substr(0, folder.size() - 1)},
        {"unlisted folder in the share", folder + "folder"},
        {"folder with a trailing slash", folder + "folder/"},
    };
    auto client = std::make_unique<TestClient>(listener->port());
    ASSERT_TRUE(client->greet());
    for (const auto& c : cases) {
        EXPECT_EQ(client->request("OPEN " + c.path), "-1 UNABLE TO OPEN") << c.name;
        EXPECT_EQ(client->request("READ 0,1000"), "-1 READ FAILED") << c.name;
    }
    EXPECT_TRUE(display->panels().empty());
    // The exact path still opens on the same connection, so the refusals above came from the paths
    // and not from a broken session.
    EXPECT_EQ(client->request("OPEN " + listed), "1000 OK");
}

} // namespace
