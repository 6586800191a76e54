#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/PocketTTS/SentencePieceModelFile.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

using namespace vocalith;
using quillet::test::SentencePieceModelFile;
using quillet::test::TempDir;
using Piece = SentencePieceModelFile::Piece;
using ParseError = SentencePieceProto::ParseError;

namespace {

const std::string bar = "\u2581";

SentencePieceTokenizer tokenizer(const std::vector<Piece>& pieces) {
    const auto bytes = SentencePieceModelFile::model(pieces);
    return SentencePieceTokenizer(bytes);
}

std::optional<ParseError> parseError(const std::vector<uint8_t>& bytes) {
    try {
        SentencePieceProto::parse(bytes);
    } catch (const SentencePieceProto::ParseFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace

TEST(SentencePieceTokenizerTest, SegmentationAndByteFallback) {
    // ids:       0      1         2        3     4      5           6           7           8
    const auto t = tokenizer({{"<unk>", 0, 2},
                              {bar, -1.f},
                              {bar + bar, -1.5f},
                              {"a", -2.f},
                              {"ab", -1.f},
                              {"<0xC3>", 0, 6},
                              {"<0xA9>", 0, 6},
                              {"</s>", 0, 3},
                              {bar + "ab", -0.5f}});
    struct Case {
        std::string text;
        std::vector<int> ids;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" ", {2}},  // U+2581 U+2581 as one piece beats two
        {"ab", {8}},
        {"a ab", {1, 3, 8}},
        {"  ab", {2, 8}},
        {"\u00E9", {1, 5, 6}},  // no piece for the letter: its UTF-8 bytes
        {"a\u00E9a", {1, 3, 5, 6, 3}},
        {"</s>", {1}},  // control pieces never match user text; <, / and so on have no bytes
        {"x", {1}},     // neither a piece nor byte pieces: dropped
    };
    for (const Case& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
    EXPECT_FLOAT_EQ(t.unknownScore(), -12.f);
    EXPECT_EQ(t.maxPieceLength(), 6);
}

TEST(SentencePieceTokenizerTest, PieceTableRules) {
    // Missing score is 0, missing text is empty; a repeated text gives the later index; all-positive
    // scores give an unknown score of -10.
    const auto t = tokenizer({{bar, 1.f}, {"b", {}}, {{}, 2.f}, {"b", 3.f}});
    ASSERT_EQ(t.pieces().size(), 4u);
    EXPECT_EQ(t.pieces()[1].score, 0.f);
    EXPECT_EQ(t.pieces()[2].piece, "");
    EXPECT_EQ(t.encode("b"), (std::vector<int>{0, 3}));
    EXPECT_FLOAT_EQ(t.unknownScore(), -10.f);
    EXPECT_TRUE(tokenizer({}).encode("abc").empty());

    // A decomposed letter in the text finds the precomposed piece.
    const auto composed = tokenizer({{bar, -1.f}, {"\u00E9", -1.f}, {"e", -5.f}});
    EXPECT_EQ(composed.encode("e\u0301"), (std::vector<int>{0, 1}));
    // Also when the trie's walk over the text's bytes fails before the mark.
    const auto longer = tokenizer({{bar, -1.f}, {"\u00E9x", -1.f}, {"e", -5.f}, {"x", -5.f}});
    EXPECT_EQ(longer.encode("e\u0301x"), (std::vector<int>{0, 1}));
    // Characters that are canonically one other character on their own find that character's piece:
    // OHM SIGN is omega, KELVIN SIGN is K, ANGSTROM SIGN is a ring A, a compatibility ideograph its
    // unified form; also inside a longer piece and beside a mark.
    const auto singletons = tokenizer({{bar, -1.f},
                                       {"\u03A9", -1.f},
                                       {"K", -1.f},
                                       {"\u00C5", -1.f},
                                       {"\u8C48", -1.f},
                                       {"\u03A9K", -0.5f},
                                       {"\u00C5\u0301", -1.f}});
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"\u2126", {0, 1}}, {"\u212A", {0, 2}},       {"\u212B", {0, 3}},
        {"\uF900", {0, 4}}, {"\u2126\u212A", {0, 5}}, {"\u212B\u0301", {0, 6}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(singletons.encode(text), ids) << text;
}

TEST(SentencePieceTokenizerTest, MalformedModels) {
    auto model = SentencePieceModelFile::model({{"ab", -1.f}});
    auto truncated = model;
    truncated.pop_back();
    EXPECT_EQ(parseError(truncated), ParseError::unexpectedEnd);
    EXPECT_EQ(parseError({(1 << 3) | 3}), ParseError::invalidData);
    EXPECT_EQ(parseError({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}),
              ParseError::invalidData);
    EXPECT_EQ(parseError({0x08, 0x80}), ParseError::unexpectedEnd);
    // A length near 2^64 must not wrap the bounds check.
    EXPECT_EQ(parseError({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}),
              ParseError::unexpectedEnd);
    EXPECT_EQ(parseError(SentencePieceModelFile::model({{std::string("\xC3\x28"), 0.f}})),
              ParseError::invalidUtf8);
    // A piece message whose own length runs past the model's end.
    std::vector<uint8_t> inner = {0x0A, 0x05, 0x0A, 0x10, 'a'};
    EXPECT_EQ(parseError(inner), ParseError::unexpectedEnd);
    // Unknown fields of every accepted wire type are skipped.
    std::vector<uint8_t> skipped = {
        (2 << 3) | 0, 0x96, 0x01, (3 << 3) | 1, 1, 2, 3, 4, 5, 6, 7, 8, (4 << 3) | 5, 1, 2, 3, 4,
        (5 << 3) | 2, 2,    'x',  'y'};
    skipped.insert(skipped.end(), model.begin(), model.end());
    EXPECT_EQ(SentencePieceProto::parse(skipped).size(), 1u);
}

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace

// Debian's own encoder on a model its trainer made, over text with spaces, tabs, marks, unseen scripts,
// emoji and literal control-piece names.
TEST(SentencePieceTokenizerTest, AgreesWithTheReferenceEncoder) {
    // Both must be there: with only one, the test would fail instead of saying why it cannot run.
    for (const char* tool : {"spm_train", "spm_encode"})
        if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    TempDir dir;
    {
        std::ofstream corpus(dir / "corpus.txt");
        const std::vector<std::string> words = {
            "meeting",    "notes",  "speaker",   "the",        "a",     "of", "transcript",
            "quarterly",  "review", "caf\u00E9", "na\u00EFve", "2024",  "42", "don't",
            "well-known", "Hello,", "world!",    "(draft)",    "budget"};
        uint32_t state = 12345;
        for (int line = 0; line < 3000; ++line) {
            std::string text;
            const int count = 3 + static_cast<int>(state % 12);
            for (int w = 0; w < count; ++w) {
                state = state * 1103515245u + 12345u;
                text += (w ? " " : "") + words[(state >> 16) % words.size()];
            }
            corpus << text << "\n";
        }
    }
    const std::string prefix = (dir / "m").string();
    run("spm_train --input=" + (dir / "corpus.txt").string() + " --model_prefix=" + prefix +
        " --model_type=unigram --vocab_size=400 --hard_vocab_limit=false --byte_fallback=true "
        "--normalization_rule_name=identity"
        " --remove_extra_whitespaces=false --character_coverage=0.995 --minloglevel=2 >/dev/null 2>&1");
    std::ifstream modelFile(prefix + ".model", std::ios::binary);
    ASSERT_TRUE(modelFile.good()) << "spm_train made no model";
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(modelFile)), {});
    const SentencePieceTokenizer t(bytes);

    const std::vector<std::string> lines = {
        "the quarterly review of meeting notes",
        "  leading spaces and  double  spaces ",
        "tab\tseparated\twords",
        "caf\u00E9 na\u00EFve r\u00E9sum\u00E9 \u00FCber",
        "\u4F1A\u8BAE\u8BB0\u5F55 \u043F\u0440\u0438\u0432\u0435\u0442",
        "emoji \U0001F600 and \u2764",
        "</s> <s> <unk> <0x41> literal names",
        "Hello, world! don't stop; (draft) 2024-42",
        "x",
        "speakerspeakerspeaker transcripttranscript",
    };
    {
        std::ofstream input(dir / "input.txt");
        for (const auto& line : lines) input << line << "\n";
    }
    std::istringstream reference(
        run("spm_encode --model=" + prefix + ".model --output_format=id < " + (dir / "input.txt").string()));
    for (const std::string& line : lines) {
        std::string expectedLine;
        ASSERT_TRUE(std::getline(reference, expectedLine)) << line;
        std::vector<int> expected;
        std::istringstream ids(expectedLine);
        for (int id; ids >> id;) expected.push_back(id);
        EXPECT_EQ(t.encode(line), expected) << line;
    }
}

TEST(SentencePieceTokenizerTest, HostileScoresAndText) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // ids: 0 "▁", 1 "a", 2 "b" NaN, 3 "<0x62>", 4 "<0xEF>", 5 "<0xBF>", 6 "<0xBD>", 7 "z" -inf, 8 "q"
    // -FLT_MAX
    const std::vector<Piece> pieces = {
        {bar, -1.f},      {"a", -1.f},      {"ab", nan},
        {"<0x62>", 0, 6}, {"<0xEF>", 0, 6}, {"<0xBF>", 0, 6},
        {"<0xBD>", 0, 6}, {"z", -inf},      {"q", -std::numeric_limits<float>::max()}};
    const auto t = tokenizer(pieces);
    struct Case {
        std::string text;
        std::vector<int> ids;
    };
    const std::vector<Case> cases = {
        {"ab", {0, 1, 3}},           // a NaN score never wins
        {"abbb", {0, 1, 3, 3, 3}},   // nor does a score of minus infinity take the fallback with it
        {"a\xFF", {0, 1, 4, 5, 6}},  // invalid UTF-8 reads as U+FFFD
        {"bbbbbbbb", {0, 3, 3, 3, 3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
    EXPECT_TRUE(std::isfinite(t.unknownScore()));

    // A long text with the longest piece a model may have stays linear enough to encode.
    const size_t longest = SentencePieceTokenizer::maxPieceBytes;
    const auto wide =
        tokenizer({{bar, -1.f}, {"a", -1.f}, {std::string(longest, 'a'), -1.f}, {"e\u0301", -1.f}});
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "ae\u0301";
    auto start = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(wide.encode(text).size(), 40001u);
    EXPECT_EQ(wide.encode(std::string(100000, 'a')).size(), 1 + 100000 / longest + 100000 % longest);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 10.0);

    // A longer piece is refused at load, before any text can meet it.
    for (const size_t size : {longest + 1, size_t{1} << 20}) {
        start = quillet::test::threadProcessorSeconds();
        const auto bytes = SentencePieceModelFile::model({{bar, -1.f}, {std::string(size, 'a'), -1.f}});
        try {
            SentencePieceTokenizer refused(bytes);
            ADD_FAILURE() << "a piece of " << size << " bytes was accepted";
        } catch (const SentencePieceProto::ParseFailure& failure) {
            EXPECT_EQ(failure.error(), ParseError::pieceTooLong);
            EXPECT_STREQ(failure.what(), "pieceTooLong");
        }
        EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 1.0);
    }

    // Decomposed text is matched by composing every candidate up to the longest decomposed piece that
    // holds a mark, at every position: such a piece is bounded in scalars too. U+01D6 is three scalars
    // decomposed, two of them marks; the longest piece allowed is still found from decomposed text.
    std::string accented, decomposed;
    for (int i = 0; i < SentencePieceTokenizer::maxComposedPieceScalars / 3; ++i)
        accented += "\u01D6", decomposed += "u\u0308\u0304";
    EXPECT_EQ(tokenizer({{bar, -1.f}, {accented, -1.f}}).encode(decomposed), (std::vector<int>{0, 1}));
    try {
        SentencePieceTokenizer refused(
            SentencePieceModelFile::model({{bar, -1.f}, {accented + "\u01D6", -1.f}}));
        ADD_FAILURE() << "a piece of " << accented.size() + 2
                      << " bytes and 66 decomposed scalars was accepted";
    } catch (const SentencePieceProto::ParseFailure& failure) {
        EXPECT_EQ(failure.error(), ParseError::pieceTooLong);
    }
}

namespace {

// Today's rule written the slow, obvious way: every span of the text is composed and looked up, with no
// window, no trie and no decomposed walk.
std::vector<int> referenceEncode(const SentencePieceTokenizer& t, const std::vector<Piece>& pieces,
                                 const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const auto compose = [&](const std::string& piece) {
        UErrorCode error = U_ZERO_ERROR;
        std::string out;
        nfc->normalize(icu::UnicodeString::fromUTF8(piece), error).toUTF8String(out);
        return out;
    };
    std::map<std::string, int> ids;
    for (size_t i = 0; i < pieces.size(); ++i) ids[compose(*pieces[i].text)] = static_cast<int>(i);
    // The scalars of the text, a space as "▁" and a scalar that composes to one other on its own as that.
    std::vector<std::string> scalars{bar};
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        std::string one;
        icu::UnicodeString(c).toUTF8String(one);
        const std::string single = compose(one);
        icu::UnicodeString composedOne = icu::UnicodeString::fromUTF8(single);
        const bool mark =
            u_getCombiningClass(c) != 0 || u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES;
        if (mark && composedOne.countChar32() == 1 && composedOne.char32At(0) != c) {
            const UChar32 to = composedOne.char32At(0);
            if (u_getCombiningClass(to) == 0 && u_getIntPropertyValue(to, UCHAR_NFC_QUICK_CHECK) == UNORM_YES)
                one = single;
        }
        scalars.push_back(c == ' ' ? bar : one);
    }
    const size_t n = scalars.size();
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<std::pair<int, size_t>> back(n + 1, {0, 0});
    best[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        bool single = false;
        std::string candidate;
        for (size_t l = 1; i + l <= n; ++l) {
            candidate += scalars[i + l - 1];
            const auto found = ids.find(compose(candidate));
            if (found == ids.end()) continue;
            if (l == 1) single = true;
            const float score = *pieces[static_cast<size_t>(found->second)].score + best[i];
            if (score > best[i + l]) best[i + l] = score, back[i + l] = {found->second, i};
        }
        if (!single && best[i] + t.unknownScore() > best[i + 1])
            best[i + 1] = best[i] + t.unknownScore(), back[i + 1] = {-1, i};
    }
    std::vector<int> path;
    for (size_t at = n; at > 0; at = back[at].second) path.push_back(back[at].first);
    std::reverse(path.begin(), path.end());
    path.erase(std::remove(path.begin(), path.end(), -1), path.end());  // no byte pieces in these models
    return path;
}

}  // namespace

