/*
 * Maps kana to phonemes one character at a time with its neighbours in view. singleMapping looks
 * up single kana and kana-plus-small-kana pairs in the kana table, repeats the previous kana for
 * iteration marks (voicing it through addDakuten where the mark asks for it), and picks the sound
 * of ん from the phoneme that follows. katakanaToHiragana folds katakana onto hiragana so that one
 * table serves both scripts. removingSpacesAroundGlottalStop tidies the spaces that word joining
 * leaves beside the glottal stop.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet+Tables.hpp"

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

using japanese_kana::isIn;

namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last scalar and cuts
// there, so a three-byte last scalar loses all three bytes; an empty text stays empty.
std::string lastScalarRemoved(std::string_view text) {
    if (text.empty()) return {};
    size_t end = text.size() - 1;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace

// Position i of the plain list pairs with position i of the voiced list, so both must hold the
// same kana in the same order; a kana with no voiced partner, such as あ, gives nullopt.
std::optional<std::string> JapaneseCutlet::addDakuten(std::string_view character) {
    static const std::vector<std::string_view> plain = TtsText::characters("かきくけこさしすせそたちつてとはひふへほ");
    static const std::vector<std::string_view> voiced = TtsText::characters("がぎぐげござじずぜぞだぢづでどばびぶべぼ");
    for (size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] == character) return std::string(voiced[i]);
    }
    return std::nullopt;
}

std::string JapaneseCutlet::singleMapping(std::optional<std::string_view> previous, std::string_view current,
                                          std::optional<std::string_view> next) {
    // entryText turns a missing table entry into an empty string, so an unknown kana adds nothing
    // to the output.
    const auto entry = [](std::string_view key) -> const std::string* { return japanese_kana::kanaEntry(key); };
    const auto entryText = [&](std::string_view key) {
        const std::string* found = entry(key);
        return found ? *found : std::string();
    };
    // ゝ and ヽ repeat the previous kana's phonemes, and ゞ and ヾ repeat its voiced form. The other
    // marks (々, 〃) read as nothing, and so does any mark with no kana before it.
    if (isIn(current, japanese_kana::odoriji)) {
        if (previous && isIn(current, {"ゝ", "ヽ"})) return entryText(*previous);
        if (previous && isIn(current, {"ゞ", "ヾ"})) {
            auto voiced = addDakuten(*previous);
            return voiced ? entryText(*voiced) : std::string();
        }
        return {};
    }
    // When the previous kana and this one form a listed pair (き then ゃ), the whole pair is read
    // here, at its second kana. The next test keeps the first kana silent so the pair is not
    // spoken twice.
    if (previous && entry(std::string(*previous) + std::string(current))) {
        return entryText(std::string(*previous) + std::string(current));
    }
    if (next && entry(std::string(current) + std::string(*next))) return {};
    // A small kana whose pair is not listed: the current kana's phonemes lose their last scalar
    // and the small kana's phonemes follow them. A っ before a small kana is silent.
    if (next && isIn(*next, japanese_kana::sutegana)) {
        if (current == "っ") return {};
        return lastScalarRemoved(entryText(current)) + entryText(*next);
    }
    // A small kana that reaches this point either was read with the kana before it or stands
    // alone, and it reads as nothing.
    if (isIn(current, japanese_kana::sutegana)) return {};
    if (current == "ー") return "\u02D0";
    if (current == "っ") return "\u0294";
    // ん takes its sound from the start of the next kana's phonemes: m before m/p/b, ŋ before k/ɡ,
    // ɲ before ɲ/ʨ/ʥ, and n before n/t/d/ɾ/z. For example, if ば's phonemes start with b, then ん
    // before ば gives m. With no next kana, or any other onset, it is ɴ.
    if (current == "ん") {
        const std::string* following = next ? entry(*next) : nullptr;
        if (following && !following->empty()) {
            const std::string_view f(*following);
            for (std::string_view start : {"m", "p", "b"}) {
                if (f.starts_with(start)) return "m";
            }
            for (std::string_view start : {"k", "\u0261"}) {
                if (f.starts_with(start)) return "\u014B";
            }
            for (std::string_view start : {"\u0272", "\u02A8", "\u02A5"}) {
                if (f.starts_with(start)) return "\u0272";
            }
            for (std::string_view start : {"n", "t", "d", "\u027E", "z"}) {
                if (f.starts_with(start)) return "n";
            }
        }
        return "\u0274";
    }
    return entryText(current);
}

// Katakana ァ..ヶ (U+30A1–U+30F6) sit exactly 0x60 above their hiragana. ヷ–ヺ, ー and the katakana
// iteration marks lie outside that range and are left as they are.
std::string JapaneseCutlet::katakanaToHiragana(std::string_view text) {
    std::u32string scalars = TtsText::scalars(text);
    for (char32_t& c : scalars) {
        if (c >= 0x30A1 && c <= 0x30F6) c -= 0x60;
    }
    return TtsText::utf8(scalars);
}

// A space before ʔ is dropped unless it begins the text or follows listed punctuation. A space
// after ʔ is dropped unless an opening quote follows. Trace for "a ʔ b": both spaces go, giving
// "aʔb".
std::string JapaneseCutlet::removingSpacesAroundGlottalStop(std::string_view text) {
    const auto characters = TtsText::characters(text);
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string_view c = characters[i];
        if (c != " ") {
            result += c;
            continue;
        }
        const std::optional<std::string_view> previous = i > 0 ? std::optional(characters[i - 1]) : std::nullopt;
        const std::optional<std::string_view> next =
            i + 1 < characters.size() ? std::optional(characters[i + 1]) : std::nullopt;
        if (next == "\u0294") {
            if (!previous || isIn(*previous, japanese_kana::punctuationBeforeGlottalStop)) result += c;
        } else if (previous == "\u0294") {
            if (next && isIn(*next, {"\"", "\u00AB", "\u201C"})) result += c;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace vocalith
