/*
 * Rebuilds timings for a rescored text by aligning its words with the words formed from the
 * recognised tokens. Recognised tokens are grouped into words at each token that opens one, and
 * the rescored text is split on whitespace. If the two word lists are equal, the input comes back
 * as it is. Otherwise a walk copies the tokens of each word the two texts share; at a mismatch it
 * looks for the nearest point where they agree again and spreads the new words evenly over the
 * time of the words they replace.
 */
#include "Vocalith/ASR/Parakeet/Unified/RescoredTokenTimings.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace vocalith {

namespace {

// A word rebuilt from recognised tokens: its text with markers turned into spaces and trimmed, and
// the half-open token range [firstToken, endToken) it came from.
struct Word {
    std::string text;
    std::size_t firstToken = 0;
    std::size_t endToken = 0;  // one past the word's last token
};

bool opensWord(const std::string& token) {
    return token.starts_with(" ") || token.starts_with("\u2581");
}

std::vector<Word> recognisedWords(const std::vector<TokenTiming>& timings) {
    std::vector<Word> words;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        // The first token always opens a word, so any tokens before the first boundary join that
        // word.
        if (words.empty() || opensWord(timings[i].token)) words.push_back({"", i, i});
        words.back().text += timings[i].token;
        words.back().endToken = i + 1;
    }
    for (Word& word : words) {
        std::string text;
        for (std::size_t at = 0; at < word.text.size();) {
            if (word.text.compare(at, 3, "\u2581") == 0) {
                text += ' ';
                at += 3;
            } else {
                text += word.text[at++];
            }
        }
        word.text = Tokenizer::trimmingSpaceSeparators(text);
    }
    // A word that trims to nothing, such as a lone space token, is removed, so no copied range
    // carries its tokens when the text changed.
    std::erase_if(words, [](const Word& word) { return word.text.empty(); });
    return words;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (const char c : text) {
        // Only these four characters separate words, and runs of them yield no empty words.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// How far ahead a replaced run may reach on either side; a vocabulary term spans a few words.
constexpr std::size_t maxRun = 8;

}  // namespace

std::vector<TokenTiming> timingsForRescoredText(const std::vector<TokenTiming>& recognised,
                                                const std::string& rescoredText) {
    const std::vector<Word> old = recognisedWords(recognised);
    const std::vector<std::string> now = splitWords(rescoredText);
    // The four-iterator std::equal also compares lengths, so a rescored text with one extra word
    // counts as changed.
    const bool unchanged =
        std::equal(old.begin(), old.end(), now.begin(), now.end(),
                   [](const Word& word, const std::string& text) { return word.text == text; });
    if (unchanged) return recognised;
    std::vector<TokenTiming> result;
    std::size_t i = 0;
    std::size_t j = 0;
    // Emits now[j, newEnd) as the replacement for old[i, oldEnd), then moves both cursors to those
    // ends. With no new words (a deletion) nothing is emitted. With no old words (an insertion)
    // each new word gets zero length at the last emitted end time, or at 0.0 when none exists yet,
    // with confidence 0.
    const auto emitRun = [&](std::size_t oldEnd, std::size_t newEnd) {
        if (j < newEnd) {
            double start = result.empty() ? 0.0 : result.back().endTime;
            double end = start;
            float confidence = 0;
            if (i < oldEnd) {
                start = recognised[old[i].firstToken].startTime;
                end = recognised[old[oldEnd - 1].endToken - 1].endTime;
                double sum = 0;
                std::size_t count = 0;
                for (std::size_t t = old[i].firstToken; t < old[oldEnd - 1].endToken; ++t, ++count) {
                    sum += recognised[t].confidence;
                }
                confidence = count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
            }
            // The j < newEnd check keeps the divisor positive. Example: the replaced words span
            // 1.0 to 2.0 s and three new words replace them, so step is 1/3 and the words start at
            // 1.0, 1.333 and 1.667; the last one ends exactly at 2.0.
            const double step = (end - start) / static_cast<double>(newEnd - j);
            for (std::size_t k = j; k < newEnd; ++k) {
                const double wordStart = start + step * static_cast<double>(k - j);
                const double wordEnd = k + 1 == newEnd ? end : wordStart + step;
                result.push_back({" " + now[k], -1, wordStart, wordEnd, confidence});
            }
        }
        i = oldEnd;
        j = newEnd;
    };
    while (i < old.size() && j < now.size()) {
        if (old[i].text == now[j]) {
            result.insert(result.end(), recognised.begin() + static_cast<std::ptrdiff_t>(old[i].firstToken),
                          recognised.begin() + static_cast<std::ptrdiff_t>(old[i].endToken));
            ++i;
            ++j;
            continue;
        }
        // The nearest point where the two texts agree again closes the replaced run.
        std::optional<std::pair<std::size_t, std::size_t>> anchor;
        // Tries total skips a + b in growing order, each capped at maxRun, with fewer skipped old
        // words first within one distance. Example: old "a b c", now "a x c", i = j = 1: distance
        // 1 fails, then (a=1, b=1) matches "c", so "x" replaces "b".
        for (std::size_t distance = 1; distance <= 2 * maxRun && !anchor; ++distance) {
            for (std::size_t a = 0; a <= std::min(distance, maxRun) && !anchor; ++a) {
                const std::size_t b = distance - a;
                if (b > maxRun || i + a >= old.size() || j + b >= now.size()) continue;
                if (old[i + a].text == now[j + b]) anchor = std::pair{i + a, j + b};
            }
        }
        // With no agreement in reach, or once either list runs out, the final emitRun treats
        // everything left as one replaced run.
        if (!anchor) break;
        emitRun(anchor->first, anchor->second);
    }
    emitRun(old.size(), now.size());
    return result;
}

}  // namespace vocalith
