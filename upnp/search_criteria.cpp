// A recursive-descent parser of Search criteria, and matching objects against the parsed tree.
#include "upnp/search_criteria.h"

#include <algorithm>
#include <charconv>

namespace {

// Turns the text of a Search request into a flat list of nodes and tests objects against it.
// SearchCriteria::parse() checks the length and hands over to SearchParser, whose methods each
// consume their part of the text and append nodes, operands before the node that joins them. The
// root is therefore the last node, which is where matches() starts, and an empty list accepts
// every object. Values are compared without regard to ASCII case.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 letters outside ASCII stay as
// they are and an accented capital does not equal its small form.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Orders by bytes taken as unsigned, so non-ASCII characters sort after ASCII ones and not before.
// When one text begins the other, the shorter comes first: "abc" against "ABCD" gives -1.
int compareText(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(lower(a[i]));
        const auto y = static_cast<unsigned char>(lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool containsText(std::string_view haystack, std::string_view needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char x, char y) {
               return lower(x) == lower(y);
           }) != haystack.end();
}

// The whole text must be one decimal number that fits in 64 bits. "12kb", " 12", "+12" and a value
// too large all give nothing.
std::optional<std::int64_t> number(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

struct PropertyName {
    std::string_view name;
    SearchProperty property;
};
// These names are matched exactly, case included, unlike the operator words below.
constexpr PropertyName kProperties[] = {
    {"upnp:class", SearchProperty::Class},   {"dc:title", SearchProperty::Title},
    {"dc:creator", SearchProperty::Creator}, {"upnp:artist", SearchProperty::Artist},
    {"upnp:album", SearchProperty::Album},   {"upnp:genre", SearchProperty::Genre},
    {"@id", SearchProperty::Id},             {"@refID", SearchProperty::RefId},
    {"dc:date", SearchProperty::Date},       {"res@size", SearchProperty::Size},
};

struct OpName {
    std::string_view name;
    SearchCriteria::Op op;
};
constexpr OpName kWordOps[] = {
    {"contains", SearchCriteria::Op::Contains},       {"doesNotContain", SearchCriteria::Op::DoesNotContain},
    {"derivedfrom", SearchCriteria::Op::DerivedFrom}, {"startsWith", SearchCriteria::Op::StartsWith},
    {"exists", SearchCriteria::Op::Exists},
};

} // namespace

// Reads one criteria string into a SearchCriteria's nodes, children before
// their parents. Every failure ends the parse with one message.
class SearchParser {
public:
    explicit SearchParser(std::string_view text) : text_(text) {}

    // Blank text and a lone "*" both return criteria with no nodes, which match everything.
    // Otherwise one expression has to use up the whole text, and anything left over is an error.
    std::variant<SearchCriteria, SearchCriteria::Failure> run()
    {
        SearchCriteria criteria;
        skipBlanks();
        if (at_ == text_.size())
            return criteria;
        if (text_[at_] == '*') {
            ++at_;
            skipBlanks();
            if (at_ == text_.size())
                return criteria;
            return fail("text after '*'");
        }
        // The methods below append through this pointer, so it must be set before expression() is
        // called. It points into the local `criteria` and is not used after the return.
        nodes_ = &criteria.nodes_;
        if (!expression(0))
            return SearchCriteria::Failure{std::move(error_)};
        skipBlanks();
        if (at_ != text_.size())
            return fail(text_[at_] == ')' ? "')' without '('" : "expected 'and', 'or' or the end");
        return criteria;
    }

private:
    SearchCriteria::Failure fail(std::string_view why) const
    {
        return {std::string(why) + " at offset " + std::to_string(at_)};
    }
    // Returns false so that a caller can report and give up in one statement. The first message is
    // kept, being the one nearest the cause.
    bool error(std::string_view why)
    {
        if (error_.empty())
            error_ = fail(why).description;
        return false;
    }

    void skipBlanks()
    {
        while (at_ < text_.size() && blank(text_[at_]))
            ++at_;
    }

    // A run of characters up to a blank, a parenthesis, a quote or a symbolic operator.
    std::string_view word()
    {
        // Returns an empty view when a delimiter or the end comes next. Because operators also end
        // a word, a property followed directly by "=" needs no blank between them.
        skipBlanks();
        const std::size_t from = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (blank(c) || c == '(' || c == ')' || c == '"' || c == '=' || c == '!' || c == '<' || c == '>')
                break;
            ++at_;
        }
        return text_.substr(from, at_ - from);
    }

