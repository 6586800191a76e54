#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
class RegexMatcher;
U_NAMESPACE_END

struct UText;

namespace vocalith {

// A compiled ICU regular expression over UTF-8 text; match positions are byte offsets. Compiled once,
// then safe to use from any thread (each search has its own matcher).
class TtsRegex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool multiline = false;
    };
    struct Match {
        // Group 0 first; nothing for a group that took no part.
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;
        std::string group(std::string_view text, size_t index) const;
        size_t start() const { return groups[0]->first; }
        size_t end() const { return groups[0]->second; }
    };

    // A pattern that does not compile is a defect of the program: it throws std::logic_error.
    explicit TtsRegex(std::string_view pattern) : TtsRegex(pattern, Options{false, false}) {}
    TtsRegex(std::string_view pattern, Options options);
    ~TtsRegex();

    std::vector<Match> matches(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    bool matchesWhole(std::string_view text) const;

    // Rewrites the matches from the last to the first; a transform giving nothing leaves its match.
    template <typename Transform>
    std::string apply(std::string_view text, Transform transform) const {
        const auto found = matches(text);
        if (found.empty()) return std::string(text);
        std::vector<std::optional<std::string>> replacements(found.size());
        for (size_t k = found.size(); k-- > 0;) {
            std::vector<std::string> groups;
            for (size_t i = 0; i < found[k].groups.size(); ++i) groups.push_back(found[k].group(text, i));
            replacements[k] = transform(groups);
        }
        return splice(text, found, replacements);
    }

    // Matches anchored at chosen positions of one text, sharing one matcher: for scanners that decide
    // where a match may start themselves. The text must outlive it.
    // The text with each match that has a replacement replaced, built front to back: replacing in place
    // moved the rest of the text once per match.
    static std::string splice(std::string_view text, const std::vector<Match>& found,
                              const std::vector<std::optional<std::string>>& replacements);

    class Anchored {
    public:
        Anchored(const TtsRegex& regex, std::string_view text);
        ~Anchored();
        Anchored(const Anchored&) = delete;
        Anchored& operator=(const Anchored&) = delete;
        // The match that starts exactly at the byte offset, if any.
        std::optional<Match> at(size_t position);

    private:
        UText* text_ = nullptr;
        std::unique_ptr<icu::RegexMatcher> matcher_;
        size_t size_;
    };

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace vocalith
