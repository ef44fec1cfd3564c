/*
 * Builds a table that pairs a filter and a topic with the answer expected from matching them. The
 * literal rows fix the rules for wildcards, empty segments, letter case and odd bytes; the rows
 * pushed after them repeat some of those rules on thousands of segments and on one huge segment. A
 * row is plain data, so a test can loop over the table and feed it to matchTopic or to a publish
 * followed by a replay. Every call builds the strings anew, the mebibyte ones included.
 */
#pragma once

#include <string>
#include <vector>

namespace tidelark::bus {

struct MatchCase {
    std::string filter;
    std::string topic;
    bool match;
};

// The edge cases of matching, shared by the test of the rule and the test of the index.
inline std::vector<MatchCase> matchCases()
{
    using namespace std::string_literals;
    // The rows with \0 need the s suffix: a plain literal would end at its first NUL when turned
    // into a std::string, leaving "a", and the row that expects no match with "a" would then fail.
    std::vector<MatchCase> cases = {
        {"*", "a.b", true},
        {"*", "", true},
        {"*", ".", true},
        {">", "", true},
        {">", "a.b.c", true},
        {"a.*", "a", false},
        {"a.*", "a.b", true},
        {"a.*", "a.", true},
        {"a.*", "a.b.c", false},
        {"a.>", "a", false},
        {"a.>", "a.b", true},
        {"a.>", "a.b.c", true},
        {"a.>", "a.", true},
        {"a.>.x", "a.b", true},
        {"a.>.x", "a", false},
        {">.a", "b", true},
        {"*.>", "a", false},
        {"*.>", "a.b", true},
        {"*.*", "a.b", true},
        {"*.*", "a", false},
        {"*.*", ".", true},
        {"*.", "a.", true},
        {"*.", "a.b", false},
        {".*", ".a", true},
        {".*", "a.a", false},
        {"session.*.state", "session.abc.agent.xyz.state", false},
        {"session.*.state", "session.abc.state", true},
        {"session.*.*.*.state", "session.abc.agent.xyz.state", true},
        {"session.abc.>", "session.abc.agent.xyz.state", true},
        {"a.b", "A.b", false},
        {"a.b", "a.b.", false},
        {"a..b", "a..b", true},
        {"a.*.b", "a..b", true},
        {"", "", true},
        {"", "a", false},
        {"", ".", false},
        {".", "", false},
        {".", ".", true},
        {"..", "..", true},
        {"a.", "a", false},
        {".a", "a", false},
        {"**", "a", false},
        {"**", "**", true},
        {"x", "*", false},
        {"x", ">", false},
        {" *", "a", false},
        {" *", " *", true},
        {"a b", "a b", true},
        {"a b", "a", false},
        {"\t.\x01", "\t.\x01", true},
        {"\x01.*", "\x01.\x7f", true},
        {"a\0b"s, "a\0b"s, true},
        {"a\0b"s, "a", false},
        {"\xff.*", "\xff.x", true},
        // Wildcards inside longer segments are literal.
        {"a*", "a", false},
        {"a*", "a*", true},
        {">x", "a", false},
        {">x", ">x", true},
        {">>", "a", false},
        {"*>", "a", false},
        {"a.b", "a", false},
        {"a", "a.b", false},
        {"session.abc.bypass.request", "*", false},
        {"session.abc.agent.xyz.*", "session.abc.agent.xyz.new", true},
        {"session.abc.agent.xyz.*", "session.abc.bypass.request", false},
    };
    // Thousands of segments, and one segment of a mebibyte.
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += (i ? ".s" : "s") + std::to_string(i % 7);
    std::string deepStars;
    // As many segments as deep has, 3000 with 2999 dots between them, so one star meets each
    // segment of deep, and the extra .x below is one segment too many.
    for (int i = 0; i < 3000; ++i) deepStars += i ? ".*" : "*";
    const std::string big(1 << 20, 'q');
    cases.push_back({deep, deep, true});
    cases.push_back({deep, deep + ".", false});
    cases.push_back({deep + ".>", deep + ".x", true});
    cases.push_back({deepStars, deep, true});
    cases.push_back({deepStars, deep + ".x", false});
    cases.push_back({std::string(2999, '.'), std::string(2999, '.'), true});
    // 2999 dots put 2999 empty segments before the wildcard; 3000 dots make 3001 empty segments,
    // which leaves two for > to take.
    cases.push_back({std::string(2999, '.') + ">", std::string(3000, '.'), true});
    cases.push_back({big, big, true});
    cases.push_back({big, big.substr(1), false});
    cases.push_back({big + ".*", big + ".x", true});
    return cases;
}

} // namespace tidelark::bus
