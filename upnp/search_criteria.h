// Search criteria as players send them to Search: parsed once, then matched against each object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The properties a criteria string may name, as GetSearchCapabilities lists
// them. Any other property is refused (error 708).
enum class SearchProperty { Class, Title, Creator, Artist, Album, Genre, Id, RefId, Date, Size };

inline constexpr const char* kSearchCapabilities
    = "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,@id,@refID,dc:date,res@size";

// Longest criteria string and deepest nesting of parentheses accepted; a
// longer or deeper one is refused as invalid rather than parsed.
inline constexpr std::size_t kMaxSearchLength = 4096;
inline constexpr int kMaxSearchDepth = 32;

// The text of a property of one object, or nullopt where the object has none
// (which `exists false` matches and every other test does not).
using SearchValues = std::function<std::optional<std::string>(SearchProperty)>;

// A parsed criteria string. The language:
//
//   criteria := '*' | expr                (empty or blanks: same as '*')
//   expr     := term ('or' term)*
//   term     := factor ('and' factor)*
//   factor   := '(' expr ')' | property op "quoted" | property 'exists' ('true' | 'false')
//   op       := = != < <= > >= contains doesNotContain derivedfrom startsWith
//
// Keywords and operators are matched without regard to case, properties
// exactly. Blanks (space, tab, CR, LF, VT, FF) separate tokens; around the
// symbolic operators and parentheses they are optional. Inside quotes \" is
// a quote and \\ a backslash; any other backslash is an error.
//
// Comparisons are of text without regard to ASCII case, except res@size,
// which compares as a number (and never matches a value that is not one).
// `derivedfrom "object.item"` matches that class and every class below it.
class SearchCriteria {
public:
    struct Failure {
        std::string description; // what was wrong and where, for the log and the SOAP fault
    };

    [[nodiscard]] static std::variant<SearchCriteria, Failure> parse(std::string_view text);

    // Whether everything matches ('*').
    bool all() const { return nodes_.empty(); }
    // Whether the object whose properties `values` gives matches. A property
    // is asked for only when a test needs it.
    bool matches(const SearchValues& values) const;

    enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Contains, DoesNotContain, DerivedFrom, StartsWith, Exists };
    struct Node {
        enum Kind { And, Or, Test } kind = Test;
        std::vector<std::size_t> children; // And, Or: indices into nodes_
        SearchProperty property = SearchProperty::Title;
        Op op = Op::Eq;
        std::string value; // unescaped; for Exists "true" or "false"
    };

private:
    bool matches(std::size_t node, const SearchValues& values) const;

    std::vector<Node> nodes_; // the root is the last
    friend class SearchParser;
};