    // 'and' or 'or' next, as a word of its own: consumed if it is `keyword`.
    bool keyword(std::string_view keyword)
    {
        // A whole word is read and compared, so "orchid" is not taken for "or". If it differs, the
        // position goes back to before the blanks, and the next reader sees the same text.
        const std::size_t from = at_;
        if (sameText(word(), keyword))
            return true;
        at_ = from;
        return false;
    }

    // expr := term ('or' term)*, and term likewise with 'and': one node with
    // all operands, so that long chains do not nest.
    bool expression(int depth)
    {
        return chain(depth, SearchCriteria::Node::Or);
    }

    // Parses one level of operators: the operands of "or" are whole "and" chains, and those of
    // "and" are single factors, which makes "and" bind tighter. For A and B or C the nodes are A,
    // B, And{0,1}, C, Or{2,3}.
    bool chain(int depth, SearchCriteria::Node::Kind kind)
    {
        std::vector<std::size_t> operands;
        do {
            const bool ok = kind == SearchCriteria::Node::Or ? chain(depth, SearchCriteria::Node::And) : factor(depth);
            if (!ok)
                return false;
            // A parsed operand leaves its own root as the last node, so this is its index. Indexes
            // are stored rather than pointers because the vector may move as it grows.
            operands.push_back(nodes_->size() - 1);
        } while (keyword(kind == SearchCriteria::Node::Or ? "or" : "and"));
        // A single operand needs no joining node, so it stands as the root of this level itself.
        if (operands.size() > 1) {
            SearchCriteria::Node node;
            node.kind = kind;
            node.children = std::move(operands);
            nodes_->push_back(std::move(node));
        }
        return true;
    }

    bool factor(int depth)
    {
        skipBlanks();
        if (at_ == text_.size())
            return error("expected a property or '('");
        if (text_[at_] == '(') {
            // Parentheses are what make the parser call itself again, so this bounds the stack
            // that a text can use, here and later in matches(). Groups side by side do not add up,
            // since `depth` is passed by value.
            if (depth + 1 > kMaxSearchDepth)
                return error("parentheses nested too deep");
            ++at_;
            if (!expression(depth + 1))
                return false;
            skipBlanks();
            if (at_ == text_.size() || text_[at_] != ')')
                return error("expected ')'");
            ++at_;
            return true;
        }
        return test();
    }

    // property op "value" | property exists true|false
    bool test()
    {
        SearchCriteria::Node node;
        const std::string_view name = word();
        if (name.empty())
            return error("expected a property");
        const auto* property = std::find_if(std::begin(kProperties), std::end(kProperties),
                                            [&](const PropertyName& p) { return p.name == name; });
        // The name comes from the request, so only its first 64 bytes go into the message.
        if (property == std::end(kProperties))
            return error("unsupported property '" + std::string(name.substr(0, 64)) + "'");
        node.property = property->property;
        if (!op(node.op))
            return false;
        // The value of "exists" is a bare word in any case. It is stored in lower case because
        // matches() compares it with "true" exactly.
        if (node.op == SearchCriteria::Op::Exists) {
            const std::string_view value = word();
            if (sameText(value, "true"))
                node.value = "true";
            else if (sameText(value, "false"))
                node.value = "false";
            else
                return error("expected true or false after exists");
        } else if (!quoted(node.value)) {
            return false;
        }
        // Appended only once the whole test has been read, so it is the last node when chain()
        // takes its index.
        nodes_->push_back(std::move(node));
        return true;
    }

    bool op(SearchCriteria::Op& op)
    {
        skipBlanks();
        // Looks ahead without moving and gives a zero character past the end, so a text ending in
        // "<" is not read out of bounds.
        const auto next = [&](std::size_t i) { return at_ + i < text_.size() ? text_[at_ + i] : '\0'; };
        using Op = SearchCriteria::Op;
        switch (next(0)) {
        case '=': at_ += 1, op = Op::Eq; return true;
        case '!':
            if (next(1) != '=')
                return error("expected '!='");
            at_ += 2, op = Op::Ne;
            return true;
        // The operator is chosen before the position moves, because next() counts from it. "<="
        // consumes two characters and "<" one.
        case '<': op = next(1) == '=' ? Op::Le : Op::Lt; at_ += next(1) == '=' ? 2 : 1; return true;
        case '>': op = next(1) == '=' ? Op::Ge : Op::Gt; at_ += next(1) == '=' ? 2 : 1; return true;
        default: break;
        }
        const std::string_view name = word();
        for (const OpName& candidate : kWordOps) {
            if (sameText(name, candidate.name)) {
                op = candidate.op;
                return true;
            }
        }
        return error("expected an operator");
    }

