/*
 * Drives the loading of custom vocabulary files end to end. loadFile writes the contents to a
 * temporary file, captures process output while loadVocabularyFile reads it, and returns the
 * context with that log. The first non-blank byte, after any byte-order mark, picks the JSON
 * reader or the line reader. Both readers sanitise terms, drop repeats and enforce the size
 * limits, raising CustomVocabularyError for limits and nlohmann::json exceptions for malformed
 * JSON. CustomVocabularyConfig is checked separately for how it writes a file back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"

using namespace vocalith;
using quillet::test::CaptureFd;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace {

// Pairs the loaded context with whatever was written to the captured descriptor during loading.
struct Loaded {
    CustomVocabularyContext context;
    std::string log;
};

Loaded loadFile(const std::string& contents) {
    TempDir dir;
    const auto file = dir / "vocabulary.txt";
    writeFile(file, contents);
    // The capture starts before loading, so the sanitiser's warnings end up in the log.
    CaptureFd capture;
    auto context = CustomVocabularyContext::loadVocabularyFile(file);
    return {std::move(context), capture.finish()};
}

std::vector<std::string> texts(const CustomVocabularyContext& context) {
    std::vector<std::string> result;
    for (const auto& term : context.terms) result.push_back(term.text);
    return result;
}

}  // namespace

TEST(CustomVocabularyFile, FormIsChosenByFirstNonBlankByte) {
    // Newlines, a carriage return and a tab before the brace are skipped, so the JSON reader is
    // used. A JSON term without a weight keeps none, unlike the line form's 10.
    const auto json = loadFile("\n \r\n\t{\"terms\": [{\"text\": \"Postgres\"}], \"alpha\": 0.7}");
    EXPECT_EQ(texts(json.context), std::vector<std::string>{"Postgres"});
    EXPECT_FLOAT_EQ(json.context.alpha, 0.7f);
    EXPECT_FALSE(json.context.terms[0].weight.has_value());

    // A byte-order mark in front of the object must not send the file to the line reader, which would
    // make a term of every line of JSON.
    const auto marked = loadFile("\xEF\xBB\xBF{\"terms\": [{\"text\": \"Kubernetes\"}]}");
    EXPECT_EQ(texts(marked.context), std::vector<std::string>{"Kubernetes"});

    // An empty or all-blank file gives no terms and a context equal to the default one.
    for (const std::string blank : {"", "  \n\n\t "}) {
        const auto lines = loadFile(blank);
        EXPECT_TRUE(lines.context.terms.empty());
        EXPECT_EQ(lines.context, CustomVocabularyContext{});
    }
}

TEST(CustomVocabularyFile, JsonThresholdsAndTermFields) {
    // Out-of-range minSimilarity values are clamped to 0 and 1, and unknown keys are ignored.
    // Blank aliases survive, a null weight counts as absent, and a missing alpha reads as 0.5.
    const auto loaded = loadFile(R"({"terms": [
        {"text": "GitHub", "weight": 2, "aliases": ["git hub", "  "], "tokenIds": [5, 6], "ctcTokenIds": [7],
         "minSimilarity": 1.7, "unknown": true},
        {"text": "Acme", "minSimilarity": -0.2, "aliases": [" "], "weight": null}],
        "minCtcScore": -9, "minSimilarity": 0.6, "minCombinedConfidence": 0.4, "minTermLength": 2})");
    const auto& context = loaded.context;
    ASSERT_EQ(context.terms.size(), 2u);
    EXPECT_FLOAT_EQ(context.alpha, 0.5f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -9.0f);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.6f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.4f);
    EXPECT_EQ(context.minTermLength, 2);

    const auto& github = context.terms[0];
    EXPECT_EQ(github.textLowercased, "github");
    EXPECT_EQ(github.weight, 2.0f);
    EXPECT_EQ(github.aliases, (std::vector<std::string>{"git hub", "  "}));
    EXPECT_EQ(github.tokenIds, (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(github.ctcTokenIds, (std::vector<int64_t>{7}));
    EXPECT_EQ(github.minSimilarity, 1.0f);
    // Writing the term back leaves out the unknown key and gives the weight as a float and the
    // similarity as clamped.
    EXPECT_EQ(
        github.toJson().dump(),
        R"({"text":"GitHub","weight":2.0,"aliases":["git hub","  "],"tokenIds":[5,6],"ctcTokenIds":[7],)"
        R"("minSimilarity":1.0})");

    const auto& acme = context.terms[1];
    EXPECT_EQ(acme.minSimilarity, 0.0f);
    EXPECT_EQ(acme.aliases, (std::vector<std::string>{" "}));
    EXPECT_FALSE(acme.weight.has_value());
}

// The file's record keeps what the file says: thresholds it leaves out stay out when written back, and the
// keys come out in a fixed order whatever order the file used.
TEST(CustomVocabularyFile, ConfigurationRecordWritesItsKeysInOrder) {
    // The keys arrive scrambled and leave as alpha, then terms, then the four thresholds. The
    // term's similarity of 2 is clamped and its extra key dropped.
    const auto full = CustomVocabularyConfig::fromJson(nlohmann::json::parse(
        R"({"minTermLength": 4, "minCombinedConfidence": 0.5, "minSimilarity": 0.25, "minCtcScore": -8,)"
        R"( "terms": [{"minSimilarity": 2, "text": "Postgres", "extra": 1}], "alpha": 0.75})"));
    EXPECT_EQ(full.toJson().dump(),
              R"({"alpha":0.75,"terms":[{"text":"Postgres","minSimilarity":1.0}],"minCtcScore":-8.0,)"
              R"("minSimilarity":0.25,"minCombinedConfidence":0.5,"minTermLength":4})");
    const auto sparse =
        CustomVocabularyConfig::fromJson(nlohmann::json::parse(R"({"terms": [], "alpha": null})"));
    EXPECT_FALSE(sparse.alpha.has_value());
    EXPECT_EQ(sparse.toJson().dump(), R"({"terms":[]})");
}

TEST(CustomVocabularyFile, MalformedJsonFails) {
    // Each case throws: no terms, a term without text, a weight that is a string or a boolean, a
    // fractional token id or minTermLength, a number beyond the float range such as 1e300 or
    // -1e39, and a truncated document.
    const std::string cases[] = {
        R"({"alpha": 1})",
        R"({"terms": [{"weight": 1}]})",
        R"({"terms": [{"text": "a", "weight": "heavy"}]})",
        R"({"terms": [{"text": "a", "weight": true}]})",
        R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
        R"({"terms": [{"text": "a"}], "minTermLength": 2.5})",
        R"({"terms": [{"text": "a", "minSimilarity": 1e300}]})",
        R"({"terms": [{"text": "a"}], "alpha": -1e39})",
        R"({"terms": [{"text": "a"}])",
    };
    for (const auto& contents : cases) {
        EXPECT_THROW(loadFile(contents), nlohmann::json::exception) << contents;
    }
    // An empty terms array is valid.
    EXPECT_TRUE(loadFile(R"({"terms": []})").context.terms.empty());
    // A missing file throws too; only std::exception is required of it.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile("/nonexistent/vocabulary.json"), std::exception);
}

TEST(CustomVocabularyFile, JsonTermsAreSanitisedAndWarned) {
    // Each term trips a different warning: an accented letter, digits, an ampersand, and a tab
    // between words. A term that is only a tab becomes empty and is dropped. Surrounding spaces
    // are neither trimmed nor warned about.
    const auto loaded = loadFile(
        "{\"terms\": [{\"text\": \"Caf\u00e9\"}, {\"text\": \"R2-D2\"}, {\"text\": \"AT&T\"}, {\"text\": \" "
        "padded \"},"
        "{\"text\": \"New\\tYork\"}, {\"text\": \"\\t\"}, {\"text\": \"Plain\"}]}");
    // The tab becomes a space: gluing the words would make a term no one says.
    EXPECT_EQ(texts(loaded.context),
              (std::vector<std::string>{"Caf\u00e9", "R2-D2", "AT&T", " padded ", "New York", "Plain"}));
    // Warnings quote the term as written, before the tab became a space.
    const auto& log = loaded.log;
    EXPECT_NE(log.find("Term 'Caf\u00e9': contains diacritics - consider adding ASCII alias"),
              std::string::npos);
    EXPECT_NE(log.find("Term 'R2-D2': contains numbers"), std::string::npos);
    EXPECT_NE(log.find("Term 'AT&T': contains unusual characters"), std::string::npos);
    EXPECT_NE(log.find("Term 'New\tYork': contains control characters"), std::string::npos);
    EXPECT_NE(log.find("Term '\t': contains control characters"), std::string::npos);
    EXPECT_NE(log.find("Term '\t' is empty after sanitization, skipping"), std::string::npos);
    EXPECT_EQ(log.find("Plain"), std::string::npos);
    EXPECT_EQ(log.find("padded"), std::string::npos);
}

TEST(CustomVocabularyFile, SanitiserWarningsInOrder) {
    // The warnings come in a fixed order, control characters first, not in the order their
    // characters appear.
    const auto result = CustomVocabularyContext::sanitizeVocabularyTerm("\xC3\xA9\t5!");
    EXPECT_EQ(result.sanitized, "\xC3\xA9 5!");
    EXPECT_EQ(result.warnings, (std::vector<std::string>{"contains control characters",
                                                         "contains diacritics - consider adding ASCII alias",
                                                         "contains numbers", "contains unusual characters"}));
    // A format character that is not white space stays.
    EXPECT_EQ(CustomVocabularyContext::sanitizeVocabularyTerm("a\u200Db").sanitized, "a\u200Db");
}

TEST(CustomVocabularyFile, LineForm) {
    // The first colon splits the term from its comma-separated aliases, and blank aliases vanish.
    // Lines whose first non-space is # and lines with an empty term are dropped, while a # later
    // in a line is text. U+2028 ends a line like a newline, terms are trimmed, and a tab inside
    // becomes a space.
    const auto loaded = loadFile(
        "Foo: Bar, , Baz\r\n"
        "  # a comment\n"
        ": orphan\n"
        "a:b:c\n"
        "\n"
        "C# developers\u2028"
        "  Kubernetes  \n"
        "Tab\tInside\n"
        "Empty: \n");
    const auto& terms = loaded.context.terms;
    EXPECT_EQ(texts(loaded.context),
              (std::vector<std::string>{"Foo", "a", "C# developers", "Kubernetes", "Tab Inside", "Empty"}));
    ASSERT_EQ(terms.size(), 6u);
    EXPECT_EQ(terms[0].aliases, (std::vector<std::string>{"Bar", "Baz"}));
    EXPECT_EQ(terms[1].aliases, (std::vector<std::string>{"b:c"}));
    // Neither a line without a colon nor one whose alias list is blank gets aliases.
    EXPECT_FALSE(terms[3].aliases.has_value());
    EXPECT_FALSE(terms[5].aliases.has_value());
    for (const auto& term : terms) {
        // Every line-form term gets weight 10 and no CTC token ids.
        EXPECT_EQ(term.weight, 10.0f);
        EXPECT_FALSE(term.ctcTokenIds.has_value());
    }
    // The line reader logs nothing for this input, not even for the tab.
    EXPECT_TRUE(loaded.log.empty()) << loaded.log;
    // With no thresholds in the file, minSimilarity reads 0.52.
    EXPECT_FLOAT_EQ(loaded.context.minSimilarity, 0.52f);
}

// Repeats of a term are read once; a vocabulary past the bounds is refused whole, in either form.
TEST(CustomVocabularyFile, RepeatsAreReadOnceAndTheBoundsAreKept) {
    std::string repeated;
    // A hundred thousand copies of word collapse into one term, but word with an alias is a
    // different entry, so two remain. In JSON, a weight likewise makes the third a its own term.
    for (int i = 0; i < 100000; ++i) repeated += "word\n";
    repeated += "word: alias\n";
    EXPECT_EQ(texts(loadFile(repeated).context), (std::vector<std::string>{"word", "word"}));
    EXPECT_EQ(
        texts(loadFile(R"({"terms": [{"text": "a"}, {"text": "a"}, {"text": "a", "weight": 2}]})").context),
        (std::vector<std::string>{"a", "a"}));

    std::string many;
    // One term past maxTerms: the message gives 10001 against 10000.
    for (std::size_t i = 0; i <= CustomVocabularyContext::maxTerms; ++i)
        many += "term" + std::to_string(i) + "\n";
    // One character past the limit of 100 for terms and aliases.
    const std::string long_(CustomVocabularyContext::maxTermCharacters + 1, 'x');
    // Aliases: too many for one term, in either form; too many in all; one too long.
    std::string aliases, aliasesJson;
    // One alias past the per-term limit, built for both the line form and the JSON form.
    for (std::size_t i = 0; i <= CustomVocabularyContext::maxAliasesPerTerm; ++i) {
        aliases += (i ? "," : "") + std::string("a") + std::to_string(i);
        aliasesJson += (i ? "," : "") + std::string("\"a") + std::to_string(i) + "\"";
    }
    std::string manyAliased;
    // Terms 0 to 500 each get 100 aliases, 50100 in all. That passes the 50000 total while staying
    // far under the term limit.
    for (std::size_t term = 0; term * 100 <= CustomVocabularyContext::maxAliases; ++term) {
        manyAliased += "term" + std::to_string(term) + ":";
        for (int i = 0; i < 100; ++i) manyAliased += (i ? "," : "") + std::string("b") + std::to_string(i);
        manyAliased += "\n";
    }
    // Long texts are quoted by their first twenty characters and an ellipsis. A term that is both
    // too long and over-aliased is reported for its length.
    const struct {
        std::string contents;
        std::string message;
    } cases[] = {
        {many, "The custom vocabulary holds 10001 terms, more than the 10000 one vocabulary may hold"},
        {"short\n" + long_ + "\n",
         "The custom vocabulary term \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 a "
         "term may have"},
        {R"({"terms": [{"text": ")" + long_ + R"("}]})",
         "The custom vocabulary term \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 a "
         "term may have"},
        {"Kubernetes: " + aliases + "\n",
         "The custom vocabulary term \"Kubernetes\" has 101 aliases, more than the 100 a term may have"},
        {R"({"terms": [{"text": "Kubernetes", "aliases": [)" + aliasesJson + "]}]}",
         "The custom vocabulary term \"Kubernetes\" has 101 aliases, more than the 100 a term may have"},
        {manyAliased, "The custom vocabulary holds more than the 50000 aliases one vocabulary may hold"},
        // A term too long that also has too many aliases is not quoted whole.
        {long_ + ": " + aliases + "\n",
         "The custom vocabulary term \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 a "
         "term may have"},
        {R"({"terms": [{"text": ")" + long_ + R"(", "aliases": [)" + aliasesJson + "]}]}",
         "The custom vocabulary term \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 a "
         "term may have"},
        {"Kubernetes: k8s, " + long_ + "\n",
         "The custom vocabulary alias \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 an "
         "alias may have"},
        {R"({"terms": [{"text": "Kubernetes", "aliases": ["k8s", ")" + long_ + R"("]}]})",
         "The custom vocabulary alias \"xxxxxxxxxxxxxxxxxxxx…\" is 101 characters long, more than the 100 an "
         "alias may have"},
    };
    // Only CustomVocabularyError is caught. A load that succeeds fails the case, and any other
    // exception leaves the test.
    for (const auto& c : cases) {
        try {
            loadFile(c.contents);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const CustomVocabularyError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}
