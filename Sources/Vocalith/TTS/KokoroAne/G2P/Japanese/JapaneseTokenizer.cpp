#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

using Dictionary = JapaneseMecabDictionary;

struct Character {
    uint32_t offset = 0;
    uint32_t length = 0;
    char32_t scalar = 0;
};

// Kept small: a long text makes millions of nodes.
struct Node {
    int64_t cost = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t previous = -1;
    uint32_t featureOffset = 0;
    uint16_t rightID = 0;
    uint8_t charType = 0;
    bool isUnknown = false;
};

// One UTF-8 scalar at `at`; a byte that starts no valid sequence is one U+FFFD.
Character decodeAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) return {static_cast<uint32_t>(at), 1, lead};
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return {static_cast<uint32_t>(at), 1, 0xFFFD};
    char32_t scalar = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {static_cast<uint32_t>(at), 1, 0xFFFD};
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return {static_cast<uint32_t>(at), 1, 0xFFFD};
    }
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(length), scalar};
}

// Lists of node indices per byte offset, kept as linked cells so that a long text costs a few words
// per byte rather than a container per byte.
class EndMap {
public:
    void reset(size_t offsets) {
        head_.assign(offsets, -1);
        tail_.assign(offsets, -1);
        cells_.clear();
    }
    size_t capacityBytes() const {
        return (head_.capacity() + tail_.capacity()) * sizeof(int32_t) + cells_.capacity() * sizeof(Cell);
    }

    void append(size_t offset, int32_t node) {
        const auto cell = static_cast<int32_t>(cells_.size());
        cells_.push_back({node, -1});
        if (tail_[offset] < 0) {
            head_[offset] = cell;
        } else {
            cells_[static_cast<size_t>(tail_[offset])].next = cell;
        }
        tail_[offset] = cell;
    }

    // Appends the list at `from` to the one at `to` and leaves `from` empty: constant time, for lists
    // that are never read again.
    void moveAppend(size_t from, size_t to) {
        if (head_[from] < 0) return;
        if (tail_[to] < 0) {
            head_[to] = head_[from];
        } else {
            cells_[static_cast<size_t>(tail_[to])].next = head_[from];
        }
        tail_[to] = tail_[from];
        head_[from] = tail_[from] = -1;
    }

    bool isEmpty(size_t offset) const { return head_[offset] < 0; }
    size_t cellCount() const { return cells_.size(); }

    template <typename Visit>
    void forEach(size_t offset, Visit&& visit) const {
        for (int32_t cell = head_[offset]; cell >= 0; cell = cells_[static_cast<size_t>(cell)].next) {
            visit(cells_[static_cast<size_t>(cell)].node);
        }
    }

private:
    struct Cell {
        int32_t node;
        int32_t next;
    };
    std::vector<int32_t> head_;
    std::vector<int32_t> tail_;
    std::vector<Cell> cells_;
};

struct Left {
    int64_t cost;
    int64_t rightID;
    int32_t index;
    uint32_t start;
};

// What tokenize needs per text, kept by each thread between texts, so that a line costs no allocation
// once the buffers have grown to its size.
struct Scratch {
    std::vector<Character> characters;
    std::vector<JapaneseMecabDictionary::CharInfo> infos;
    std::vector<Node> nodes;
    EndMap ends;
    std::vector<Left> lefts;
    std::vector<JapaneseMecabDictionary::Entry> known;
    std::vector<int64_t> lengths;
    std::vector<int32_t> path;

    size_t capacityBytes() const {
        return characters.capacity() * sizeof(Character) + infos.capacity() * sizeof(JapaneseMecabDictionary::CharInfo) +
               nodes.capacity() * sizeof(Node) + ends.capacityBytes() + lefts.capacity() * sizeof(Left) +
               known.capacity() * sizeof(JapaneseMecabDictionary::Entry) + path.capacity() * sizeof(int32_t);
    }
};

// Sentences stay far below; the lattice of a long text is given back rather than held by the thread.
constexpr size_t kKeptScratchBytes = size_t{8} << 20;

