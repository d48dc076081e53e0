// Tests of the published snapshot's path index, built once at publish.
#include "catalogue/share_catalogue.h"

#include <gtest/gtest.h>

#include <string>

TEST(ShareSnapshot, FindsEachListedPathAndOnlyThose)
{
    // "/a/" + "bc" and "/a/b" + "c" are one path: the first entry answers.
    ShareList entries = {{"bc", "/a/", 1}, {"c", "/a/b", 2}, {"x.avi", "/s/", 3}, {"x.avi", "/s/", 4}};
    for (int i = 0; i < 1000; ++i)
        entries.push_back({"f" + std::to_string(i), "/many/", 100 + i});
    const ShareSnapshot snapshot{entries};
    struct Case {
        const char* name;
        std::string path;
        std::int64_t size; // of the entry found; -1: none
    } const cases[] = {
        {"split two ways", "/a/bc", 1},      {"listed twice", "/s/x.avi", 3}, {"among many", "/many/f999", 1099},
        {"folder alone", "/s/", -1},         {"prefix", "/s/x.av", -1},       {"longer", "/s/x.avi ", -1},
        {"other case", "/S/x.avi", -1},      {"empty", "", -1},
    };
    for (const Case& c : cases) {
        const ShareEntry* found = snapshot.find(c.path);
        EXPECT_EQ(found ? found->size : -1, c.size) << c.name;
    }
}