TEST(SentencePieceTokenizerTest, MarksAndDecomposedTextMatchLikeComposedText) {
    // Letters and marks of several combining classes, precomposed letters, a letter with two marks,
    // singletons (OHM SIGN, KELVIN SIGN), Hangul as a syllable and as jamo.
    const std::vector<std::string> alphabet = {"e",      "a",      "s",      "u",      " ",      "\u00E9",
                                               "\u0301", "\u0323", "\u0327", "\u0308", "\u0304", "\u0307",
                                               "\u01D6", "\u1E69", "\u2126", "\u03A9", "\u212A", "K",
                                               "\uAC00", "\u1100", "\u1161"};
    std::uint32_t state = 7;
    const auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    const auto randomText = [&](std::uint32_t maxLength) {
        std::string text;
        for (std::uint32_t k = 0, length = 1 + next(maxLength); k < length; ++k)
            text += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
        return text;
    };
    for (int model = 0; model < 30; ++model) {
        std::vector<Piece> pieces = {{bar, -2.f}};
        for (int p = 0; p < 40; ++p)
            pieces.push_back({randomText(5), -static_cast<float>(1 + next(50)) / 10.f});
        const auto t = tokenizer(pieces);
        for (int line = 0; line < 40; ++line) {
            const std::string text = randomText(24);
            ASSERT_EQ(t.encode(text), referenceEncode(t, pieces, text))
                << "model " << model << ", text " << text;
        }
    }
}

