/*
 * Tests the BPE tokenizer and the CTC tokenizer built on it. A fixture tokenizer.json is written
 * into a temporary folder and loaded. The fixture maps single letters to ids 1 to 26 and the word
 * mark to 30, and adds merged pieces. Its merges are applied by their position in the list, and
 * its added tokens override vocabulary ids. The cases cover casing and width folding, merge order,
 * unknown-piece fallbacks, error kinds with their exact messages, hostile inputs, variant
 * encodings, the default folder and speed on a long merge list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

using namespace vocalith;
using nlohmann::json;
using quillet::test::TempDir;

namespace {

// A small tokenizer: single letters 1..26 in alphabet order, the word mark, and a few merged pieces.
json fixtureTokenizer() {
    json vocab = json::object();
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = c - 'a' + 1;
    // The word mark stands in for a space, so "Hello World" begins with 30 and has another 30
    // before "world".
    vocab["\u2581"] = 30;
    vocab["he"] = 31;
    vocab["ll"] = 32;
    vocab["hell"] = 33;
    vocab["hello"] = 34;
    vocab["\u2581hello"] = 35;
    vocab["aa"] = 36;
    vocab["<unk>"] = 99;
    vocab["\u2581ok"] = 40;
    vocab["ok"] = 40;
    vocab["o k"] = 41;
    // "lonely" has no space, so it yields no merge. Of the added tokens, only the "ll" entry has
    // both content and an id; the "<pad>" entry lacks an id and the bare 5 is not an object.
    return {{"model",
             {{"type", "BPE"},
              {"vocab", vocab},
              {"merges",
               {"h e", "l l", "he ll", "hell o", "\u2581 hello", "a a", "o k", "\u2581 ok", "lonely"}}}},
            {"added_tokens", json::array({{{"content", "ll"}, {"id", 77}}, {{"content", "<pad>"}}, 5})}};
}

// Overwrites tokenizer.json each time, so one folder can be reused for several documents in a row.
std::shared_ptr<BpeTokenizer> loadJson(const TempDir& dir, const json& document) {
    quillet::test::writeFile(dir / "tokenizer.json", document.dump());
    return BpeTokenizer::load(dir.path());
}

}  // namespace

TEST(BpeTokenizerTests, SymbolsStartAsCharactersWithAndWithoutTheWordMark) {
    TempDir dir;
    json document = fixtureTokenizer();
    document["model"]["merges"] = json::array();
    const auto tokenizer = loadJson(dir, document);
    // Lower-cased, the space becomes the word mark, no merges: one id per character.
    const std::vector<int64_t> world = {30, 23, 15, 18, 12, 4};
    std::vector<int64_t> expected = {30, 8, 5, 12, 12, 15};
    expected.insert(expected.end(), world.begin(), world.end());
    // With the last argument true, a word mark also opens the text; with it false, that first 30
    // is absent.
    EXPECT_EQ(tokenizer->encode("Hello World", false, true), expected);
    expected.erase(expected.begin());
    EXPECT_EQ(tokenizer->encode("Hello World", false, false), expected);
    EXPECT_TRUE(tokenizer->encode("", false, false).empty());
}

TEST(BpeTokenizerTests, MergesApplyByRankAndFoldWidthAndCase) {
    TempDir dir;
    const auto tokenizer = loadJson(dir, fixtureTokenizer());
    // The merges run h+e, l+l, he+ll, hell+o and then mark+hello, giving 35; without the leading
    // mark the result stops at "hello", 34.
    EXPECT_EQ(tokenizer->encode("hello", false, true), (std::vector<int64_t>{35}));
    EXPECT_EQ(tokenizer->encode("hello", false, false), (std::vector<int64_t>{34}));
    // Full-width letters and capitals fold to the ordinary pieces before merging.
    EXPECT_EQ(tokenizer->encode("\uFF28\uFF25\uFF2C\uFF2C\uFF2F", false, false), (std::vector<int64_t>{34}));
    // A merge consumes both symbols, so three a's leave the last one alone.
    EXPECT_EQ(tokenizer->encode("aaa", false, false), (std::vector<int64_t>{36, 1}));
    // An added token wins over the vocabulary's id for the same piece.
    EXPECT_EQ(tokenizer->encode("ll", false, false), (std::vector<int64_t>{77}));
}

TEST(BpeTokenizerTests, MergeEntriesSplitAtTheFirstSpaceAndDropHalves) {
    TempDir dir;
    json document = fixtureTokenizer();
    // The leading spaces are dropped and the entry is split at the next space, giving "a" and "b
    // c". "single" has no space and " " leaves nothing, so neither yields a merge.
    document["model"]["merges"] = {"  a b c", "single", " ", "x y"};
    const auto tokenizer = loadJson(dir, document);
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "b c"}, {"x", "y"}};
    EXPECT_EQ(tokenizer->merges(), expected);
}

TEST(BpeTokenizerTests, UnknownPiecesTakeTheUnknownIdOrZero) {
    TempDir dir;
    // "1" has no piece in the vocabulary, so it takes the <unk> id 99.
    EXPECT_EQ(loadJson(dir, fixtureTokenizer())->encode("a1", false, false), (std::vector<int64_t>{1, 99}));

    json withAddedUnknown = fixtureTokenizer();
    // An added <unk> token takes precedence over the vocabulary's <unk>, giving 3.
    withAddedUnknown["added_tokens"].push_back({{"content", "<unk>"}, {"id", 3}});
    EXPECT_EQ(loadJson(dir, withAddedUnknown)->encode("1", false, false), (std::vector<int64_t>{3}));

    json withoutUnknown = fixtureTokenizer();
    withoutUnknown["model"]["vocab"].erase("<unk>");
    // With no <unk> anywhere, an unknown piece falls back to id 0.
    EXPECT_EQ(loadJson(dir, withoutUnknown)->encode("1", false, false), (std::vector<int64_t>{0}));
}

TEST(BpeTokenizerTests, MalformedFilesFailWithTheirCase) {
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
        BpeTokenizer::Error::Kind kind;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"unigram", [](json& d) { d["model"]["type"] = "Unigram"; },
         BpeTokenizer::Error::Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {"no merges", [](json& d) { d["model"].erase("merges"); }, BpeTokenizer::Error::Kind::missingField,
         "Missing required field: model.merges"},
        {"merge pairs",
         [](json& d) {
             // Merges given as two-element lists instead of "a b" strings are reported as a
             // missing merges field.
             d["model"]["merges"] = {{"h", "e"}};
         },
         BpeTokenizer::Error::Kind::missingField, "Missing required field: model.merges"},
        {"root list", [](json& d) { d = json::array({1}); }, BpeTokenizer::Error::Kind::invalidJSON,
         "Invalid JSON: Root is not a dictionary"},
        {"no model", [](json& d) { d.erase("model"); }, BpeTokenizer::Error::Kind::missingField,
         "Missing required field: model"},
        {"no type", [](json& d) { d["model"].erase("type"); }, BpeTokenizer::Error::Kind::missingField,
         "Missing required field: model.type"},
        {"text id", [](json& d) { d["model"]["vocab"]["a"] = "1"; }, BpeTokenizer::Error::Kind::missingField,
         "Missing required field: model.vocab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        json document = fixtureTokenizer();
        c.damage(document);
        try {
            loadJson(dir, document);
            ADD_FAILURE() << "loaded";
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
    }

    TempDir empty;
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE() << "loaded";
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    quillet::test::writeFile(empty / "tokenizer.json", "{not json");
    // Malformed JSON escapes as the parser's exception, not as a tokenizer error.
    EXPECT_THROW(BpeTokenizer::load(empty.path()), json::parse_error);
}

TEST(BpeTokenizerTests, HostileFilesFailCleanlyOrAreReadAsSpecified) {
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    TempDir dir;
    // A million nested lists, at the root or in place of the model, must not exhaust the stack.
    quillet::test::writeFile(dir / "tokenizer.json", deep);
    EXPECT_THROW(BpeTokenizer::load(dir.path()), BpeTokenizer::Error);
    quillet::test::writeFile(dir / "tokenizer.json", R"({"model": )" + deep + "}");
    EXPECT_THROW(BpeTokenizer::load(dir.path()), BpeTokenizer::Error);

    // Ids past the 64-bit range, or fractional, are not integers.
    for (const char* id : {"18446744073709551615", "1.5", "null"}) {
        SCOPED_TRACE(id);
        quillet::test::writeFile(
            dir / "tokenizer.json",
            std::string(R"({"model": {"type": "BPE", "merges": [], "vocab": {"a": )") + id + "}}}");
        EXPECT_THROW(BpeTokenizer::load(dir.path()), BpeTokenizer::Error);
    }
    // Added tokens of the wrong shape add nothing; the deep one among them is passed over too.
    quillet::test::writeFile(
        dir / "tokenizer.json",
        R"({"model": {"type": "BPE", "merges": [], "vocab": {"a": 1}}, "added_tokens": [)" + deep +
            R"(, {"content": "a", "id": 1.5}, {"content": 7, "id": 2}, {"content": "a", "id": 18446744073709551615}]})");
    // Every added-token entry here is malformed, so "a" keeps its vocabulary id 1.
    EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("a", false, false), (std::vector<int64_t>{1}));
}

TEST(CtcTokenizerTests, LoadingFailuresNameTheFolderOrWrapTheCause) {
    TempDir dir;
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + dir.path().string());
    }
    json document = fixtureTokenizer();
    document["model"]["type"] = "WordPiece";
    quillet::test::writeFile(dir / "tokenizer.json", document.dump());
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        // The wrapper prefixes the BPE tokenizer's message with its own.
        EXPECT_EQ(error.description(),
                  "Failed to initialize tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is "
                  "supported.");
    }
}

TEST(CtcTokenizerTests, VariantsCollapseWhenBothEncodingsAgree) {
    TempDir dir;
    quillet::test::writeFile(dir / "tokenizer.json", fixtureTokenizer().dump());
    const auto tokenizer = CtcTokenizer::load(dir.path());
    EXPECT_EQ(tokenizer->encodeVariants("ok"), (std::vector<std::vector<int64_t>>{{40}}));
    // "hello" encodes to 35 with the leading mark and 34 without; they differ, so both are kept,
    // the marked one first.
    EXPECT_EQ(tokenizer->encodeVariants("hello"), (std::vector<std::vector<int64_t>>{{35}, {34}}));
}

TEST(CtcTokenizerTests, DefaultFolderIsTheSmallModelsFolderUnderTheDataFolder) {
    TempDir dir;
    quillet::test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    const auto folder = dir / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml";
    try {
        CtcTokenizer::load();
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + folder.string());
    }
    std::filesystem::create_directories(folder);
    quillet::test::writeFile(folder / "tokenizer.json", fixtureTokenizer().dump());
    // Loading with no argument reads the default folder, and plain encode includes the leading
    // word mark, giving 35.
    EXPECT_EQ(CtcTokenizer::load()->encode("hello"), (std::vector<int64_t>{35}));
}

TEST(BpeTokenizerTests, ALongTextWithARealSizedMergeListEncodesQuickly) {
    // 600 distinct ideographs joined one pair per pass, by rules behind 30,000 that never apply.
    const auto ideograph = [](int index) {
        // Each index becomes code point 0x4E00 plus that index, written as three UTF-8 bytes.
        const int code = 0x4E00 + index;
        return std::string{static_cast<char>(0xE0 | (code >> 12)),
                           static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code & 0x3F))};
    };
    json document = fixtureTokenizer();
    json merges = json::array();
    // No text here contains "q", so none of these 30,000 merges ever applies, but they fill the
    // rank table ahead of the useful ones.
    for (int i = 0; i < 30000; ++i) merges.push_back("q" + std::to_string(i) + " z");
    std::string text = ideograph(0);
    for (int i = 1; i < 600; ++i) {
        // Each merge joins the prefix built so far to the next ideograph, so 599 merges in
        // sequence fold the 600 characters into the single piece 500.
        merges.push_back(text + " " + ideograph(i));
        text += ideograph(i);
    }
    document["model"]["merges"] = merges;
    document["model"]["vocab"][text] = 500;
    TempDir dir;
    const auto tokenizer = loadJson(dir, document);
    const auto started = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(tokenizer->encode(text, false, false), (std::vector<int64_t>{500}));
    // The measure is thread processor time, so waiting on other processes does not count against
    // the 2-second limit.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, 2.0);
}
