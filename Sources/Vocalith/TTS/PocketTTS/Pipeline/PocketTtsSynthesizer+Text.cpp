/*
 * Turns raw text into chunks the model can speak within its token budget and cache. clean unifies
 * quotes, French spacing and whitespace. normalizeText adds the sentence-level tidying and padding
 * the model sees. splitSentences breaks text at ! and ? and at dots that are not abbreviations,
 * initials or decimals. Sentences that are too long are cut at clause boundaries and then at
 * words. chunkTextWithMetadata merges neighbouring pieces back up to a preferred size. Each
 * candidate is tested after normalisation, against the token limit and, when a voice position is
 * known, against the cache room that estimateRequiredCacheFrames predicts.
 */
#include <algorithm>
#include <cmath>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

constexpr double framesPerSecond = 12.5;  // 24000 samples per second over 1920 per frame

bool isClauseBoundary(std::string_view character) { return character == "," || character == ";" || character == ":"; }

// One pass into a new string: replacing in place moves the rest of the text at every match.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // Matches do not overlap because the search resumes after each one, so replacing "aa" with "b"
    // in "aaa" gives "ba".
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string clean(std::string_view input, const PocketTtsLanguage& language) {
    // Trimming comes first and collapsing last, so spaces produced by the French replacements also
    // merge with their neighbours.
    std::string text = TtsText::trimmedWhiteSpace(input);
    text = replaceAll(text, "\u2018", "'");
    text = replaceAll(text, "\u2019", "'");
    text = replaceAll(text, "\u201C", "\"");
    text = replaceAll(text, "\u201D", "\"");
    // French only: guillemets become straight double quotes, and the two non-breaking spaces
    // become plain spaces.
    if (language == PocketTtsLanguage::french24L) {
        text = replaceAll(text, "\u00AB", "\"");
        text = replaceAll(text, "\u00BB", "\"");
        text = replaceAll(text, "\u00A0", " ");
        text = replaceAll(text, "\u202F", " ");
    }
    // Each run of white space becomes one plain space, so "a \t\n b" becomes "a b".
    std::u32string collapsed;
    bool inSpace = false;
    for (const char32_t c : TtsText::scalars(text)) {
        if (TtsText::isWhiteSpace(c)) {
            if (!inSpace) collapsed += U' ';
            inSpace = true;
        } else {
            collapsed += c;
            inSpace = false;
        }
    }
    return TtsText::utf8(collapsed);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

int tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    // Empty text counts as zero tokens without calling the tokenizer.
    return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

// Whether the normalised text stays within the token budget and, with a voice in the cache, leaves room
// for the frames it is expected to produce.
bool fitsCache(int tokens, const std::string& normalized, std::optional<int64_t> position) {
    // Without a voice in the cache, only the token budget limits a piece.
    if (!position) return true;
    if (*position < 0 || *position > PocketTtsConstants::kvCacheMaxLen) return false;
    // For position 100, 20 tokens and "Hello world.", the estimate is ceil((2*0.5+2)*12.5) = 38,
    // so 158 must not exceed kvCacheMaxLen.
    return *position + tokens + PocketTtsSynthesizer::estimateRequiredCacheFrames(normalized) <= PocketTtsConstants::kvCacheMaxLen;
}

// A sentence as it grows, keeping what the dot rules ask of it: its last word (cut at the space
// character, after the blanks at its front are trimmed). Looking back over the whole sentence at each
// dot would make a long run of dots that end nothing ("1.2.3...", "A. B. C. ...") cost the square of
// its length.
struct SentenceSoFar {
    std::string text;
    size_t leadingBlanks = 0;  // bytes of blank characters before the first other one
    bool onlyBlanks = true;
    size_t pieceStart = 0;     // where the piece after the last space begins
    size_t wordBegin = 0, wordEnd = 0;  // the last piece that is not empty

    // Each call scans only the bytes just added, so tracking the last word costs time proportional
    // to the new character alone.
    void append(std::string_view character) {
        const size_t at = text.size();
        text += character;
        // leadingBlanks moves to the end of each blank character for as long as nothing else has
        // appeared.
        if (onlyBlanks && TtsText::isBlank(TtsText::firstScalar(character))) leadingBlanks = text.size();
        else onlyBlanks = false;
        for (size_t p = at; p < text.size(); ++p) {
            if (text[p] == ' ') {
                pieceStart = p + 1;
            } else {
                // Only the byte ' ' separates pieces; a byte right after one starts a new word,
                // and wordEnd follows the last non-space byte.
                if (p == pieceStart) wordBegin = p;
                wordEnd = p + 1;
            }
        }
    }

    std::string_view lastWord() const {
        // A word lying wholly in the leading blanks counts as none. Otherwise its start is clipped
        // past them, so for "\tMr" the word is "Mr".
        if (wordEnd <= leadingBlanks) return {};
        const size_t begin = std::max(wordBegin, leadingBlanks);
        return std::string_view(text).substr(begin, wordEnd - begin);
    }
};

// A letter with hundreds of combining marks is no initial anyone writes; the bound keeps each dot's work small.
constexpr size_t maxInitialBytes = 256;

// Normalises each candidate as a sentence start, so the added period, capital letter and
// short-text padding all count toward the limit.
struct FitTest {
    const SentencePieceTokenizer& tokenizer;
    int maxTokens;
    std::optional<int64_t> position;
    const PocketTtsLanguage& language;

    bool operator()(std::string_view text) const {
        const std::string normalized = PocketTtsSynthesizer::normalizeText(text, false, language).text;
        const int tokens = tokenCount(tokenizer, normalized);
        return tokens <= maxTokens && fitsCache(tokens, normalized, position);
    }
};

}  // namespace