using Word = JapaneseTokenizer::Word;
using UnknownEntries = std::vector<std::vector<JapaneseMecabDictionary::Entry>>;

std::vector<Word> tokenizeWith(const Dictionary& dictionary, const UnknownEntries& unknownEntries, std::string_view text,
                               Scratch& scratch) {
    constexpr int64_t maxGroupCharacters = JapaneseTokenizer::maxGroupCharacters;
    const Dictionary::Lexicon& system = dictionary.system();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());

    auto& characters = scratch.characters;
    characters.clear();
    bool valid = true;
    for (size_t at = 0; at < text.size();) {
        const Character c = decodeAt(text, at);
        valid = valid && !(c.scalar == 0xFFFD && c.length == 1);
        characters.push_back(c);
        at += c.length;
    }
    auto& infos = scratch.infos;
    infos.clear();
    for (const Character& c : characters) infos.push_back(dictionary.charInfo(c.scalar));
    const size_t categories = dictionary.categoryNames().size();

    auto& nodes = scratch.nodes;
    nodes.clear();
    nodes.push_back(Node{0, 0, 0, -1, std::numeric_limits<uint32_t>::max(), 0, 0, false});
    EndMap& ends = scratch.ends;
    ends.reset(text.size() + 1);
    ends.append(0, 0);

    auto& lefts = scratch.lefts;
    auto& known = scratch.known;
    auto& lengths = scratch.lengths;
    for (size_t index = 0; index < characters.size(); ++index) {
        const Character& c = characters[index];
        const size_t s = c.offset;
        if (ends.isEmpty(s)) continue;
        if (TtsText::isWhiteSpace(c.scalar)) {
            // Only this character reads the list at s, so its nodes move on rather than being copied:
            // a long run of spaces costs nothing per node.
            ends.moveAppend(s, s + c.length);
            continue;
        }

        // The nodes ending here, gathered once into a flat list that every candidate scans.
        lefts.clear();
        ends.forEach(s, [&](int32_t leftIndex) {
            const Node& left = nodes[static_cast<size_t>(leftIndex)];
            lefts.push_back({left.cost, left.rightID, leftIndex, left.start});
        });
        const Dictionary::CharInfo& info = infos[index];
        bool overflow = false;
        // One candidate word from s: its best left node, and a node for it.
        const auto place = [&](int64_t byteLength, const Dictionary::Entry& entry, bool isUnknown) {
            int64_t best = std::numeric_limits<int64_t>::max();
            int32_t winner = -1;
            uint32_t winnerStart = 0;
            for (const Left& left : lefts) {
                const int64_t total = left.cost + entry.cost + dictionary.connectionCost(left.rightID, entry.leftID);
                // On equal totals the node that starts later wins, and of nodes with the same start the
                // one added first: the reference analyser's order, checked against it on random text.
                if (total < best || (total == best && left.start > winnerStart)) {
                    best = total;
                    winner = left.index;
                    winnerStart = left.start;
                }
            }
            if (winner < 0) return;
            // Indices are 32-bit; a lattice that large only comes from a damaged dictionary.
            if (nodes.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1) ||
                ends.cellCount() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) {
                overflow = true;
                return;
            }
            const size_t end = s + static_cast<size_t>(byteLength);
            nodes.push_back(Node{best, static_cast<uint32_t>(s), static_cast<uint32_t>(end), winner,
                                 static_cast<uint32_t>(entry.featureOffset), static_cast<uint16_t>(entry.rightID),
                                 static_cast<uint8_t>(info.defaultCategory), isUnknown});
            ends.append(end, static_cast<int32_t>(nodes.size() - 1));
        };

        known.clear();
        system.appendEntries(bytes, static_cast<int64_t>(s), known);
        for (const auto& entry : known) place(entry.byteLength, entry, false);

        if (known.empty() || info.invoke) {
            const int64_t d = info.defaultCategory;
            // A character joins the run when it shares a category with the character before it, as the
            // reference analyser has it: a numeral kanji runs on into plain kanji, and a run that reached
            // plain kanji through a numeral goes on through plain kanji.
            const auto belongs = [&](size_t at) {
                return at == index || (infos[at].categoryMask & infos[at - 1].categoryMask) != 0;
            };
            lengths.clear();
            auto addLength = [&](int64_t length) {
                if (length <= 0) return;
                for (int64_t seen : lengths) {
                    if (seen == length) return;
                }
                lengths.push_back(length);
            };
            auto byteSpan = [&](size_t endIndex) {
                return endIndex < characters.size() ? static_cast<int64_t>(characters[endIndex].offset) - static_cast<int64_t>(s)
                                                     : static_cast<int64_t>(text.size()) - static_cast<int64_t>(s);
            };
            if (info.group) {
                // Runs longer than the limit make no candidate, so the walk never needs to go further:
                // a long run stays linear.
                size_t end = index;
                while (end < characters.size() && end - index <= static_cast<size_t>(maxGroupCharacters) && belongs(end)) ++end;
                if (end > index && static_cast<int64_t>(end - index) <= maxGroupCharacters) addLength(byteSpan(end));
            }
            for (int64_t i = 0; i < info.length; ++i) {
                const size_t at = index + static_cast<size_t>(i);
                if (at >= characters.size() || !belongs(at)) break;
                addLength(byteSpan(at + 1));
            }
            if (lengths.empty()) lengths.push_back(c.length);
            const size_t slot = d >= 0 && d < static_cast<int64_t>(categories) ? static_cast<size_t>(d) : categories;
            for (int64_t length : lengths) {
                for (const auto& entry : unknownEntries[slot]) place(length, entry, true);
            }
        }
        if (overflow) return {};
    }

    int64_t best = std::numeric_limits<int64_t>::max();
    int32_t last = -1;
    uint32_t lastStart = 0;
    ends.forEach(text.size(), [&](int32_t index) {
        if (index == 0) return;
        const Node& node = nodes[static_cast<size_t>(index)];
        const int64_t total = node.cost + dictionary.connectionCost(node.rightID, 0);
        if (total < best || (total == best && node.start > lastStart)) {
            best = total;
            last = index;
            lastStart = node.start;
        }
    });
    if (last < 0) return {};

    auto& path = scratch.path;
    path.clear();
    for (int32_t index = last; index >= 1; index = nodes[static_cast<size_t>(index)].previous) path.push_back(index);
    // Feature texts lie far apart in the dictionary: asking for all of them before reading any lets the
    // memory fetch them together.
    for (const int32_t index : path) {
        const Node& node = nodes[static_cast<size_t>(index)];
        if (!node.isUnknown) system.prefetchFeature(node.featureOffset);
    }
    std::vector<Word> words;
    words.reserve(path.size());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Node& node = nodes[static_cast<size_t>(*it)];
        Word word;
        const std::string_view bytesOfWord = text.substr(node.start, node.end - node.start);
        word.surface = valid ? std::string(bytesOfWord) : TtsText::utf8(TtsText::scalars(bytesOfWord));
        word.charType = node.charType;
        word.isUnknown = node.isUnknown;
        if (!node.isUnknown) {
            auto feature = system.feature(node.featureOffset);
            word.pron = std::move(feature.pron);
            word.kana = std::move(feature.kana);
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {
    const auto& names = dictionary_->categoryNames();
    for (const auto& name : names) unknownEntries_.push_back(dictionary_->unknown().entriesForExactKey(name));
    unknownEntries_.push_back(dictionary_->unknown().entriesForExactKey("DEFAULT"));
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    // Offsets and node indices are 32-bit to keep the lattice small; far longer texts than any sentence
    // fit, and anything beyond that is refused rather than wrapped.
    if (text.empty() || text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return {};
    thread_local Scratch scratch;
    std::vector<Word> words = tokenizeWith(*dictionary_, unknownEntries_, text, scratch);
    if (scratch.capacityBytes() > kKeptScratchBytes) scratch = Scratch{};
    return words;
}

}  // namespace vocalith
