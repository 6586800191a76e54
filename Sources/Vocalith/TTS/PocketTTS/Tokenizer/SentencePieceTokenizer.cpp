#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

namespace vocalith {

namespace {

constexpr uint32_t noNode = UINT32_MAX;  // ByteTrie::none

std::string normalized(std::string_view text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string composed(std::string_view text) {
    return normalized(text, true);
}

// A run of scalars none of which is flagged here is already in composed form.
bool needsNormalizing(UChar32 c) {
    return u_getCombiningClass(c) != 0 || u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES;
}

bool hasScalarNeedingNormalizing(std::string_view text) {
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c >= 0 && needsNormalizing(c)) return true;
    }
    return false;
}

bool isMatchable(SentencePieceProto::PieceType type) {
    return type == SentencePieceProto::PieceType::normal ||
           type == SentencePieceProto::PieceType::userDefined;
}

// The one scalar a scalar composes to on its own, when that differs from it and needs no further
// composing: U+2126 OHM SIGN is U+03A9, U+212A KELVIN SIGN is K, a CJK compatibility ideograph its unified
// form. Text holding such a scalar then meets the piece of its equivalent through the trie.
std::optional<UChar32> singletonComposition(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString result = nfc->normalize(icu::UnicodeString(c), status);
    if (U_FAILURE(status) || result.countChar32() != 1) return std::nullopt;
    const UChar32 composedScalar = result.char32At(0);
    if (composedScalar == c || needsNormalizing(composedScalar)) return std::nullopt;
    return composedScalar;
}

int scalarCount(std::string_view text) {
    int count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    float lowest = 0;
    std::unordered_map<std::string, int> anyPiece;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        const auto& piece = pieces_[i];
        // Encoding tries every piece length at every position: one huge piece would make it quadratic.
        if (piece.piece.size() > maxPieceBytes)
            throw SentencePieceProto::ParseFailure(SentencePieceProto::ParseError::pieceTooLong);
        anyPiece[piece.piece] = static_cast<int>(i);
        if (isMatchable(piece.type)) pieceToId_[composed(piece.piece)] = static_cast<int>(i);
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(piece.piece));
        // Text written decomposed needs a wider window to reach a precomposed piece.
        const std::string decomposed = normalized(piece.piece, false);
        windowLength_ = std::max({windowLength_, maxPieceLength_, scalarCount(decomposed)});
        if (isMatchable(piece.type) && hasScalarNeedingNormalizing(decomposed)) {
            // Text that composition may change is matched by composing every candidate up to this window at
            // every position, which costs the square of the window: a piece that widens it far is refused
            // too.
            if (scalarCount(decomposed) > maxComposedPieceScalars)
                throw SentencePieceProto::ParseFailure(SentencePieceProto::ParseError::pieceTooLong);
            composedWindowLength_ = std::max(composedWindowLength_, scalarCount(decomposed));
        }
        if (std::isfinite(piece.score)) lowest = std::min(lowest, piece.score);
    }
    // A score of minus infinity (or one so low that a few fallbacks overflow to it) would make the fallback
    // unreachable, and a text with an unknown scalar would then decode to nothing but id 0. The floor
    // leaves room for some hundred million fallbacks.
    unknownScore_ = std::max(lowest, -1e30f) - 10;
    byteToId_.fill(-1);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        if (auto it = anyPiece.find(name); it != anyPiece.end())
            byteToId_[static_cast<size_t>(b)] = it->second;
    }

    trie_.build(pieceToId_);
    std::unordered_map<std::string, int> decomposedKeys;
    for (const auto& [key, id] : pieceToId_) decomposedKeys.emplace(normalized(key, false), id);
    decomposedTrie_.build(decomposedKeys);
}

void SentencePieceTokenizer::ByteTrie::build(const std::unordered_map<std::string, int>& keys) {
    std::vector<std::map<uint8_t, uint32_t>> building(1);
    std::vector<int32_t> ids(1, -1);
    for (const auto& [key, id] : keys) {
        uint32_t node = 0;
        for (unsigned char byte : key) {
            auto [it, inserted] = building[node].try_emplace(byte, static_cast<uint32_t>(building.size()));
            if (inserted) {
                building.emplace_back();
                ids.push_back(-1);
            }
            node = it->second;
        }
        ids[node] = id;
    }
    nodes.resize(building.size());
    for (size_t n = 0; n < building.size(); ++n) {
        nodes[n].pieceId = ids[n];
        nodes[n].edgesBegin = static_cast<uint32_t>(edges.size());
        nodes[n].edgeCount = static_cast<uint32_t>(building[n].size());
        for (const auto& [byte, childNode] : building[n]) edges.push_back({byte, childNode});
    }
    rootChildren.fill(none);
    for (const auto& [byte, childNode] : building[0]) rootChildren[byte] = childNode;
}

