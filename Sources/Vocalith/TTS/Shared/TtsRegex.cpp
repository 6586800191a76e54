/*
 * Runs ICU regular expressions over UTF-8 text without converting it. Each search opens a UText
 * over the caller's bytes, so ICU's native indexes, and so every reported group span, are byte
 * offsets. A shared search loop turns each match into group spans with groupsOf and hands it to a
 * visitor that decides whether to go on. matches, firstMatch and matchesWhole each build and free
 * their own matcher and UText. Anchored instead keeps one of each alive for repeated anchored
 * lookups over one text.
 */
#include "Vocalith/TTS/Shared/TtsRegex.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <stdexcept>

namespace vocalith {

std::string TtsRegex::Match::group(std::string_view text, size_t index) const {
    // An index past the group count, or a group that took no part, gives an empty string, the same
    // as a group that matched nothing.
    if (index >= groups.size() || !groups[index]) return {};
    return std::string(text.substr(groups[index]->first, groups[index]->second - groups[index]->first));
}

TtsRegex::TtsRegex(std::string_view pattern, Options options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // The UTF-8 pattern is converted to UTF-16 for compiling; the Options map onto ICU's
    // case-insensitive and multiline flags.
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
        parseError, status));
    if (U_FAILURE(status) || !pattern_) throw std::logic_error("invalid regular expression: " + std::string(pattern));
}

TtsRegex::~TtsRegex() = default;

namespace {

TtsRegex::Match groupsOf(icu::RegexMatcher& matcher) {
    UErrorCode status = U_ZERO_ERROR;
    TtsRegex::Match match;
    for (int32_t g = 0; g <= matcher.groupCount(); ++g) {
        // ICU reports -1 for a group that took no part. That, or an error, records an empty slot,
        // and status is reset so the next group is still read.
        const int64_t start = matcher.start64(g, status), end = matcher.end64(g, status);
        if (U_FAILURE(status) || start < 0 || end < start) {
            status = U_ZERO_ERROR;
            match.groups.emplace_back();
        } else {
            match.groups.emplace_back(std::pair<size_t, size_t>(static_cast<size_t>(start), static_cast<size_t>(end)));
        }
    }
    return match;
}

template <typename Visit>
void search(const icu::RegexPattern& pattern, std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // If the text or the matcher cannot be opened, the search finds nothing instead of throwing.
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) {
        utext_close(utext);
        return;
    }
    matcher->reset(utext);
    // Matches always advance through the text, so this ends.
    while (matcher->find(status) && U_SUCCESS(status)) {
        TtsRegex::Match match = groupsOf(*matcher);
        // firstMatch's visitor returns false here to stop after one match; matches' visitor
        // returns true to collect all of them.
        if (!visit(std::move(match))) break;
    }
    utext_close(utext);
}

}  // namespace

std::vector<TtsRegex::Match> TtsRegex::matches(std::string_view text) const {
    std::vector<Match> out;
    search(*pattern_, text, [&](Match match) {
        out.push_back(std::move(match));
        return true;
    });
    return out;
}

std::optional<TtsRegex::Match> TtsRegex::firstMatch(std::string_view text) const {
    std::optional<Match> out;
    search(*pattern_, text, [&](Match match) {
        out = std::move(match);
        return false;
    });
    return out;
}

std::string TtsRegex::splice(std::string_view text, const std::vector<Match>& found,
                             const std::vector<std::optional<std::string>>& replacements) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    // found must be in ascending, non-overlapping order, as matches returns it, with one
    // replacement per match; text between matches is copied unchanged. With "a1b2", matches at
    // [1,2) and [3,4), and replacements {"X", none}, the result is "aXb2".
    for (size_t k = 0; k < found.size(); ++k) {
        if (!replacements[k]) continue;
        out.append(text.substr(copied, found[k].start() - copied));
        out += *replacements[k];
        copied = found[k].end();
    }
    out.append(text.substr(copied));
    return out;
}

TtsRegex::Anchored::Anchored(const TtsRegex& regex, std::string_view text) : size_(text.size()) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // On any failure matcher_ stays empty, and at then finds nothing.
    if (U_FAILURE(status)) {
        text_ = nullptr;
        return;
    }
    matcher_.reset(regex.pattern_->matcher(status));
    if (U_FAILURE(status)) {
        matcher_.reset();
        return;
    }
    matcher_->reset(text_);
}

TtsRegex::Anchored::~Anchored() {
    // The matcher refers to the UText, so it is destroyed before the text is closed.
    matcher_.reset();
    if (text_) utext_close(text_);
}

std::optional<TtsRegex::Match> TtsRegex::Anchored::at(size_t position) {
    // A position equal to the text size is allowed, so a pattern that can match empty can still
    // match at the end.
    if (!matcher_ || position > size_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Setting the region to start at position makes lookingAt test only for a match beginning
    // exactly there, without searching further on.
    matcher_->region(static_cast<int64_t>(position), static_cast<int64_t>(size_), status);
    if (U_FAILURE(status) || !matcher_->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
    return groupsOf(*matcher_);
}

bool TtsRegex::matchesWhole(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
    bool result = false;
    if (U_SUCCESS(status) && matcher) {
        matcher->reset(utext);
        // Unlike find, matches succeeds only when the pattern covers the whole text.
        result = matcher->matches(status) && U_SUCCESS(status);
    }
    utext_close(utext);
    return result;
}

}  // namespace vocalith
