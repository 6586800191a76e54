/*
 * Turns Mandarin text into a bopomofo phoneme string. First the number normaliser and
 * normalizeText clean the text. Then segment walks its characters once, and at each position it
 * picks one of five things: listed punctuation, an ASCII literal, a custom lexicon hit, a
 * dictionary phrase from the trie, or, failing those, a character added to a Han run. That run is
 * cut into words by the HMM when there is one and looked up phrase first, then character by
 * character. Characters with several readings become targets that phonemize may replace with the
 * model's pick, before it gathers adjacent syllables, applies erhua and tone sandhi to each
 * gathered run and encodes them.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include <algorithm>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// A function-local static, so the logger is built on first use and shared by every instance.
const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Concatenates the characters back into one string, e.g. {"中","文"} gives "中文"; used to hand a run
// to the HMM and to build the dictionary key for a trie match.
std::string mandarinG2PJoined(std::span<const std::string_view> characters) {
    std::string out;
    for (std::string_view c : characters) out += c;
    return out;
}

}  // namespace

// Both constructors must index the phrases, since segment relies on phrases_ for its longest-match
// step.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {
    indexPhrases();
}

// This instance has neither HMM nor model, so every Han run is cut into single characters and each
// polyphone keeps its first dictionary reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::move(dict)) {
    indexPhrases();
}

void MandarinG2P::indexPhrases() {
    // Every phrase is within the window (the longest phrase, and at least 2), so the longest match
    // found along the tree is the one the window would find.
    for (const auto& [phrase, readings] : dict_.phrases) {
        // Phrases are split into the same character views that segment passes to the trie;
        // one-character phrases are left out because segment only looks up phrases of two
        // characters or more.
        const auto characters = TtsText::characters(phrase);
        if (characters.size() >= 2) phrases_.insert(characters);
    }
}

// Returns true at the first scalar in any listed range or equal to U+3007, and false when none is;
// all-ASCII text gives false.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (char32_t c : TtsText::scalars(text))
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
            return true;
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    static const std::unordered_map<char32_t, std::string_view> replacements = {
        {U'，', ","}, {U'、', ","}, {U'。', "."}, {U'！', "!"}, {U'？', "?"}, {U'；', ";"},  {U'：', ":"},
        {U'（', "("}, {U'）', ")"}, {U'／', "/"}, {U'「', "“"}, {U'『', "“"}, {U'」', "”"}, {U'』', "”"},
    };
    // Decoding and encoding again turns invalid bytes into U+FFFD, so that the output is valid UTF-8.
    const std::string valid = TtsText::utf8(TtsText::scalars(text));
    // A character not in the replacement table is copied unchanged.
    std::string out;
    // Collapses each run of white space into one space; nothing is written while out is empty, so
    // leading white space is dropped, and trimmedWhiteSpace removes a trailing space. E.g. "  你好
    // \t 世界 " becomes "你好 世界".
    bool inWhiteSpace = false;
    for (std::string_view character : TtsText::characters(valid)) {
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isWhiteSpace(first)) {
            if (!inWhiteSpace && !out.empty()) out += ' ';
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        // The table is consulted only when the character is its first scalar alone, so a
        // full-width comma carrying a combining mark is copied whole rather than losing the mark.
        const auto found = character.size() == TtsText::utf8(first).size() ? replacements.find(first) : replacements.end();
        out += found == replacements.end() ? character : found->second;
    }
    return TtsText::trimmedWhiteSpace(out);
}

// Groups consecutive syllable tokens into one Syllables segment and consecutive bopomofo tokens
// into one Literal, in order: tokens [syllable, syllable, bopomofo, syllable] give Syllables of
// two, a Literal, then Syllables of one. Each switch of kind flushes the other buffer, so only one
// is non-empty at a flush.
void MandarinG2P::emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, std::vector<Segment>& segments) {
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;
    std::string symbols;
    const auto flush = [&] {
        if (!syllables.empty()) segments.emplace_back(Syllables{std::move(syllables)});
        if (!symbols.empty()) segments.emplace_back(Literal{std::move(symbols)});
        syllables.clear();
        symbols.clear();
    };
    for (const auto& token : tokens) {
        if (const auto* syllable = std::get_if<MandarinPinyinNormalizer::Syllable>(&token)) {
            if (!symbols.empty()) flush();
            syllables.push_back(*syllable);
        } else {
            if (!syllables.empty()) flush();
            symbols += std::get<MandarinCustomLexicon::Bopomofo>(token).symbols;
        }
    }
    flush();
}

// Returns the segments in text order with the polyphone targets; each target names the index of
// its Pinyin segment and the character's position in chars, and phonemize relies on both.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string_view>& chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string_view> run;
    size_t runStart = 0;

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.emplace_back(Literal{std::move(literal)});
        literal.clear();
    };
    // Writes the pending literal first because it was gathered before the run began; otherwise the
    // run's segments would come before the text that precedes them.
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        flushLiteral();
        std::vector<std::string> words;
        // The HMM's words concatenate to the run, so summing their character counts in offset
        // keeps target positions aligned with chars; without an HMM each character is its own
        // word.
        if (jiebaHmm_) words = jiebaHmm_->segment(mandarinG2PJoined(run));
        else words.assign(run.begin(), run.end());
        size_t offset = 0;
        for (const std::string& word : words) {
            const auto characters = TtsText::characters(word);
            // Only a word of two characters or more is tried as a phrase; a shorter word, or one
            // not in the phrases, is read character by character.
            const auto phrase = characters.size() >= 2 ? dict_.phrases.find(word) : dict_.phrases.end();
            if (phrase != dict_.phrases.end()) {
                segments.emplace_back(Pinyin{phrase->second, word});
            } else {
                for (size_t j = 0; j < characters.size(); ++j) {
                    const auto single = dict_.singles.find(static_cast<uint32_t>(TtsText::firstScalar(characters[j])));
                    // A character with no reading, or an empty reading list, passes through as a
                    // Literal.
                    if (single == dict_.singles.end() || single->second.empty()) {
                        segments.emplace_back(Literal{std::string(characters[j])});
                        continue;
                    }
                    // More than one reading makes it a target; segments.size() before the emplace
                    // is the index the Pinyin will take, and that Pinyin holds the first reading
                    // as the default.
                    if (single->second.size() > 1)
                        result.targets.push_back({segments.size(), static_cast<int>(runStart + offset + j)});
                    segments.emplace_back(Pinyin{{single->second.front()}, std::string(characters[j])});
                }
            }
            offset += characters.size();
        }
        run.clear();
    };

    // Each position is tried in this order: listed punctuation, ASCII, the custom lexicon, a
    // dictionary phrase, and only then the Han run. So a user's entry wins over the dictionary,
    // and any other non-ASCII character joins the run.
    for (size_t position = 0; position < chars.size();) {
        const std::string_view character = chars[position];
        const char32_t first = TtsText::firstScalar(character);
        if (MandarinBopomofoMap::allowedPunctuation().contains(first)) {
            flushHanziRun();
            flushLiteral();
            segments.emplace_back(Punctuation{std::string(character)});
            ++position;
            continue;
        }
        // ASCII characters accumulate into one literal; the run is flushed first so its segments
        // stay ahead of them.
        if (first < 0x80) {
            flushHanziRun();
            literal += character;
            ++position;
            continue;
        }
        // A lexicon hit skips its whole length in characters, so those characters never reach the
        // dictionary or the HMM.
        if (const auto hit = customLexicon.longestMatch(chars, position)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(hit->tokens, segments);
            position += hit->length;
            continue;
        }
        // The trie is searched only when two or more characters remain, since every indexed phrase
        // has at least two; the match is then confirmed in the dictionary's map, which also
        // supplies the readings.
        const size_t length = chars.size() - position >= 2 ? phrases_.longestMatch(chars, position) : 0;
        const std::string candidate = length > 0 ? mandarinG2PJoined(std::span(chars).subspan(position, length)) : std::string();
        if (const auto phrase = length > 0 ? dict_.phrases.find(candidate) : dict_.phrases.end(); phrase != dict_.phrases.end()) {
            flushHanziRun();
            flushLiteral();
            segments.emplace_back(Pinyin{phrase->second, candidate});
            position += length;
            continue;
        }
        // runStart records where the run begins in chars, for the target positions.
        if (run.empty()) runStart = position;
        run.push_back(character);
        ++position;
    }
    // Emits whatever remains at the end; flushHanziRun writes any pending literal before the run.
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // The length is checked on the raw text and again after numbers are read out, since reading
    // them out can lengthen it; text that normalises to nothing, such as only white space, is
    // rejected in between.
    const std::string limit = std::to_string(maxTextBytes);
    if (text.size() > maxTextBytes)
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P cannot read a text of " + std::to_string(text.size()) +
                                                    " bytes (at most " + limit + ")");
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    if (normalized.size() > maxTextBytes)
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P cannot read a text that grows past " + limit +
                                                    " bytes once its numbers are read out");
    const std::vector<std::string_view> chars = TtsText::characters(normalized);
    SegmentResult segmented = segment(chars);

    // The model runs only when it is loaded and some character has several readings. Labels are
    // written only after disambiguate returns, so if it throws, every target keeps the
    // dictionary's first reading; a target with no label keeps it too.
    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<int> positions;
        positions.reserve(segmented.targets.size());
        for (const auto& target : segmented.targets) positions.push_back(target.charPos);
        try {
            const auto labels = g2pw_->disambiguate(chars, positions);
            for (const auto& target : segmented.targets)
                if (const auto label = labels.find(target.charPos); label != labels.end())
                    segmented.segments[target.segmentIdx] = BopomofoOverride{MandarinPolyphoneCatalog::toneDigitForm(label->second)};
        } catch (const std::exception& error) {
            logger().warning("g2pW disambiguation failed (" + std::string(error.what()) + ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    // pending gathers the syllables of adjacent Pinyin and Syllables segments, so erhua merging
    // and tone sandhi see the whole run across word boundaries; pendingChars holds the characters
    // behind them for the erhua test.
    std::vector<MandarinPinyinNormalizer::Syllable> pending;
    std::vector<std::string_view> pendingChars;
    const auto flushPending = [&] {
        if (!pending.empty()) {
            // Erhua is merged before sandhi, so sandhi sees the merged syllables; a syllable the
            // bopomofo map cannot encode is logged and dropped rather than failing the text.
            MandarinErhua::merge(pending);
            MandarinToneSandhi::apply(pending);
            for (const auto& syllable : pending) {
                if (const auto symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua))
                    output += *symbols;
                else
                    logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                     std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
        pendingChars.clear();
    };

    for (const Segment& segment : segmented.segments) {
        if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
            std::vector<MandarinPinyinNormalizer::Syllable> syllables;
            syllables.reserve(pinyin->readings.size());
            for (const std::string& reading : pinyin->readings) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
            const auto wordChars = TtsText::characters(pinyin->word);
            // The suffix test runs only when each character of the word has its own syllable and
            // the last one reads "er"; it then judges the word's characters against those gathered
            // before it in the run.
            if (!syllables.empty() && wordChars.size() == syllables.size() && syllables.back().base == "er" &&
                MandarinErhua::isSuffix(std::span<const std::string_view>(wordChars), std::span<const std::string_view>(pendingChars)))
                syllables.back().isErhuaSuffix = true;
            pending.insert(pending.end(), syllables.begin(), syllables.end());
            // The views point into the word, which lives in the segment list until assembly ends.
            pendingChars.insert(pendingChars.end(), wordChars.begin(), wordChars.end());
        } else if (const auto* lexicon = std::get_if<Syllables>(&segment)) {
            pending.insert(pending.end(), lexicon->syllables.begin(), lexicon->syllables.end());
            // Lexicon syllables carry no characters, so the character context is reset and a later
            // "er" is judged with no preceding characters.
            pendingChars.clear();
        } else {
            // Any other segment ends the run: pending syllables are written first and then its
            // text, so sandhi never spans punctuation, literals or a model override.
            flushPending();
            std::visit(
                [&](const auto& piece) {
                    // Of the segment kinds, only Punctuation, Literal and BopomofoOverride have a
                    // text member, and the other two are handled above.
                    if constexpr (requires { piece.text; }) output += piece.text;
                },
                segment);
        }
    }
    flushPending();
    // Also reached when every syllable was dropped as untranslatable and no literal or punctuation
    // remained.
    if (output.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    return output;
}

}  // namespace vocalith
