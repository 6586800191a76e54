/*
 * Tests for loading a lexicon cache JSON file into its three collections: `lower` and
 * `caseSensitive` word-to-phoneme maps and a set of h-aspiré words. The tests cover accepted
 * shapes, normalisation of keys and duplicates, whole-file rejection of malformed content with an
 * input-processing error that names the file, and resilience to deep nesting and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace {

// Always writes to the same file name, so every error message can be checked against
// "fr_lexicon_cache.json".
KokoroAneLexicon load(const TempDir& dir, const std::string& json) {
    writeFile(dir / "fr_lexicon_cache.json", json);
    return KokoroAneLexicon::contentsOf(dir / "fr_lexicon_cache.json");
}

}  // namespace

TEST(KokoroAneLexiconTest, ReadsTheThreeCollections) {
    TempDir dir;
    // Only `lower` must be present. The other two collections default to empty.
    auto lexicon = load(dir, R"({"lower": {}})");
    EXPECT_TRUE(lexicon.lower.empty() && lexicon.caseSensitive.empty() && lexicon.hAspireWords.empty());
    // A null collection counts as absent, unknown members such as "other" are ignored, and an
    // empty phoneme array becomes the empty string.
    lexicon = load(dir, R"({"lower": {"x": []}, "caseSensitive": null, "hAspire": null, "other": 3})");
    EXPECT_TRUE(lexicon.caseSensitive.empty() && lexicon.hAspireWords.empty());
    EXPECT_EQ(lexicon.lower.at("x"), "");

    // A key written with a combining accent is found under its composed form.
    lexicon = load(dir, R"({"lower": {"ab": ["a", "b"], "Paris": ["paʁˈi"], "e\u0301te\u0301": ["ete"]},
                            "caseSensitive": {"SNCF": ["ɛs"]}, "hAspire": ["haricot", "haricot", "héros"]})");
    // Phoneme arrays are joined with no separator, so ["a", "b"] becomes "ab".
    EXPECT_EQ(lexicon.lower.at("ab"), "ab");
    // Keys in `lower` keep their case. No lowercasing is applied on load.
    EXPECT_EQ(lexicon.lower.count("Paris"), 1u);
    EXPECT_EQ(lexicon.lower.count("paris"), 0u);
    EXPECT_EQ(lexicon.lower.at("\u00e9t\u00e9"), "ete");
    EXPECT_EQ(lexicon.caseSensitive.at("SNCF"), "ɛs");
    // The repeated "haricot" collapses into a single set member.
    EXPECT_EQ(lexicon.hAspireWords, (std::unordered_set<std::string>{"haricot", "héros"}));
    EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
}

TEST(KokoroAneLexiconTest, BadFilesFailWholly) {
    TempDir dir;
    // Rejected in order: a top-level array, a missing `lower`, a string where an array belongs, a
    // number inside an array, a string `hAspire`, an array `caseSensitive`, truncated JSON and an
    // empty file.
    const std::vector<std::string> bad = {
        "[1, 2]", R"({"caseSensitive": {}})", R"({"lower": {"a": "b"}})", R"({"lower": {"a": [1]}})",
        R"({"lower": {}, "hAspire": "h"})", R"({"lower": {}, "caseSensitive": []})", "{\"lower\": {", ""};
    for (const std::string& json : bad) {
        try {
            load(dir, json);
            ADD_FAILURE() << "accepted " << json;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            // `rfind` anchored at position 0 is a prefix test: the message must start with this
            // exact text.
            EXPECT_EQ(error.errorDescription().rfind("KokoroAne input processing failed: Failed to load lexicon cache "
                                                     "fr_lexicon_cache.json: ", 0), 0u)
                << error.errorDescription();
        }
    }
    try {
        // A missing file reports the same load failure, naming the file that was requested.
        KokoroAneLexicon::contentsOf(dir / "es_lexicon_cache.json");
        ADD_FAILURE() << "read a missing file";
    } catch (const KokoroAneError& error) {
        EXPECT_NE(error.errorDescription().find("Failed to load lexicon cache es_lexicon_cache.json: "), std::string::npos);
    }
}

TEST(KokoroAneLexiconTest, HostileFiles) {
    TempDir dir;
    // Deep nesting in a member the reader passes over does not exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(load(dir, R"({"lower": {"a": ["b"]}, "other": )" + deep + "}").lower.count("a"));
    // The same word written twice, or once composed and once decomposed, keeps one entry.
    const auto twice = load(dir, R"({"lower": {"\u00e9": ["x"], "e\u0301": ["x"], "a": ["1"], "a": ["2"]}})");
    // Two entries remain: the composed and decomposed "é" merge, and the two "a" keys merge. Which
    // of the two "a" values survives is not checked.
    EXPECT_EQ(twice.lower.size(), 2u);
    // Bytes that are not UTF-8 fail the load, and the message quoting them stays valid text.
    for (const std::string& json : {std::string("{\"lower\": {\"\xff\xfe\": []}}"), std::string("{\"lower\": {\"a\": [\"\xc3\"]}}"),
                                    std::string(R"({"lower": {"\ud800": []}})"), std::string(100000, '[')}) {
        try {
            load(dir, json);
            ADD_FAILURE() << "accepted " << json.substr(0, 40);
        } catch (const KokoroAneError& error) {
            const std::string& text = error.errorDescription();
            // Decoding the message to scalars and re-encoding it must reproduce the same bytes.
            EXPECT_EQ(TtsText::utf8(TtsText::scalars(text)), text) << text;
        }
    }
}
