/*
 * Runs parse and aloneWord over tables of command lines and compares what they hand back.
 * parseWith builds the flag list and grammar for one case: its three flags share one recording
 * callback, so the order of the calls becomes the order of strings in Outcome. Each grammar
 * callback answers with a text of its own, so the error tells which fault was found.
 */
#include "sys/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tidelark::flags {
namespace {

// What a command line set, in order, as "name=value" (a switch as "name").
struct Outcome {
    std::vector<std::string> set;
    Parsed parsed;
};

Outcome parseWith(std::vector<std::string_view> args, bool flagsFirst)
{
    Outcome r;
    // An empty return means the value was accepted. The value "bad" is turned down before it is
    // recorded, so "-r -sock bad -r" leaves "r" alone in the list.
    const auto record = [&r](const Word& word, std::string_view value) {
        if (value == "bad") return "bad " + std::string(word.text);
        // word.value keeps a value written empty apart from none: "-sock=" is recorded as "sock=",
        // "-feed" as plain "feed".
        r.set.push_back(std::string(word.name) + (word.value || !value.empty() ? "=" + std::string(value) : ""));
        return std::string();
    };
    const Flag list[] = {{"sock", Takes::value, record}, {"r", Takes::nothing, record}, {"feed", Takes::maybe, record}};
    const Grammar grammar = {
        .isFlag = [](std::string_view w) { return w.size() > 1 && w[0] == '-'; },
        .flagsFirst = flagsFirst,
        .unexpected = [](std::string_view w) { return "unexpected " + std::string(w); },
        .unknown = [](const Word& w) { return "unknown " + std::string(w.text); },
        .needsValue = [](const Word& w) { return "value " + std::string(w.name); },
        .takesNoValue = [](const Word& w) { return "none " + std::string(w.name); },
    };
    r.parsed = parse(args, list, grammar);
    return r;
}

TEST(Flags, EachWritingOfAFlagAndItsValueSetsItInOrder)
{
    struct Case {
        std::vector<std::string_view> args;
        bool flagsFirst;
        std::vector<std::string> set;
        std::string error;
        size_t next;
    };
    // next is the index of the first word left over: "-r cmd -r" gives 1, which is cmd, and "-r --
    // -r" gives 2, past the "--".
    const Case cases[] = {
        {{"-sock", "a", "--sock", "b", "-sock=c", "--sock=d=e"}, false, {"sock=a", "sock=b", "sock=c", "sock=d=e"}, "", 6},
        {{"-sock="}, false, {"sock="}, "", 1},
        {{"-r", "--r", "-feed", "--feed=false"}, false, {"r", "r", "feed", "feed=false"}, "", 4},
        {{"-feed", "x"}, false, {"feed"}, "unexpected x", 0},
        {{"-sock", "-r"}, false, {"sock=-r"}, "", 2},
        {{"-sock"}, false, {}, "value sock", 0},
        {{"-r=1"}, false, {}, "none r", 0},
        {{"--nope=1"}, false, {}, "unknown --nope=1", 0},
        {{"-r", "-sock", "bad", "-r"}, false, {"r"}, "bad -sock", 0},
        {{"-r", "cmd", "-r"}, true, {"r"}, "", 1},
        {{"-r", "--", "-r"}, true, {"r"}, "", 2},
        {{"--"}, true, {}, "", 1},
        {{}, true, {}, "", 0},
    };
    for (const Case& c : cases) {
        const Outcome r = parseWith(c.args, c.flagsFirst);
        const std::string line = c.args.empty() ? "(none)" : std::string(c.args[0]) + "...";
        EXPECT_EQ(r.set, c.set) << line;
        EXPECT_EQ(r.parsed.error, c.error) << line;
        // Rows with an error hold 0 here as a filler.
        if (c.error.empty()) {
            EXPECT_EQ(r.parsed.next, c.next) << line;
        }
    }
}

TEST(Flags, OnlyALoneWordAsksForHelpOrTheVersion)
{
    constexpr std::string_view help[] = {"-h", "--help"};
    constexpr std::string_view version[] = {"-V"};
    using Args = std::vector<std::string_view>;
    EXPECT_EQ(aloneWord(Args{"-h"}, help, version), Alone::help);
    EXPECT_EQ(aloneWord(Args{"--help"}, help, version), Alone::help);
    EXPECT_EQ(aloneWord(Args{"-V"}, help, version), Alone::version);
    EXPECT_EQ(aloneWord(Args{"-h", "x"}, help, version), Alone::none);
    // Words are matched whole against the lists, so one dash does not stand for two as it does in
    // parse.
    EXPECT_EQ(aloneWord(Args{"-help"}, help, version), Alone::none);
    EXPECT_EQ(aloneWord(Args{}, help, version), Alone::none);
}

} // namespace
} // namespace tidelark::flags
