/*
 * Parses command-line flags against a caller's table. parse splits each word with readWord, finds
 * the flag by name and hands the value to its set, stopping at the first error or non-flag word.
 * The wording of errors comes from the grammar's callbacks or from set itself.
 */
#include "sys/flags.h"

#include <algorithm>

namespace tidelark::flags {

Word readWord(std::string_view text)
{
    // Needs a non-empty word, as substr(1) throws on an empty one. "--a=b" gives name "a" and
    // value "b"; "--a=" gives a value that is present but empty.
    Word word{text, text.substr(text.starts_with("--") ? 2 : 1), std::nullopt};
    if (const size_t eq = word.name.find('='); eq != std::string_view::npos) {
        word.value = word.name.substr(eq + 1);
        word.name = word.name.substr(0, eq);
    }
    return word;
}

Parsed parse(std::span<const std::string_view> args, std::span<const Flag> flags, const Grammar& grammar)
{
    Parsed parsed;
    // A reference, so parsed.next tells where parsing stopped on every way out.
    size_t& i = parsed.next;
    for (; i < args.size(); ++i) {
        if (grammar.flagsFirst && args[i] == "--") {
            ++i;
            break;
        }
        if (!grammar.isFlag(args[i])) {
            if (!grammar.flagsFirst) parsed.error = grammar.unexpected(args[i]);
            break;
        }
        const Word word = readWord(args[i]);
        const auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == word.name; });
        if (flag == flags.end()) {
            parsed.error = grammar.unknown(word);
            break;
        }
        std::string_view value = word.value.value_or(std::string_view());
        if (flag->takes == Takes::nothing && word.value) {
            parsed.error = grammar.takesNoValue(word);
            break;
        }
        if (flag->takes == Takes::value && !word.value) {
            if (i + 1 >= args.size()) {
                parsed.error = grammar.needsValue(word);
                break;
            }
            // Takes the next word whatever it looks like, even one starting with a dash.
            value = args[++i];
        }
        parsed.error = flag->set(word, value);
        if (!parsed.error.empty()) break;
    }
    return parsed;
}

Alone aloneWord(std::span<const std::string_view> args, std::span<const std::string_view> helpWords,
                std::span<const std::string_view> versionWords)
{
    // Help or version counts only as the sole argument.
    if (args.size() != 1) return Alone::none;
    if (std::find(helpWords.begin(), helpWords.end(), args[0]) != helpWords.end()) return Alone::help;
    if (std::find(versionWords.begin(), versionWords.end(), args[0]) != versionWords.end()) return Alone::version;
    return Alone::none;
}

} // namespace tidelark::flags