uint32_t SentencePieceTokenizer::ByteTrie::child(uint32_t node, uint8_t byte) const {
    if (node == 0) return rootChildren[byte];
    const Node& n = nodes[node];
    const Edge* begin = edges.data() + n.edgesBegin;
    const Edge* end = begin + n.edgeCount;
    if (n.edgeCount <= 8) {
        for (const Edge* e = begin; e != end; ++e)
            if (e->byte == byte) return e->child;
        return none;
    }
    const Edge* found =
        std::lower_bound(begin, end, byte, [](const Edge& e, uint8_t b) { return e.byte < b; });
    return found != end && found->byte == byte ? found->child : none;
}

// The decomposed form of the candidates that start at one position, grown one scalar of the text at a
// time and walked through the trie of decomposed keys. Composing never reorders across a starter, so
// only the marks after the last starter can move when the next scalar comes; the walk is redone from
// the first place that changed. Reused from position to position, so it allocates only while it grows.
class SentencePieceTokenizer::DecomposedMatcher {
  public:
    DecomposedMatcher(const ByteTrie& trie, const std::string& text, const std::vector<size_t>& offsets)
        : trie_(trie), text_(text), offsets_(offsets) {
        UErrorCode status = U_ZERO_ERROR;
        nfd_ = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) nfd_ = nullptr;
    }

    // Starts over with the candidate that begins at scalar `position` and holds nothing yet.
    void restart(size_t position) {
        start_ = position;
        fed_ = 0;
        scalars_.clear();
        classes_.clear();
        nodes_.assign(1, 0);
        marksFrom_ = 0;
        alive_ = 0;
    }
    // Extends the candidate until it holds `length` scalars of the text.
    void growTo(size_t length) {
        while (fed_ < length) feed(start_ + fed_++);
    }
    // The piece the candidate decomposes to, or -1.
    int pieceId() const { return alive_ == scalars_.size() ? trie_.pieceId(nodes_[alive_]) : -1; }
    // No longer candidate from this position can be a piece: the walk failed before the marks that
    // the next scalars could still reorder.
    bool exhausted() const { return alive_ < scalars_.size() && alive_ < marksFrom_; }

  private:
    void feed(size_t position) {
        UChar32 c;
        int32_t at = static_cast<int32_t>(offsets_[position]);
        U8_NEXT(text_.data(), at, static_cast<int32_t>(offsets_[position + 1]), c);
        size_t changed = scalars_.size();
        const auto append = [&](UChar32 scalar) {
            const auto combining = static_cast<uint8_t>(u_getCombiningClass(scalar));
            size_t place = scalars_.size();
            if (combining == 0) {
                marksFrom_ = place + 1;
            } else {
                // Canonical order: a mark goes before the marks of a higher class that precede it.
                while (place > marksFrom_ && classes_[place - 1] > combining) --place;
            }
            scalars_.insert(scalars_.begin() + static_cast<std::ptrdiff_t>(place), scalar);
            classes_.insert(classes_.begin() + static_cast<std::ptrdiff_t>(place), combining);
            changed = std::min(changed, place);
        };
        decomposition_.remove();
        if (nfd_ != nullptr && nfd_->getDecomposition(c, decomposition_)) {
            for (int32_t i = 0; i < decomposition_.length();) {
                const UChar32 scalar = decomposition_.char32At(i);
                append(scalar);
                i += U16_LENGTH(scalar);
            }
        } else {
            append(c);
        }
        walkFrom(changed);
    }

    void walkFrom(size_t from) {
        nodes_.resize(scalars_.size() + 1);
        if (alive_ < from) return;  // the walk failed before the change
        alive_ = from;
        for (size_t k = from; k < scalars_.size(); ++k) {
            uint8_t bytes[4];
            int32_t length = 0;
            UBool error = false;
            U8_APPEND(bytes, length, 4, scalars_[k], error);
            (void)error;  // a scalar from the decomposition is valid
            uint32_t node = nodes_[k];
            for (int32_t b = 0; b < length && node != ByteTrie::none; ++b) node = trie_.child(node, bytes[b]);
            if (node == ByteTrie::none) return;
            nodes_[k + 1] = node;
            alive_ = k + 1;
        }
    }

    const ByteTrie& trie_;
    const std::string& text_;
    const std::vector<size_t>& offsets_;
    const icu::Normalizer2* nfd_ = nullptr;
    icu::UnicodeString decomposition_;
    size_t start_ = 0;
    size_t fed_ = 0;
    std::vector<UChar32> scalars_;
    std::vector<uint8_t> classes_;
    std::vector<uint32_t> nodes_;  // the trie node after each decomposed scalar the walk got through
    size_t marksFrom_ = 0;         // the marks after the last starter begin here
    size_t alive_ = 0;             // decomposed scalars the walk got through
};

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    static constexpr char marker[] = "\xE2\x96\x81";  // U+2581
    std::string s;
    s.reserve(text.size() * 3 / 2 + 3);
    std::vector<size_t> offsets;
    offsets.reserve(text.size() + 2);
    std::vector<uint8_t> flags;
    flags.reserve(text.size() + 1);
    offsets.push_back(0);
    s += marker;
    flags.push_back(0);
    const int64_t length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < length;) {
        offsets.push_back(s.size());
        const unsigned char byte = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        if (byte < 0x80) {
            ++i;
            if (byte == ' ')
                s += marker;
            else
                s += static_cast<char>(byte);
            flags.push_back(0);
            continue;
        }
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) c = 0xFFFD;
        bool flagged = needsNormalizing(c);
        if (flagged) {
            if (const auto single = singletonComposition(c)) {
                c = *single;
                flagged = false;
            }
        }
        char buffer[4];
        int32_t written = 0;
        UBool error = false;
        U8_APPEND(buffer, written, 4, c, error);
        (void)error;  // c is a valid scalar here
        s.append(buffer, static_cast<size_t>(written));
        flags.push_back(flagged ? 1 : 0);
    }
    offsets.push_back(s.size());
    return viterbiDecode(s, offsets, flags);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(const std::string& s,
                                                       const std::vector<size_t>& offsets,
                                                       const std::vector<uint8_t>& flags) const {
    const size_t n = offsets.size() - 1;
    const float negativeInfinity = -std::numeric_limits<float>::infinity();
    std::vector<float> best(n + 1, negativeInfinity);
    struct Back {
        int32_t id = 0;
        size_t previous = 0;
    };
    std::vector<Back> back(n + 1);
    best[0] = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    // The next scalar at or after each position whose composed form may differ.
    std::vector<size_t> nextFlagged(n + 1, n);
    for (size_t k = n; k-- > 0;) nextFlagged[k] = flags[k] ? k : nextFlagged[k + 1];
    DecomposedMatcher decomposed(decomposedTrie_, s, offsets);
    for (size_t i = 0; i < n; ++i) {
        const float base = best[i];
        const size_t longest = std::min<size_t>(static_cast<size_t>(windowLength_), n - i);
        const size_t composedLongest = static_cast<size_t>(composedWindowLength_);
        bool singleExists = false;
        uint32_t node = 0;
        bool viaTrie = true;
        bool matching = false;
        for (size_t l = 1; l <= longest; ++l) {
            const size_t last = i + l - 1;
            int id = -1;
            if (viaTrie && flags[last] == 0) {
                for (size_t b = offsets[last]; b < offsets[last + 1] && node != noNode; ++b)
                    node = trie_.child(node, bytes[b]);
                if (node == noNode) {
                    // A decomposed letter further on may still compose into a piece.
                    if (nextFlagged[last + 1] >= i + std::min(longest, composedLongest)) break;
                    viaTrie = false;
                    continue;
                }
                id = trie_.pieceId(node);
            } else {
                // A mark or other scalar that composition may change: compare decomposed forms.
                if (l > composedLongest) break;
                if (!matching) {
                    decomposed.restart(i);
                    matching = true;
                }
                viaTrie = false;
                decomposed.growTo(l);
                if (decomposed.exhausted()) break;
                id = decomposed.pieceId();
            }
            if (id < 0) continue;
            if (l == 1) singleExists = true;
            const float score = pieces_[static_cast<size_t>(id)].score + base;
            if (score > best[i + l]) {
                best[i + l] = score;
                back[i + l] = {id, i};
            }
        }
        if (!singleExists) {
            const float score = base + unknownScore_;
            if (score > best[i + 1]) {
                best[i + 1] = score;
                back[i + 1] = {-1, i};
            }
        }
    }
    std::vector<size_t> path;
    for (size_t position = n; position > 0; position = back[position].previous) path.push_back(position);
    std::vector<int> ids;
    ids.reserve(path.size());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Back& step = back[*it];
        if (step.id >= 0) {
            ids.push_back(step.id);
            continue;
        }
        const size_t p = step.previous;
        std::vector<int> fallback;
        for (size_t b = offsets[p]; b < offsets[p + 1]; ++b) {
            const int id = byteToId_[bytes[b]];
            if (id < 0) {
                fallback.clear();
                break;
            }
            fallback.push_back(id);
        }
        ids.insert(ids.end(), fallback.begin(), fallback.end());
    }
    return ids;
}

}  // namespace vocalith
