/*
 * Builds word timings from token timings. A token starting with the "▁" marker or a space opens a
 * new word, with that prefix stripped. Other tokens are appended to the current word and move its
 * end time. Each finished word is trimmed of tabs and Unicode space separators and dropped if
 * nothing remains.
 */
#include "Vocalith/ASR/Parakeet/WordTiming.hpp"

#include <array>
#include <string_view>

namespace vocalith {

namespace {

constexpr std::string_view wordBoundary = "\u2581";

// Tab and the Unicode space separators; line breaks are kept.
constexpr std::array<std::string_view, 18> trimmed{
    "\t", " ", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

std::string trim(std::string_view text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (std::string_view space : trimmed) {
            if (text.starts_with(space)) { text.remove_prefix(space.size()); changed = true; }
            if (text.ends_with(space)) { text.remove_suffix(space.size()); changed = true; }
        }
    }
    return std::string(text);
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& timings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    const auto emit = [&] {
        // Nothing has been collected yet, as on the first token, so there is no word to emit.
        if (current.empty()) return;
        std::string word = trim(current);
        if (!word.empty()) words.push_back({std::move(word), start, end});
    };
    for (const TokenTiming& timing : timings) {
        const std::string& token = timing.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const bool marked = token.starts_with(wordBoundary);
        const bool opensWord = marked || token.front() == ' ';
        // A continuation token with no open word falls through and starts a word itself, with its
        // text kept whole.
        if (!opensWord && !current.empty()) {
            current += token;
            end = timing.endTime;
            continue;
        }
        emit();
        // The marker is three bytes in UTF-8, while a space is one.
        current = opensWord ? token.substr(marked ? wordBoundary.size() : 1) : token;
        start = timing.startTime;
        end = timing.endTime;
    }
    emit();
    return words;
}

}  // namespace vocalith
