/*
 * Turns raw text into the character ids and mask that the text encoder takes. preprocess applies
 * NFKD decomposition and drops pictographs and a few symbols. It rewrites typographic punctuation
 * to ASCII, expands a few abbreviations, tidies spacing before marks, ensures a closing mark and
 * wraps the text in language tags. encode runs preprocess on each text, looks up each scalar in
 * indexer_ and lays out rows of textTFixed ids, with mask marking the real positions. fits applies
 * the same length limit without encoding.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include <limits>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

std::u32string compatibilityDecomposed(std::string_view text) {
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    std::string out;
    if (U_SUCCESS(status)) {
        const icu::UnicodeString normalized = nfkd->normalize(source, status);
        if (U_SUCCESS(status)) normalized.toUTF8String(out);
    }
    // If ICU cannot supply or apply the NFKD normaliser, the text goes on undecomposed instead of
    // failing.
    if (U_FAILURE(status)) source.toUTF8String(out);
    return TtsText::scalars(out);
}

bool isPictograph(char32_t c) {
    // Each range is inclusive at both ends.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x2600, 0x26FF},   {0x2700, 0x27BF},
        {0x1F700, 0x1F7FF}, {0x1F800, 0x1F9FF}, {0x1FA00, 0x1FAFF}, {0x1F1E6, 0x1F1FF}};
    for (const auto& [from, to] : ranges)
        if (c >= from && c <= to) return true;
    return false;
}

// No replacement produces a character another rule replaces, so one pass equals the rules in turn.
char32_t rewritten(char32_t c) {
    switch (c) {
        case 0x2013: case 0x2011: case 0x2014: return U'-';
        case 0x201C: case 0x201D: return U'"';
        case 0x2018: case 0x2019: case 0x00B4: case 0x0060: return U'\'';
        // Characters mapped to a space are merged with neighbouring whitespace by the collapse
        // pass in preprocess.
        case U'_': case U'[': case U']': case U'|': case U'/': case U'#': case 0x2192: case 0x2190: return U' ';
        default: return c;
    }
}

bool isDeleted(char32_t c) { return c == 0x2665 || c == 0x2606 || c == 0x2661 || c == 0x00A9 || c == U'\\'; }

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // Searching resumes after each replacement, so text produced by `to` is never rescanned; e.g.
    // replacing " ." in "a  ." gives "a ." in one pass.
    for (size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        out.append(text.substr(start, found - start)).append(to);
        start = found + from.size();
    }
    return out.append(text.substr(start));
}

bool isClosing(char32_t c) {
    static constexpr char32_t closing[] = {U'.', U'!', U'?', U';', U':', U',', U'\'', U'"', 0x201C, 0x201D, 0x2018,
                                           0x2019, U')', U']', U'}', 0x2026, 0x3002, 0x300D, 0x300F, 0x3011, 0x3009,
                                           0x300B, 0x203A, 0x00BB};
    for (char32_t candidate : closing)
        if (candidate == c) return true;
    return false;
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    std::u32string scalars;
    for (char32_t c : compatibilityDecomposed(text)) {
        if (isPictograph(c) || isDeleted(c)) continue;
        scalars.push_back(rewritten(c));
    }
    std::string result = TtsText::utf8(scalars);
    result = replacingAll(result, "@", " at ");
    result = replacingAll(result, "e.g.,", "for example, ");
    result = replacingAll(result, "i.e.,", "that is, ");
    // Pulls each mark onto the word before it: "Hi , there" becomes "Hi, there".
    for (const char* mark : {",", ".", "!", "?", ";", ":", "'"}) result = replacingAll(result, std::string(" ") + mark, mark);
    // Each pass at least halves the runs, so both loops end.
    while (result.find("\"\"") != std::string::npos) result = replacingAll(result, "\"\"", "\"");
    while (result.find("''") != std::string::npos) result = replacingAll(result, "''", "'");
    static const TtsRegex whitespace("\\s+");
    // Every whitespace run becomes one space.
    result = whitespace.apply(result, [](const std::vector<std::string>&) { return std::optional<std::string>(" "); });
    result = TtsText::trimmedWhiteSpace(result);
    if (!result.empty()) {
        const std::u32string tail = TtsText::scalars(result);
        // Text that ends in anything other than a closing mark gets a full stop, e.g. "Hello"
        // becomes "Hello.".
        if (!isClosing(tail.back())) result += ".";
    }
    const std::string code(lang);
    // With lang "en" the result is "<en>Hello.</en>"; the tags count toward the scalar length that
    // fits and encode check.
    return "<" + code + ">" + result + "</" + code + ">";
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths,
                                                                               int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> masks;
    // A negative maxLen yields empty rows; each length is clamped to the width, so length 3 with
    // width 5 gives 1 1 1 0 0.
    const int64_t width = std::max<int64_t>(maxLen, 0);
    for (int64_t length : lengths) {
        std::vector<float> row(size_t(width), 0.0f);
        for (int64_t i = 0; i < std::min(length, width); ++i) row[size_t(i)] = 1.0f;
        // Each row is wrapped in a middle axis of size one, giving a [texts][1][width] shape.
        masks.push_back({std::move(row)});
    }
    return masks;
}

bool Supertonic3UnicodeProcessor::fits(std::string_view text, std::string_view lang) {
    // Runs the full preprocessing, tags included, so the limit matches what encode will see.
    return int64_t(TtsText::scalars(preprocess(text, lang)).size()) <= Supertonic3Constants::textTFixed;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
    // Texts and languages are paired by index.
    if (texts.size() != languages.size()) throw std::invalid_argument("one language per text");
    constexpr int64_t width = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<int64_t> lengths;
    for (size_t t = 0; t < texts.size(); ++t) {
        if (!Supertonic3Constants::isAvailable(languages[t])) throw Supertonic3Error::unsupportedLanguage(languages[t]);
        const std::u32string scalars = TtsText::scalars(preprocess(texts[t], languages[t]));
        // Text longer than the fixed width after preprocessing is rejected, not truncated.
        if (int64_t(scalars.size()) > width) throw Supertonic3Error::textTooLong(int64_t(scalars.size()), width);
        // Padding positions hold id 0, and the mask tells them apart from real ids.
        std::vector<int64_t> row(size_t(width), 0);
        for (size_t i = 0; i < scalars.size(); ++i) {
            const char32_t v = scalars[i];
            // A scalar beyond the table's size is treated the same as one the table marks as
            // unmapped.
            const int64_t id = v < indexer_.size() ? indexer_[v] : -1;
            // The table marks characters it has no id for with -1; the model takes 32-bit ids.
            if (id < 0 || id > std::numeric_limits<int32_t>::max()) throw Supertonic3Error::unsupportedCharacter(v);
            row[i] = id;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(int64_t(scalars.size()));
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

}  // namespace vocalith