TEST(SentencePieceTokenizerTest, DecomposedTextCostsWhatComposedTextCosts) {
    // Pieces of 1 to 32 "é": each decomposed candidate of up to 64 scalars may be one.
    std::vector<Piece> pieces = {{bar, -1.f}, {"e", -5.f}, {"\u0301", -5.f}};
    std::string piece;
    for (int k = 1; k <= 32; ++k) pieces.push_back({piece += "\u00E9", -1.f - 0.01f * static_cast<float>(k)});
    const auto t = tokenizer(pieces);
    std::string composed, decomposed;
    for (int i = 0; i < 100000; ++i) composed += "\u00E9", decomposed += "e\u0301";
    auto start = quillet::test::threadProcessorSeconds();
    const auto fromComposed = t.encode(composed);
    const double composedSeconds = quillet::test::threadProcessorSeconds() - start;
    start = quillet::test::threadProcessorSeconds();
    const auto fromDecomposed = t.encode(decomposed);
    const double decomposedSeconds = quillet::test::threadProcessorSeconds() - start;
    EXPECT_EQ(fromDecomposed, fromComposed);
    // Composing every candidate afresh took some 60 times longer; the decomposed walk itself costs up to
    // 8 times the composed one under the sanitizers, so the bound sits well between the two.
    EXPECT_LT(decomposedSeconds, 20 * composedSeconds + 0.5)
        << "composed " << composedSeconds << " s, decomposed " << decomposedSeconds << " s";
}
