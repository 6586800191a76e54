/*
 * Rewrites marked-up text into plain text to speak and records where each phoneme element's
 * pronunciation applies. process takes the elements from SSMLTagParser last to first and splices
 * each one's replacement into a copy of the text: a sub's alias, a say-as reading from
 * SayAsInterpreter, or a phoneme's own content. As it goes, it shifts the output positions of
 * overrides already taken. It then counts the words before every override position in one walk and
 * sorts the overrides by that word index.
 */
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Apostrophe-like scalars count as word characters, so a word such as "don't" is not split in two
// when words are counted.
bool isPhoneticApostrophe(char32_t c) {
    return c == U'\u0027' || c == U'\u02BC' || c == U'\u201B' || c == U'\u2032' || c == U'\u2035';
}

// An override waiting for its word index, which can only be counted once every element has been
// replaced.
struct PendingOverride {
    TtsPhoneticOverride value;
    size_t position;  // where the content starts in the output, kept current as earlier elements change
};

}  // namespace

// True when any scalar has the Emoji or Emoji_Presentation property; Unicode also gives Emoji to
// '#', '*' and the ASCII digits, so those count here too.
bool SSMLProcessor::isEmoji(std::string_view character) {
    for (char32_t c : TtsText::scalars(character)) {
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
            u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI))
            return true;
    }
    return false;
}

namespace {

// Decided by the first scalar alone, except for the emoji check, which looks at every scalar of
// the character.
bool isWordCharacter(std::string_view character) {
    const char32_t first = TtsText::firstScalar(character);
    return TtsText::isAlphabetic(first) || TtsText::isNumeric(first) || isPhoneticApostrophe(first) ||
           SSMLProcessor::isEmoji(character);
}

// The word count before each position (ascending), in one walk over the text: counting each prefix on
// its own made a text with many overrides quadratic. A position inside a character counts the part of it
// that lies before, as counting the prefix alone would.
std::vector<int64_t> countWordsBeforeIndices(std::string_view text, const std::vector<size_t>& positions) {
    std::vector<int64_t> counts;
    counts.reserve(positions.size());
    const auto characters = TtsText::characters(text);
    int64_t count = 0;
    bool inWord = false;
    const auto step = [](std::string_view character, int64_t& count, bool& inWord) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    };
    size_t next = 0, offset = 0;
    for (size_t position : positions) {
        position = std::min(position, text.size());
        // Consumes each character that ends at or before position; next and offset only move
        // forward, so positions must ascend. Example: in "hi there" at 3, 'h' and 'i' open a word
        // and ' ' closes it, giving 1; at 2 the word is still open, giving 0.
        while (next < characters.size() && offset + characters[next].size() <= position) {
            step(characters[next], count, inWord);
            offset += characters[next++].size();
        }
        // Copies, so a partial character is not carried into the count for the next position.
        int64_t here = count;
        bool hereInWord = inWord;
        if (position > offset) step(text.substr(offset, position - offset), here, hereInWord);
        counts.push_back(here);
    }
    return counts;
}

}  // namespace

int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, size_t index) {
    return countWordsBeforeIndices(text, {index}).front();
}

// A blank-trimmed ph with no space is one token, even when empty; otherwise it is split at each
// space, so "h ɛ l" gives three tokens.
std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    const std::string trimmed = TtsText::trimmedBlanks(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    return TtsText::split(trimmed, ' ');
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    // Every element starts with "<", so text without one comes back unchanged with no overrides.
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    std::string output(text);
    std::vector<PendingOverride> pending;
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
        std::string replacement;
        std::optional<TtsPhoneticOverride> made;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            replacement = phoneme.content;
            TtsPhoneticOverride value;
            value.tokens = tokenizePhonemes(phoneme.ph);
            for (char32_t c : TtsText::scalars(phoneme.ph)) value.scalarTokens.push_back(TtsText::utf8(c));
            value.raw = phoneme.ph;
            value.word = TtsText::trimmedBlanks(phoneme.content);
            made = std::move(value);
        }
        const size_t oldLength = tag.rangeEnd - tag.rangeStart;
        // Only text from rangeStart on changes, so the ranges of earlier elements, still to be
        // handled, stay valid.
        output.replace(tag.rangeStart, oldLength, replacement);
        // Elements come last to first: every override already taken lies after this one and moves with it.
        for (PendingOverride& p : pending) p.position = p.position + replacement.size() - oldLength;
        // The content starts where the element did; only elements before it, handled later, can
        // still move it.
        if (made) pending.push_back({std::move(*made), tag.rangeStart});
    }
    SSMLProcessingResult result{std::move(output), {}};
    // Taken last to first, so the positions descend.
    std::vector<size_t> positions;
    // Reversed into ascending order, as countWordsBeforeIndices requires; the count k places from
    // the end belongs to pending[k].
    for (auto p = pending.rbegin(); p != pending.rend(); ++p) positions.push_back(p->position);
    const std::vector<int64_t> counts = countWordsBeforeIndices(result.text, positions);
    for (size_t k = 0; k < pending.size(); ++k) {
        pending[k].value.wordIndex = counts[pending.size() - 1 - k];
        result.phoneticOverrides.push_back(std::move(pending[k].value));
    }
    // Stable, so overrides sharing a word index keep the last-to-first order in which they were
    // pushed.
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return result;
}

}  // namespace vocalith