    // Appends to `value`, so it expects an empty string. A quote ends the value unless a backslash
    // stands before it, and an empty pair of quotes gives an empty value.
    bool quoted(std::string& value)
    {
        skipBlanks();
        if (at_ == text_.size() || text_[at_] != '"')
            return error("expected a quoted value");
        for (++at_; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                const char escaped = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
                if (escaped != '"' && escaped != '\\')
                    return error("only \\\" and \\\\ may follow a backslash");
                // Steps onto the escaped character, and the loop's own step then passes it, so an
                // escaped quote is not taken for the closing one.
                ++at_;
                value += escaped;
            } else {
                value += c;
            }
        }
        return error("unterminated quoted value");
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<SearchCriteria::Node>* nodes_ = nullptr;
    std::string error_;
};

// The length is checked before any parsing, which bounds the work and the number of nodes one
// request can cause.
std::variant<SearchCriteria, SearchCriteria::Failure> SearchCriteria::parse(std::string_view text)
{
    if (text.size() > kMaxSearchLength)
        return Failure{"criteria longer than " + std::to_string(kMaxSearchLength) + " bytes"};
    return SearchParser(text).run();
}

bool SearchCriteria::matches(const SearchValues& values) const
{
    return nodes_.empty() || matches(nodes_.size() - 1, values);
}

// Evaluates the subtree at `index`. And stops at the first child that fails and Or at the first
// that matches, so `values` is asked only for the properties needed to decide.
bool SearchCriteria::matches(std::size_t index, const SearchValues& values) const
{
    const Node& node = nodes_[index];
    switch (node.kind) {
    case Node::And:
        return std::all_of(node.children.begin(), node.children.end(),
                           [&](std::size_t child) { return matches(child, values); });
    case Node::Or:
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](std::size_t child) { return matches(child, values); });
    case Node::Test: break;
    }
    const std::optional<std::string> value = values(node.property);
    // Tested before the missing-value check below, because this is the one operator that an absent
    // property can satisfy.
    if (node.op == Op::Exists)
        return value.has_value() == (node.value == "true");
    // An object without the property fails every other test, including "!=" and "doesNotContain".
    if (!value)
        return false;
    int order = 0;
    switch (node.op) {
    case Op::Contains: return containsText(*value, node.value);
    case Op::DoesNotContain: return !containsText(*value, node.value);
    // A value shorter than the prefix is still shorter after the cut, so the comparison does not
    // give 0.
    case Op::StartsWith: return compareText(value->substr(0, node.value.size()), node.value) == 0;
    // The prefix must end where a part of the class name ends: "object.item" accepts itself and
    // "object.item.audioItem" but not "object.items". Equal sizes are tested first, so the index
    // that follows lies inside the value.
    case Op::DerivedFrom:
        return compareText(value->substr(0, node.value.size()), node.value) == 0
            && (value->size() == node.value.size() || (*value)[node.value.size()] == '.');
    default: break;
    }
    // Sizes are compared as numbers, since as text "9" would sort after "10". If either side is
    // not a number the test fails, whatever the operator.
    if (node.property == SearchProperty::Size) {
        const std::optional<std::int64_t> a = number(*value);
        const std::optional<std::int64_t> b = number(node.value);
        if (!a || !b)
            return false;
        order = *a == *b ? 0 : (*a < *b ? -1 : 1);
    } else {
        order = compareText(*value, node.value);
    }
    // Both kinds of comparison have been reduced to the sign of `order`, so the six relational
    // operators are decided once for numbers and text alike.
    switch (node.op) {
    case Op::Eq: return order == 0;
    case Op::Ne: return order != 0;
    case Op::Lt: return order < 0;
    case Op::Le: return order <= 0;
    case Op::Gt: return order > 0;
    case Op::Ge: return order >= 0;
    default: return false;
    }
}