// Entries are lower-case and without the dot, matching how splitSentences looks up the word before
// a dot.
const std::unordered_set<std::string>& PocketTtsSynthesizer::abbreviations() {
    static const std::unordered_set<std::string> set{
        "dr", "mr", "mrs", "ms", "prof", "sr", "jr", "st", "vs", "etc", "inc", "ltd", "co", "corp", "dept", "univ", "govt", "approx",
        "avg", "est", "gen", "gov", "hon", "sgt", "cpl", "pvt", "capt", "lt", "col", "maj", "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

const std::unordered_set<std::string>& PocketTtsSynthesizer::frenchAbbreviations() {
    static const std::unordered_set<std::string> set{
        "m", "mm", "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr", "drs", "pr", "prs", "me", "mes", "st", "ste", "sts", "stes", "etc",
        "cf", "ibid", "op", "cit", "ndlr", "nb", "p", "pp", "vol", "chap", "tome", "fig", "av", "bd", "bld", "rte", "no", "nos"};
    return set;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view input, bool isMidSentence,
                                                                         const PocketTtsLanguage& language) {
    std::string text = clean(input, language);
    if (!isMidSentence) {
        while (!text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':')) text.pop_back();
        text = TtsText::trimmedBlanks(text);
        const auto characters = TtsText::characters(text);
        // Only a leading alphabetic character is upper-cased; text that starts with a digit or a
        // quote keeps its first character as is.
        if (!characters.empty() && TtsText::isAlphabetic(TtsText::firstScalar(characters.front()))) {
            const size_t first = characters.front().size();
            text = TtsText::uppercased(characters.front()) + text.substr(first);
        }
        // A period is added unless the text already ends in . ! or ?, so text ending in a closing
        // quote gets one after the quote.
        if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += ".";
    }
    const size_t words = TtsText::split(text, ' ').size();
    // Words are counted after the period is added; mid-sentence text is never padded, and text
    // with fewer words than the threshold gets eight leading spaces.
    if (!isMidSentence && words < static_cast<size_t>(PocketTtsConstants::shortTextWordThreshold)) {
        return {std::string(8, ' ') + text, PocketTtsConstants::shortTextPadFrames};
    }
    return {text, PocketTtsConstants::longTextExtraFrames};
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, const PocketTtsLanguage& language) {
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const auto characters = TtsText::characters(text);
    std::vector<std::string> sentences;
    SentenceSoFar current;
    // Pieces made only of blanks are dropped, and the sentence so far is reset for the next one.
    const auto finish = [&] {
        std::string sentence = TtsText::trimmedBlanks(current.text);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        current = {};
    };
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        if (character == "!" || character == "?") {
            current.append(character);
            finish();
        } else if (character == ".") {
            // The last word is taken before the dot is added, so it is the word the dot closes.
            const std::string_view last = current.lastWord();
            current.append(character);
            // No abbreviation is longer than 6 letters, each at most 4 bytes before lower-casing.
            const bool abbreviation = last.size() <= 32 && known.contains(TtsText::lowercased(last));
            // A single upper-case character before a dot is an initial, so "J. R. Smith" stays one
            // sentence.
            const bool initial = last.size() <= maxInitialBytes && TtsText::characters(last).size() == 1 &&
                                 TtsText::isUppercase(TtsText::firstScalar(last));
            // A digit right after the dot marks a decimal, so "3.14" is not split.
            const bool decimal = i + 1 < characters.size() && TtsText::isNumeric(TtsText::firstScalar(characters[i + 1]));
            // "Dr. Smith left. He" ends a sentence only after "left.", because "Dr" is a known
            // abbreviation.
            if (!abbreviation && !initial && !decimal) finish();
        } else {
            current.append(character);
        }
    }
    // Text after the last terminator becomes a final sentence of its own.
    finish();
    return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    const auto characters = TtsText::characters(text);
    std::vector<std::string> pieces;
    std::string current;
    const auto finish = [&] {
        std::string piece = TtsText::trimmedBlanks(current);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        current.clear();
    };
    for (size_t i = 0; i < characters.size(); ++i) {
        current += characters[i];
        if (!isClauseBoundary(characters[i])) continue;
        // A comma between two digits, as in "1,000", is a thousands separator and splits nothing;
        // a mark that does split stays with the piece before it.
        const bool thousands = characters[i] == "," && i > 0 && i + 1 < characters.size() &&
                               TtsText::isNumeric(TtsText::firstScalar(characters[i - 1])) &&
                               TtsText::isNumeric(TtsText::firstScalar(characters[i + 1]));
        if (!thousands) finish();
    }
    finish();
    return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens, std::optional<int64_t> voiceCachePosition,
                                                                     const PocketTtsLanguage& language) {
    const auto words = TtsText::split(text, ' ');
    // One word, or none, is returned whole even when it is over the budget.
    if (words.size() < 2) return {std::string(text)};
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> current;
    for (const auto& word : words) {
        // Words are added greedily while the joined text fits. A word that does not fit even alone
        // becomes a piece by itself once the next word arrives.
        auto candidate = current;
        candidate.push_back(word);
        if (fits(joined(candidate))) {
            current = std::move(candidate);
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            current = {word};
        } else {
            current.push_back(word);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));

    // A lone last word borrows the previous piece's last word when both still fit.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() > 1) {
        auto shortened = pieces[pieces.size() - 2];
        std::vector<std::string> lengthened{shortened.back(), pieces.back().front()};
        shortened.pop_back();
        if (fits(joined(shortened)) && fits(joined(lengthened))) {
            pieces[pieces.size() - 2] = std::move(shortened);
            pieces.back() = std::move(lengthened);
        }
    }
    std::vector<std::string> result;
    for (const auto& piece : pieces) result.push_back(joined(piece));
    return result;
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens, std::optional<int64_t> voiceCachePosition,
                                                                      const PocketTtsLanguage& language) {
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
    std::vector<std::string> pieces;
    std::string current;
    // Clauses gather greedily, joined by a space; a clause too long on its own goes to word
    // splitting, and gathering starts again empty.
    for (const auto& clause : splitAtClauseBoundaries(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fits(candidate)) {
            current = candidate;
            continue;
        }
        if (!current.empty()) pieces.push_back(std::move(current));
        current.clear();
        if (fits(clause)) {
            current = clause;
        } else {
            for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens, voiceCachePosition, language)) {
                pieces.push_back(std::move(piece));
            }
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // An empty sentence still yields one piece: the sentence itself.
    if (pieces.empty()) pieces.emplace_back(sentence);
    return pieces;
}

