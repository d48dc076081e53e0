// Search criteria: what players send parses and matches the right objects; anything else is refused.
#include "upnp/search_criteria.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Criteria see nothing but the values; the name serves to report which objects matched.
struct Object {
    std::string name;
    std::map<SearchProperty, std::string> values; // a property left out is one the object lacks
};

// Their order here is the order of names in every expected result. No object has a refID, creator
// or album, just the song has an artist, and the last one has no date and a size that is not a
// number, so the cases also show how absent and unusable values behave.
const std::vector<Object> kObjects = {
    {"film", {{SearchProperty::Class, "object.item.videoItem.movie"}, {SearchProperty::Title, "The \"Big\" Film"},
              {SearchProperty::Id, "iaaa"}, {SearchProperty::Size, "1000"},
              {SearchProperty::Date, "2026-12-26T05:23:59+01:00"}}},
    {"clip", {{SearchProperty::Class, "object.item.videoItem"}, {SearchProperty::Title, "clip.webm"},
              {SearchProperty::Id, "ibbb"}, {SearchProperty::Size, "99"},
              {SearchProperty::Date, "2025-01-02T00:00:00+00:00"}}},
    {"song", {{SearchProperty::Class, "object.item.audioItem.musicTrack"}, {SearchProperty::Title, "X marks"},
              {SearchProperty::Id, "iccc"}, {SearchProperty::Size, "5000"}, {SearchProperty::Artist, "Ann"},
              {SearchProperty::Date, "2026-06-01T12:00:00+02:00"}}},
    {"photo", {{SearchProperty::Class, "object.item.imageItem.photo"}, {SearchProperty::Title, "a\\b.jpg"},
               {SearchProperty::Id, "iddd"}, {SearchProperty::Size, "20"},
               {SearchProperty::Date, "2026-12-01T00:00:00+01:00"}}},
    // A class that only starts like a video's: not derived from it.
    {"odd", {{SearchProperty::Class, "object.item.videoItemX"}, {SearchProperty::Title, "odd"},
             {SearchProperty::Id, "ieee"}, {SearchProperty::Size, "x"}}},
};

