#pragma once

// The command-line grammar of the tidelark programs: each flag "-name" or
// "--name", its value the next word or after "=" ("-name=value"). Each
// program lists its flags and words the faults the parser finds its own way.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tidelark::flags {

// A word of the command line read as a flag.
struct Word {
    std::string_view text;                 // as given, such as "--sock=/tmp/x"
    std::string_view name;                 // without its dashes and value: "sock"
    std::optional<std::string_view> value; // after its first '=', if any
};

// A word that begins with '-' read as a flag.
Word readWord(std::string_view text);

enum class Takes {
    value,   // the next word, or after '='
    nothing, // a switch, such as -publish
    maybe,   // a switch that may be given a value after '=' alone, such as -testfeed=false
};

struct Flag {
    std::string_view name; // without its dash
    Takes takes = Takes::value;
    // Sets what the flag names from its value (empty for a switch given
    // none); empty, or why the value does not do.
    std::function<std::string(const Word& word, std::string_view value)> set;
};

// Where the flags stand among the words, and how a program words the
// faults found in them.
struct Grammar {
    bool (*isFlag)(std::string_view word);
    // The flags come first and end before the first other word, or after a
    // word "--" (the words after are the program's, such as a command).
    // Without it, any other word is unexpected.
    bool flagsFirst = false;
    std::string (*unexpected)(std::string_view word) = nullptr;
    std::string (*unknown)(const Word& word) = nullptr;
    std::string (*needsValue)(const Word& word) = nullptr;   // the last word, without its value
    std::string (*takesNoValue)(const Word& word) = nullptr; // a switch given "=value"
};

struct Parsed {
    std::string error; // the first fault found, as the grammar words it; empty: none
    size_t next = 0;   // the first word after the flags
};

// Sets every flag the words name, in order, up to the first fault.
Parsed parse(std::span<const std::string_view> args, std::span<const Flag> flags, const Grammar& grammar);

// A command line of one word that asks for the usage text or the version,
// which stand alone.
enum class Alone { none, help, version };
Alone aloneWord(std::span<const std::string_view> args, std::span<const std::string_view> helpWords,
                std::span<const std::string_view> versionWords);

} // namespace tidelark::flags
