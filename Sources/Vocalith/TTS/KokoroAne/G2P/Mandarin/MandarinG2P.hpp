#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterTrie.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

namespace vocalith {

// Mandarin text into the Kokoro phoneme string: numbers read out, punctuation normalised, words found
// by the user's lexicon, the dictionary's phrases and the HMM, polyphones resolved by the model when
// there is one, erhua and tone sandhi applied, and syllables written in bopomofo with tone digits.
// A value: copies may phonemize at the same time.
class MandarinG2P {
public:
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // The most text the segmenter is given, with numbers read out: its time and memory grow with the
    // text, and a spaced nine-digit number grows tenfold on the way there.
    static constexpr size_t maxTextBytes = size_t{1} << 20;

    // Throws KokoroAneError.inputProcessingFailed when the text is empty, nothing could be read, or the
    // text is longer than maxTextBytes as given or once its numbers are read out.
    std::string phonemize(std::string_view text) const;
    static bool looksLikeHanzi(std::string_view text);

    // Full-width punctuation to ASCII, corner brackets to curly quotes, white space collapsed and trimmed.
    static std::string normalizeText(std::string_view text);

    const MandarinPinyinDict& dict() const { return dict_; }
    const std::optional<MandarinJiebaHmm>& jiebaHmm() const { return jiebaHmm_; }
    const std::shared_ptr<const MandarinG2pwModel>& g2pw() const { return g2pw_; }

    MandarinCustomLexicon customLexicon = MandarinCustomLexicon::empty();

private:
    struct Pinyin {
        std::vector<std::string> readings;
        std::string word;
    };
    struct Syllables {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
    };
    struct Punctuation {
        std::string text;
    };
    struct Literal {
        std::string text;
    };
    struct BopomofoOverride {
        std::string text;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;
    struct PolyphoneTarget {
        size_t segmentIdx = 0;
        int charPos = 0;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    SegmentResult segment(const std::vector<std::string_view>& chars) const;
    static void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, std::vector<Segment>& segments);
    void indexPhrases();

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    // The dictionary's phrases of two characters or more.
    MandarinCharacterTrie phrases_;
};

}  // namespace vocalith
