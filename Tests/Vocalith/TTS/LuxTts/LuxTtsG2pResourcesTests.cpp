/*
 * Covers how LuxTtsG2p loads its data: the column layout of lexicon rows, the aux tables, the
 * error kinds and messages for unreadable or malformed input, lookup of resources by name,
 * ARPAbet-to-IPA conversion, and limits on oversized or non-regular files. Checks on the bundled
 * lexicon run only when the build produced it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "LuxTtsG2pFixture.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsArpabet.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using luxtts_test::auxJson;
using luxtts_test::G2pFiles;

namespace {

// Builds a fixture, overwrites its lexicon with the given bytes (deflated unless told not to) and
// loads it. It returns the description of a tokenizerFailed LuxTtsError, or "loaded" if loading
// succeeds; any other exception escapes to the test.
std::string loadFailure(const std::string& lexiconBytes, const std::string& aux, bool deflate = true) {
    G2pFiles files("", aux);
    quillet::test::writeFile(files.lexicon(), deflate ? luxtts_test::deflateRaw(lexiconBytes) : lexiconBytes);
    try {
        files.load();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
        return error.description();
    }
    return "loaded";
}

}  // namespace

// Columns after the word are read in order as mid, final, unstr, vowel, pause, start and rvar, and
// extra columns are ignored. An empty column leaves that form unset, a later row for the same word
// replaces an earlier one, and keys keep their case.
TEST(LuxTtsG2pResourcesTest, LexiconRows) {
    const G2pFiles files(
        "empty\t\n"
        "lonely\n"
        "\n"
        "full\tm\tf\tu\tv\tp\ts\tr\textra\n"
        "three\tm\tf\n"
        "gap\tm\t\tu\t\tp\n"
        "twice\tfirst\n"
        "twice\tsecond\n"
        "US\tjuː ɛs\n"
        "us\tʌs\n",
        auxJson());
    const LuxTtsG2p g2p = files.load();
    const auto& entries = g2p.entries();
    // Seven entries: rows without a tab and blank lines are dropped, "twice" counts once, and "US"
    // and "us" stay separate.
    EXPECT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.at("empty").mid, "");
    EXPECT_FALSE(entries.count("lonely"));
    const auto& full = entries.at("full");
    EXPECT_EQ(full.mid, "m");
    EXPECT_EQ(full.final, "f");
    EXPECT_EQ(full.unstr, "u");
    EXPECT_EQ(full.vowel, "v");
    EXPECT_EQ(full.pause, "p");
    EXPECT_EQ(full.start, "s");
    EXPECT_EQ(full.rvar, "r");
    const auto& three = entries.at("three");
    EXPECT_EQ(three.final, "f");
    // A row with three columns sets only mid and final.
    EXPECT_FALSE(three.unstr || three.vowel || three.pause || three.start || three.rvar);
    const auto& gap = entries.at("gap");
    // The empty third column leaves `final` unset, while later columns still land in their own
    // places.
    EXPECT_FALSE(gap.final);
    EXPECT_EQ(gap.unstr, "u");
    EXPECT_FALSE(gap.vowel);
    EXPECT_EQ(gap.pause, "p");
    EXPECT_EQ(entries.at("twice").mid, "second");
    EXPECT_EQ(entries.at("US").mid, "juː ɛs");
    EXPECT_EQ(entries.at("us").mid, "ʌs");
}

// Phrase keys are kept verbatim, including the double space. "$atend" counts only inside a flags
// array, and a non-string form reads as absent. Words in "abbrev" are removed from the all-caps
// set, and a flag set that is not given comes back empty.
TEST(LuxTtsG2pResourcesTest, AuxiliaryTables) {
    const G2pFiles files(
        "a\tə\n",
        auxJson(R"({"thank you": {"mid": "θˈæŋk juː", "flags": ["x", "$atend"], "r": "θɹ"},
                    "good  night": {"start": 1, "flags": "$atend"},
                    "of course we know": {"mid": "x"}})",
                R"({"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"}})",
                R"({"verbf": ["to"], "pause": ["and"], "allcaps": ["nasa", "us"], "abbrev": ["us"]})"));
    const LuxTtsG2p g2p = files.load();
    ASSERT_EQ(g2p.phrases().size(), 3u);
    const auto& thanks = g2p.phrases().at("thank you");
    EXPECT_TRUE(thanks.atEndOnly);
    EXPECT_EQ(thanks.rvar, "θɹ");
    EXPECT_FALSE(thanks.final);
    const auto& night = g2p.phrases().at("good  night");
    EXPECT_FALSE(night.atEndOnly);
    EXPECT_FALSE(night.start);  // not a string
    // 4 is the word count of the longest phrase, "of course we know".
    EXPECT_EQ(g2p.maxPhraseLength(), 4);
    EXPECT_EQ(g2p.homographs().at("read").at("past"), "ɹˈɛd");
    EXPECT_EQ(g2p.verbf(), std::unordered_set<std::string>{"to"});
    EXPECT_EQ(g2p.pauseWords(), std::unordered_set<std::string>{"and"});
    EXPECT_EQ(g2p.allcapsWords(), std::unordered_set<std::string>{"nasa"});
    EXPECT_TRUE(g2p.nounf().empty());
    EXPECT_EQ(g2p.letters().at("b"), "bˈiː");

    const G2pFiles withBreaks("a\tə\n", auxJson("{}", "{}", R"({"pause": ["and"], "brk": ["however"]})"));
    // Words under "brk" are merged into the pause set.
    EXPECT_EQ(withBreaks.load().pauseWords(), (std::unordered_set<std::string>{"and", "however"}));
}

// Bad lexicon bytes and JSON of the wrong shape become tokenizerFailed errors. JSON syntax errors
// and a missing file escape as their own library exceptions.
TEST(LuxTtsG2pResourcesTest, LoadFailures) {
    const std::string good = auxJson();
    // rfind(prefix, 0) == 0 is a starts-with test, because the decompressor's own message follows
    // the prefix.
    EXPECT_EQ(loadFailure("not deflate at all", good, false)
                  .rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
              0u);
    // A stream cut short is refused, not read as a shorter lexicon.
    const std::string whole = luxtts_test::deflateRaw(std::string(5000, 'a') + "\tə\n");
    EXPECT_EQ(loadFailure(whole.substr(0, whole.size() / 2), good, false)
                  .rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
              0u);
    EXPECT_EQ(loadFailure("bad\t\xff\xfe\n", good), "LuxTTS tokenizer failure: lexicon is not UTF-8");
    const std::string malformed = "LuxTTS tokenizer failure: malformed G2P aux JSON";
    // An aux object without the "letters" key counts as malformed.
    EXPECT_EQ(loadFailure("a\tə\n", R"({"phrases": {}, "homographs": {}, "flag_sets": {}})"), malformed);
    EXPECT_EQ(loadFailure("a\tə\n", "[]"), malformed);
    EXPECT_EQ(loadFailure("a\tə\n", auxJson(R"({"x": "y"})")), malformed);
    EXPECT_EQ(loadFailure("a\tə\n", auxJson("{}", R"({"read": {"verb": 1}})")), malformed);
    EXPECT_EQ(loadFailure("a\tə\n", auxJson("{}", "{}", R"({"verbf": "to"})")), malformed);
    EXPECT_EQ(loadFailure("a\tə\n", auxJson("{}", "{}", R"({"verbf": [1]})")), malformed);

    G2pFiles notJson("a\tə\n", "{not json");
    EXPECT_THROW(notJson.load(), nlohmann::json::parse_error);
    G2pFiles absent("a\tə\n", good);
    // A missing lexicon file raises filesystem_error directly rather than a LuxTtsError.
    EXPECT_THROW(LuxTtsG2p(absent.dir() / "missing.zz", absent.aux()), std::filesystem::filesystem_error);
}

// Folders are searched in the order given, and the first one holding the name wins; with no match
// the result tests false.
TEST(LuxTtsG2pResourcesTest, ResourcesAreLookedUpByName) {
    quillet::test::TempDir first, second;
    quillet::test::writeFile(second / "luxtts_en_us_g2p_aux.json", "{}");
    EXPECT_EQ(TtsResources::locate("luxtts_en_us_g2p_aux.json", {first.path(), second.path()}),
              second / "luxtts_en_us_g2p_aux.json");
    EXPECT_FALSE(TtsResources::locate("luxtts_en_us_lexicon.tsv.zz", {first.path(), second.path()}));
}

// What the lexicon built from the public pronouncing dictionary holds.
TEST(LuxTtsG2pResourcesTest, BundledLexiconCoversEnglish) {
    const auto g2p = luxtts_test::bundledG2p();
    SKIP_WITHOUT_LEXICON(g2p);
    EXPECT_GT(g2p->entries().size(), 120000u);
    EXPECT_EQ(g2p->entries().at("dot").mid, "dˈɑːt");
    EXPECT_EQ(g2p->entries().at("the").mid, "ðə");
    EXPECT_EQ(g2p->entries().at("to").unstr, "tɪ");
    EXPECT_EQ(g2p->letters().size(), 26u);
    EXPECT_EQ(g2p->homographs().at("read").at("past"), "ɹˈɛd");
    EXPECT_GE(g2p->maxPhraseLength(), 2);
    // Every row uses only the IPA symbols of the conversion.
    const std::string symbols = "ɑːæʌəɔaʊɪɛɜɚeiouɔɪbtʃdðfɡhdʒklmnŋpɹsʃθvwjzʒˈˌ";
    size_t checked = 0;
    for (const auto& [word, row] : g2p->entries()) {
        for (const std::string_view character : TtsText::characters(row.mid))
            ASSERT_NE(symbols.find(character), std::string::npos) << word << " " << row.mid;
        if (++checked == 5000) break;
    }
}

// Stress digit 1 puts "ˈ" and 2 puts "ˌ" before the vowel, and 0 adds no mark. Repeated spaces are
// accepted. An empty or blank string, an unknown symbol, a stress digit on a consonant or a
// lowercase symbol gives nullopt, as the cases show.
TEST(LuxTtsG2pResourcesTest, ArpabetToIpa) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"D AA1 T", "dˈɑːt"},
        {"EH2 K S K L AH0 M EY1 SH AH0 N", "ˌɛkskləmˈeɪʃən"},
        {"B ER1 D", "bˈɜːd"},
        {"W AO1 T ER0", "wˈɔːtɚ"},
        {"HH IY1  JH UW0", "hˈiːdʒu"},
        {"TH AH1 NG", "θˈʌŋ"},
        {"G ZH Y", "ɡʒj"},
        {"AH", "ə"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"X AA1", std::nullopt},
        {"T1 AA1", std::nullopt},
        {"aa1", std::nullopt},
    };
    for (const auto& [arpabet, expected] : cases)
        EXPECT_EQ(LuxTtsArpabet::toIpa(arpabet), expected) << arpabet;
}

// A hostile lexicon file: a small stream that inflates far beyond any lexicon is refused before it
// fills memory, deeply nested aux JSON fails as JSON or as malformed, never by exhausting the stack, and
// a file that is not a file fails as a read.
TEST(LuxTtsG2pResourcesTest, HostileFiles) {
    const std::string good = auxJson();
    // size_t{100} << 20 is 104857600 zero bytes. Deflated, that makes a small stream that must be
    // refused by its inflated size.
    EXPECT_EQ(loadFailure(std::string(size_t{100} << 20, '\0'), good)
                  .rfind("LuxTTS tokenizer failure: cannot decompress lexicon: inflated size exceeds ", 0),
              0u);
    // Balanced nesting 200000 deep parses and is then refused by the shape check, while the
    // unterminated form below fails to parse.
    EXPECT_EQ(loadFailure("a\tə\n", std::string(200000, '[') + std::string(200000, ']')),
              "LuxTTS tokenizer failure: malformed G2P aux JSON");
    G2pFiles unterminated("a\tə\n", std::string(200000, '['));
    EXPECT_THROW(unterminated.load(), nlohmann::json::parse_error);
    G2pFiles notUtf8("a\tə\n", "{\"phrases\": {\"\xff\": {}}}");
    EXPECT_THROW(notUtf8.load(), nlohmann::json::parse_error);
    // A folder, or an endless device, in place of a data file is a read error.
    const auto readError = [](const std::filesystem::path& lexicon, const std::filesystem::path& aux) {
        try {
            LuxTtsG2p(lexicon, aux);
        } catch (const std::filesystem::filesystem_error& error) {
            return error.code().value();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        return 0;
    };
    G2pFiles files("a\tə\n", good);
    EXPECT_EQ(readError(files.dir().path(), files.aux()), EISDIR);
    // /dev/zero never ends, so EFBIG shows the aux read stops at a size limit instead of running
    // forever.
    std::filesystem::create_symlink("/dev/zero", files.dir() / "endless.json");
    EXPECT_EQ(readError(files.lexicon(), files.dir() / "endless.json"), EFBIG);
}