std::string matching(const SearchCriteria& criteria)
{
    std::string names;
    for (const Object& object : kObjects) {
        // The criteria ask for each property through this callback. An absent one is answered with
        // nullopt rather than an empty string, since 'exists' has to tell the two apart.
        const bool match = criteria.matches([&](SearchProperty p) -> std::optional<std::string> {
            const auto found = object.values.find(p);
            return found == object.values.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
        // The blank goes in front of each name but the first, so the result compares equal to the
        // table's text without trimming.
        if (match)
            names += (names.empty() ? "" : " ") + object.name;
    }
    return names;
}

TEST(SearchCriteria, WhatPlayersSendMatchesTheRightObjects)
{
    // Some rows hold only under one reading. As text, "99" and "20" would both be greater than
    // "100"; as numbers just 1000 and 5000 are, hence film and song. The song's date passes >=
    // "2026-06-01" because its text goes on after that prefix. With 'or' first, the row ending in
    // "nope" would match nothing; with 'and' first, the film matches on its id alone.
    static const struct {
        const char* criteria;
        // Names in the order of kObjects, separated by single blanks; empty when no object may
        // match.
        const char* expected;
    } kCases[] = {
        {"*", "film clip song photo odd"},
        {"", "film clip song photo odd"},
        {"  * ", "film clip song photo odd"},
        // Consoles and media players building their views by class.
        {R"(upnp:class derivedfrom "object.item.videoItem")", "film clip"},
        {R"(upnp:class derivedFrom "OBJECT.ITEM.VIDEOITEM")", "film clip"},
        {R"(upnp:class = "object.item.audioItem.musicTrack")", "song"},
        {R"((upnp:class = "object.item.audioItem.musicTrack") and (dc:title contains "x"))", "song"},
        {R"(upnp:class derivedfrom "object.item.imageItem" and @refID exists false)", "photo"},
        {R"((upnp:class derivedfrom "object.item.audioItem" or upnp:class derivedfrom "object.item.videoItem") and @refID exists false)",
         "film clip song"},
        {R"(@refID exists false)", "film clip song photo odd"},
        {R"(@refID exists true)", ""},
        {R"(@id exists true)", "film clip song photo odd"},
        {R"(upnp:artist exists true)", "song"},
        // A search box: several properties at once, without regard to case.
        {R"(dc:title contains "CLIP" or dc:creator contains "clip" or upnp:artist contains "clip")", "clip"},
        {R"(upnp:artist = "ann")", "song"},
        {R"(upnp:album contains "a")", ""},
        {R"(dc:title doesNotContain "i")", "song photo odd"},
        {R"(dc:title startsWith "the")", "film"},
        {R"(@id = "ibbb")", "clip"},
        {R"(@id != "ibbb")", "film song photo odd"},
        // Escapes in quoted values.
        {R"(dc:title = "The \"Big\" Film")", "film"},
        {R"(dc:title = "a\\b.jpg")", "photo"},
        // Sizes compare as numbers, dates as their text.
        {R"(res@size > "100")", "film song"},
        {R"(res@size >= "1000" and res@size <= "1000")", "film"},
        {R"(res@size < "99")", "photo"},
        {R"(dc:date >= "2026-06-01")", "film song photo"},
        {R"(dc:date < "2026")", "clip"},
        // 'and' before 'or'; blanks optional around symbols, any kind of blank between words.
        {R"(@id="iaaa" or @id="ibbb" and dc:title="nope")", "film"},
        {R"((@id="iaaa" or @id="ibbb") and dc:title contains "c")", "clip"},
        {"@id\t=\n\"iccc\"\r\nAND\fupnp:class\vderivedfrom \"object.item\"", "song"},
        {R"(((((@id = "iddd")))))", "photo"},
    };
    for (const auto& c : kCases) {
        auto parsed = SearchCriteria::parse(c.criteria);
        // A refused case is reported and skipped, because std::get on the wrong alternative would
        // throw and the remaining rows would never run.
        if (auto* failure = std::get_if<SearchCriteria::Failure>(&parsed)) {
            ADD_FAILURE() << c.criteria << ": " << failure->description;
            continue;
        }
        EXPECT_EQ(matching(std::get<SearchCriteria>(parsed)), c.expected) << c.criteria;
    }
}

TEST(SearchCriteria, MalformedOrUnsupportedCriteriaAreRefusedWithWhereAndWhy)
{
    static const struct {
        const char* criteria;
        const char* why; // part of the description
    } kCases[] = {
        {R"(upnp:rating = "5")", "unsupported property 'upnp:rating'"},
        {R"(dc:Title = "x")", "unsupported property"},
        {R"(dc:title == "x")", "expected a quoted value"},
        {R"(dc:title ! "x")", "expected '!='"},
        {R"(dc:title like "x")", "expected an operator"},
        {R"(dc:title = x)", "expected a quoted value"},
        {R"(dc:title = "x)", "unterminated"},
        {R"(dc:title = "a\nb")", "backslash"},
        {R"(dc:title = "x\)", "backslash"},
        {R"(@refID exists maybe)", "true or false"},
        {R"(@refID exists "false")", "true or false"},
        {R"((dc:title = "x")", "expected ')'"},
        {R"(dc:title = "x"))", "')' without '('"},
        {R"(dc:title = "x" and)", "expected a property"},
        {R"(dc:title = "x" nand dc:title = "y")", "expected 'and', 'or' or the end"},
        {R"(dc:title = "x" dc:title = "y")", "expected 'and', 'or' or the end"},
        {R"(* and dc:title = "x")", "text after '*'"},
        {"()", "expected a property"},
        {"and", "unsupported property 'and'"},
    };
    for (const auto& c : kCases) {
        auto parsed = SearchCriteria::parse(c.criteria);
        const auto* failure = std::get_if<SearchCriteria::Failure>(&parsed);
        // Success is the error here, and there is no description to look into, so the row ends
        // before the pointer is used.
        if (failure == nullptr) {
            ADD_FAILURE() << c.criteria << " parsed";
            continue;
        }
        EXPECT_NE(failure->description.find(c.why), std::string::npos) << c.criteria << ": " << failure->description;
        // Whatever the reason, the description must also say where in the text the parser stopped.
        EXPECT_NE(failure->description.find("offset"), std::string::npos) << failure->description;
    }
}

TEST(SearchCriteria, LengthAndNestingAreBounded)
{
    const std::string test = R"(@id exists true)";
    // Puts the same valid test inside the given number of parenthesis pairs, so depth and length
    // are all that change between the calls below.
    const auto nested = [&](int depth) { return std::string(depth, '(') + test + std::string(depth, ')'); };
    // The limit itself is still allowed; one pair more is refused.
    EXPECT_TRUE(std::holds_alternative<SearchCriteria>(SearchCriteria::parse(nested(kMaxSearchDepth))));
    EXPECT_TRUE(std::holds_alternative<SearchCriteria::Failure>(SearchCriteria::parse(nested(kMaxSearchDepth + 1))));
    // Far past the limit, parsing must end in an ordinary failure; a parser recursing once per
    // parenthesis without a bound could run out of stack.
    EXPECT_TRUE(std::holds_alternative<SearchCriteria::Failure>(SearchCriteria::parse(nested(100000))));

    // A long chain is one node, not a deep one: as many tests as fit are fine.
    std::string chain = test;
    // The 5 is the length of " and ". The test has 15 characters, so each round adds 20, and the
    // loop stops while the chain is still within the limit.
    while (chain.size() + 5 + test.size() <= kMaxSearchLength)
        chain += " and " + test;
    auto parsed = SearchCriteria::parse(chain);
    // Has to be an ASSERT: the next line takes the criteria out of the variant, which throws if it
    // holds a failure.
    ASSERT_TRUE(std::holds_alternative<SearchCriteria>(parsed));
    EXPECT_EQ(matching(std::get<SearchCriteria>(parsed)), "film clip song photo odd");
    // Blanks at the end change nothing in the meaning, so the length alone can be the cause of
    // this refusal.
    EXPECT_TRUE(std::holds_alternative<SearchCriteria::Failure>(
        SearchCriteria::parse(chain + std::string(kMaxSearchLength, ' '))));
}

} // namespace