std::vector<PocketTtsSynthesizer::TextChunk> PocketTtsSynthesizer::chunkTextWithMetadata(
    std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens, std::optional<int> preferredMaxTokens,
    std::optional<int64_t> voiceCachePosition, const PocketTtsLanguage& language) {
    // With a maximum of 200, a preferred size of 50 gives 50, and a preferred size of 300 gives
    // 200.
    const int preferred = preferredMaxTokens && *preferredMaxTokens < maxTokens ? *preferredMaxTokens : maxTokens;
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
    const std::string cleaned = clean(text, language);
    // Short text becomes one sentence-start chunk: the raw token count is checked against the
    // preferred size, and the normalised text against the hard limits.
    if (tokenCount(tokenizer, cleaned) <= preferred && fits(cleaned)) return {{cleaned, false}};

    std::vector<TextChunk> pieces;
    for (const auto& sentence : splitSentences(cleaned, language)) {
        if (fits(sentence)) {
            pieces.push_back({sentence, false});
            continue;
        }
        const auto parts = splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language);
        // The first part of a split sentence counts as a sentence start and the later parts as
        // mid-sentence, so normalizeText ends only the first with its tidying.
        for (size_t i = 0; i < parts.size(); ++i) pieces.push_back({parts[i], i > 0});
    }
    if (pieces.empty()) return {{cleaned, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) {
        const TextChunk& next = pieces[i];
        const std::string candidate = current.text + " " + next.text;
        // Only pieces with the same mid-sentence flag merge, so a new sentence never joins the
        // tail of a split one; the raw count must fit the preferred size and the normalised text
        // the hard limits.
        bool merge = next.isMidSentence == current.isMidSentence && tokenCount(tokenizer, candidate) <= preferred;
        if (merge) {
            const std::string normalized = normalizeText(candidate, current.isMidSentence, language).text;
            const int tokens = tokenCount(tokenizer, normalized);
            merge = tokens <= maxTokens && fitsCache(tokens, normalized, voiceCachePosition);
        }
        if (merge) {
            current.text = candidate;
        } else {
            chunks.push_back(std::move(current));
            current = next;
        }
    }
    chunks.push_back(std::move(current));
    return chunks;
}

