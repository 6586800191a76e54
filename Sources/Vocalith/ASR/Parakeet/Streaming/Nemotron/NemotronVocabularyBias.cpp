/*
 * Builds a decoder bias toward custom vocabulary. Each usable surface of a term becomes a
 * lowercase NFC string with word markers, and the ids of vocabulary pieces that match parts of it
 * receive the term's boost. make sets up the entries, a piece lookup and a character trie over the
 * entry forms. During decoding, observe appends each emitted piece to a bounded tail, and
 * candidates lists boosts for ids that could start a term or continue one whose prefix ends the
 * tail. The list is cached until the tail changes, so the object holds per-stream state.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

#include <cmath>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

constexpr char32_t wordBoundary = U'\u2581';
constexpr float weightCap = 6.0f;

// Covers kana, CJK extension A and unified ideographs, Hangul syllables, and compatibility
// ideographs. Terms in these scripts get no word marker and need fewer characters.
bool isCjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

float boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
    // NaN weights and weights above the cap fall back to the default boost. Zero or negative
    // weights are kept, and usableSurfaces then drops the term.
    if (term.weight && !std::isnan(*term.weight) && *term.weight <= weightCap) return *term.weight;
    return defaultBoost;
}

std::u32string toU32(const icu::UnicodeString& text) {
    std::u32string out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

}  // namespace

std::u32string NemotronVocabularyBias::normalized(const std::string& text) {
    const std::string lower = StringUtils::lowercased(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(lower);
    // If ICU cannot supply the normalizer, the lowercased text is used uncomposed.
    if (U_FAILURE(status) || !nfc) return toU32(source);
    const icu::UnicodeString composed = nfc->normalize(source, status);
    return toU32(U_FAILURE(status) ? source : composed);
}

std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
    const std::u32string text = normalized(surface);
    // Script is judged by the first character only: "東京 tower" gets no markers, while "tokyo 東京"
    // gets one before each word.
    const bool marks = text.empty() || !isCjk(text.front());
    std::u32string form;
    bool wordStart = true;
    for (const char32_t c : text) {
        if (isWhiteSpace(c)) {
            wordStart = true;
            continue;
        }
        if (marks && wordStart) form.push_back(wordBoundary);
        wordStart = false;
        form.push_back(c);
    }
    return form;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    if (!(boostOf(term, defaultBoost) > 0)) return {};
    std::vector<std::string> surfaces{term.text};
    if (term.aliases) surfaces.insert(surfaces.end(), term.aliases->begin(), term.aliases->end());
    std::vector<std::string> usable;
    for (const auto& surface : surfaces) {
        const auto bounds = graphemeBoundaries(surface);
        std::size_t characters = 0;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const std::string character = surface.substr(bounds[i], bounds[i + 1] - bounds[i]);
            const auto scalars = StringUtils::scalars(character);
            if (scalars.empty() || !isWhiteSpace(static_cast<char32_t>(scalars.front()))) ++characters;
        }
        bool cjk = false;
        for (const int32_t scalar : StringUtils::scalars(surface)) cjk = cjk || (scalar >= 0 && isCjk(static_cast<char32_t>(scalar)));
        // Counts grapheme clusters other than whitespace, so "AI" is dropped but "東京" is kept.
        if (characters >= (cjk ? 2u : 3u)) usable.push_back(surface);
    }
    return usable;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(
    const std::vector<CustomVocabularyTerm>& terms, const std::unordered_map<int64_t, std::string>& pieces,
    float defaultBoost) {
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const auto& term : terms) {
        const float boost = boostOf(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            auto form = pieceForm(surface);
            if (form.empty()) continue;
            bias->tailCap_ = std::max(bias->tailCap_, form.size());
            bias->entries_.push_back({std::move(form), boost});
        }
    }
    if (bias->entries_.empty()) return nullptr;
    for (const auto& [id, piece] : pieces) {
        // Angle-bracketed pieces, such as language tags, never match.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        const std::u32string key = normalized(piece);
        bias->idsByPiece_[key].push_back(id);
        bias->pieceById_[id] = key;
    }
    for (std::size_t index = 0; index < bias->entries_.size(); ++index) {
        TrieNode* node = &bias->trieRoot_;
        for (const char32_t c : bias->entries_[index].pieceForm) {
            auto& child = node->children[c];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
            // Each node on the path records the entry, so a node reached by a prefix knows every
            // entry that extends it.
            node->entryIndices.push_back(index);
        }
    }
    // Boosts for ids that can begin a term with nothing yet matched; candidates starts from a copy
    // of these.
    for (const auto& entry : bias->entries_) bias->accumulate(entry, 0, bias->freshStartCandidates_);
    return bias;
}

void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, std::map<int64_t, float>& boosts) const {
    const std::u32string& form = entry.pieceForm;
    for (std::size_t end = offset; end < form.size(); ++end) {
        const std::u32string piece = form.substr(offset, end - offset + 1);
        if (piece == std::u32string(1, wordBoundary)) continue;
        const auto ids = idsByPiece_.find(piece);
        if (ids == idsByPiece_.end()) continue;
        // For a term that begins with a word marker, the first piece needs two letters, so a piece
        // such as "▁t" gets no boost.
        if (offset == 0 && form.front() == wordBoundary) {
            std::size_t letters = 0;
            for (const char32_t c : piece) letters += c != wordBoundary;
            if (letters < 2) continue;
        }
        for (const int64_t id : ids->second) {
            const auto found = boosts.find(id);
            // When several entries boost the same id, the largest boost is kept.
            if (found == boosts.end() || entry.boost > found->second) boosts[id] = entry.boost;
        }
    }
}

void NemotronVocabularyBias::observe(int64_t tokenId) {
    const auto piece = pieceById_.find(tokenId);
    if (piece == pieceById_.end()) return;
    tail_ += piece->second;
    // Only the last tailCap_ characters can start a match, since no entry is longer.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    std::map<int64_t, float> boosts = freshStartCandidates_;
    const std::size_t n = tail_.size();
    const std::size_t m = std::min(tailCap_, n);
    // Each suffix of the tail is walked down the trie. Entries under the node reached have that
    // suffix as a prefix, and accumulate boosts the pieces continuing from offset n - start. For
    // example, tail "▁to" against entry "▁tokyo" boosts pieces such as "k", "ky" and "kyo".
    for (std::size_t start = n - m; start < n; ++start) {
        const TrieNode* node = &trieRoot_;
        for (std::size_t i = start; i < n && node; ++i) {
            const auto child = node->children.find(tail_[i]);
            node = child == node->children.end() ? nullptr : child->second.get();
        }
        if (!node) continue;
        for (const std::size_t index : node->entryIndices) accumulate(entries_[index], n - start, boosts);
    }
    std::vector<Candidate> list;
    list.reserve(boosts.size());
    for (const auto& [id, boost] : boosts) list.push_back({id, boost});
    cached_ = std::move(list);
    return *cached_;
}

}  // namespace vocalith
