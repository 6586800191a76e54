/*
 * Splits a command-line word list into positional words, valued options and bare flags in one
 * left-to-right pass, then answers lookups by key. A word not starting with "--" is positional,
 * "--key=value" splits at the first "=", a key listed in valued() takes the next word as it
 * stands, and any other "--" word is a flag. A repeated option keeps its last value. The accessors
 * read only the options map and report a missing or malformed value as a usage error.
 */
#include "QuilletEngine/Args.hpp"

#include <charconv>

#include "QuilletEngine/EngineError.hpp"

namespace quillet {

const std::set<std::string_view>& Args::valued() {
    static const std::set<std::string_view> keys{
        "--input", "--output", "--language", "--max-speakers", "--mic", "--system", "--models-dir",
        "--out-dir", "--out", "--app", "--from", "--to", "--keys", "--clean-out",
    };
    return keys;
}

Args::Args(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!word.starts_with("--")) {
            positional.push_back(word);
            continue;
        }
        // The split is at the first "=", so "--out=a=b" gives "--out" the value "a=b"; any key may
        // take this form, listed in valued() or not.
        if (const auto equals = word.find('='); equals != std::string::npos) {
            options[word.substr(0, equals)] = word.substr(equals + 1);
        } else if (valued().contains(word)) {
            // A valued key as the last word has nothing to take, so it is a usage error rather
            // than a flag.
            if (i + 1 >= words.size()) throw EngineError::usage(word + " needs a value");
            // The pre-increment consumes the value so the loop skips it, which is why ["--out",
            // "--x"] sets --out to "--x".
            options[word] = words[++i];
        } else {
            flags.insert(word);
        }
    }
}

std::optional<std::string> Args::option(const std::string& key) const {
    const auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

std::string Args::required(const std::string& key) const {
    const auto found = options.find(key);
    // An empty value, as from "--out=", counts as missing.
    if (found == options.end() || found->second.empty()) throw EngineError::usage("Missing " + key);
    return found->second;
}

std::optional<std::int64_t> Args::integer(const std::string& key) const {
    const auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    std::string_view text = found->second;
    // from_chars takes a "-" but not a "+"; a "+" followed by another sign is no number.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Traces: "+7" loses its "+" and gives 7; "+-3" keeps the "+" and from_chars fails; "12abc"
    // stops early and fails the end check; "0" fails the positive check.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number <= 0) {
        throw EngineError::usage(key + " must be a positive integer");
    }
    return number;
}

}  // namespace quillet