// With position p, the result is min(requested, kvCacheMaxLen - 1 - p). p must not exceed
// kvCacheMaxLen - 2, which keeps the result at least 1. If kvCacheMaxLen were 1000, p were 990 and
// requested were 50, the result would be 9.
int PocketTtsSynthesizer::effectiveMaxTokensPerChunk(int requested, int64_t voiceCachePosition) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    const int capacity = PocketTtsConstants::kvCacheMaxLen;
    if (voiceCachePosition > capacity - 2) {
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(voiceCachePosition) + " of " +
                                               std::to_string(capacity) + " cache positions, leaving too little room for generation");
    }
    return std::min(requested, capacity - 1 - static_cast<int>(voiceCachePosition));
}

// A cache snapshot gives the largest layer offset, or cacheSeqLen when there are no layers.
// Otherwise the position is promptLength + 1, and 0 when there is no prompt.
int64_t PocketTtsSynthesizer::voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& layers = voice.cacheSnapshot->layers;
        if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        int64_t position = layers.front().offset;
        for (const auto& layer : layers) position = std::max(position, layer.offset);
        return position;
    }
    return voice.promptLength > 0 ? static_cast<int64_t>(voice.promptLength) + 1 : 0;
}

// Words are runs of non-white-space scalars; frames come to ceil((words*0.5+2)*12.5), so 4 words
// give 50, with a floor of 1 and a cap near 1e9.
int PocketTtsSynthesizer::estimateRequiredCacheFrames(std::string_view text) {
    size_t words = 0;
    bool inWord = false;
    for (const char32_t c : TtsText::scalars(text)) {
        const bool space = TtsText::isWhiteSpace(c);
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    const double frames = std::ceil((static_cast<double>(words) * 0.5 + 2.0) * framesPerSecond);
    return std::max(1, static_cast<int>(std::min(frames, 1e9)));
}

// Words here are pieces split at ' ', so "one two three" gives (3+2)*12.5 = 62.5, which truncates
// to 62.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const double words = static_cast<double>(TtsText::split(text, ' ').size());
    return static_cast<int>(std::min((words + 2.0) * framesPerSecond, 1e9));
}

}  // namespace vocalith
