/*
 * Checks LexiconAssetCache, which reads us_lexicon_cache.json from a folder into a lower-case word
 * table and a case-sensitive table of phoneme token lists. ensureLoaded drops tokens outside the
 * allowed set. It throws TTSError of kind processingFailed for a missing file, a file with no
 * allowed entries, or one it cannot parse or read. Once a non-empty case-sensitive table is
 * loaded, later calls do nothing. After an empty one, each call reads and filters again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"

using namespace vocalith;
using quillet::test::TempDir;

namespace {

// The std::ofstream temporary is closed at the end of the statement, so the file is complete
// before ensureLoaded reads it.
void writeLexicon(const TempDir& dir, const std::string& json) { std::ofstream(dir / "us_lexicon_cache.json") << json; }

// Returns the error's payload, or 'no error' when ensureLoaded returns, so each caller's message
// check fails on success.
std::string failure(LexiconAssetCache& cache, const TempDir& dir, const std::unordered_set<std::string>& allowed) {
    try {
        cache.ensureLoaded(dir.path(), allowed);
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        return error.payload();
    }
    return "no error";
}

}  // namespace

TEST(LexiconAssetCacheTest, FiltersTokensAndLoadsOnce) {
    TempDir dir, other;
    LexiconAssetCache cache;
    EXPECT_TRUE(cache.lexicons().word.empty());
    // 'X' is outside the allowed set, so it is dropped from 'hello'. 'zz', made only of 'X', stays
    // as an empty list instead of being removed. The extra 'words' member does not stop the load.
    writeLexicon(dir, R"({"lower": {"hello": ["h","ə","X","l","O"], "zz": ["X"]}, "caseSensitive": {"US": ["j","u"]},
                          "words": ["extra", "member"]})");
    cache.ensureLoaded(dir.path(), {"h", "ə", "l", "O", "j", "u"});
    auto lexicons = cache.lexicons();
    EXPECT_EQ(lexicons.word.at("hello"), (std::vector<std::string>{"h", "ə", "l", "O"}));
    EXPECT_TRUE(lexicons.word.at("zz").empty());
    EXPECT_EQ(lexicons.caseSensitive.at("US"), (std::vector<std::string>{"j", "u"}));

    // Loaded with a case-sensitive table: later calls neither read nor refilter, whatever they pass.
    writeLexicon(dir, "not json");
    EXPECT_NO_THROW(cache.ensureLoaded(other.path(), {}));
    EXPECT_EQ(cache.lexicons().word.at("hello").size(), 4u);
}

TEST(LexiconAssetCacheTest, EmptyCaseSensitiveTableReloadsWithEachCallsTokens) {
    TempDir dir;
    LexiconAssetCache cache;
    writeLexicon(dir, R"({"lower": {"a": ["x","y"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir.path(), {"x"});
    EXPECT_EQ(cache.lexicons().word.at("a"), std::vector<std::string>{"x"});
    // With no allowed tokens the same entry filters to empty, so the reload used this call's set,
    // not the first one.
    cache.ensureLoaded(dir.path(), {});
    EXPECT_TRUE(cache.lexicons().word.at("a").empty());

    // A re-read that fails keeps the lexicon already loaded.
    writeLexicon(dir, R"({"lower": {"a": ["x"]}})");
    // The file now has no 'caseSensitive' member, which counts as a failed load.
    EXPECT_EQ(failure(cache, dir, {"x"}).rfind("Failed to load lexicon cache: ", 0), 0u);
    EXPECT_EQ(cache.lexicons().word.count("a"), 1u);
}

TEST(LexiconAssetCacheTest, Failures) {
    TempDir dir;
    LexiconAssetCache cache;
    EXPECT_EQ(failure(cache, dir, {}), "Missing lexicon cache (expected us_lexicon_cache.json)");
    writeLexicon(dir, R"({"lower": {}, "caseSensitive": {"A": ["x"]}})");
    // With 'lower' empty this message is given even though the case-sensitive entry holds the
    // allowed token.
    EXPECT_EQ(failure(cache, dir, {"x"}), "us_lexicon_cache.json had no entries within the allowed token set");
    // A missing 'caseSensitive', a non-string token, an array for 'lower' and cut-off JSON each
    // fail, and the cache is left empty.
    for (const std::string bad : {R"({"lower": {"a": ["x"]}})", R"({"lower": {"a": [1]}, "caseSensitive": {}})",
                                  R"({"lower": [], "caseSensitive": {}})", "{"}) {
        writeLexicon(dir, bad);
        EXPECT_EQ(failure(cache, dir, {"x"}).rfind("Failed to load lexicon cache: ", 0), 0u) << bad;
        EXPECT_TRUE(cache.lexicons().word.empty());
    }
    EXPECT_EQ(TTSError::processingFailed("x").errorDescription(), "Processing failed: x");
}

TEST(LexiconAssetCacheTest, HostileFiles) {
    TempDir dir;
    LexiconAssetCache cache;
    // A token list nested 200,000 brackets deep. Like an invalid UTF-8 byte, a null token or a
    // lone NUL, it must end in the load error.
    const std::string deep = R"({"lower": {"a": )" + std::string(200000, '[') + std::string(200000, ']') + R"(}, "caseSensitive": {}})";
    for (const std::string& bad : {std::string(R"({"lower": {"a": ["\xFF"]}, "caseSensitive": {}})"), deep,
                                   std::string(R"({"lower": {"a": ["x"]}, "caseSensitive": {"b": ["x", null]}})"),
                                   std::string("\0", 1)}) {
        writeLexicon(dir, bad);
        EXPECT_EQ(failure(cache, dir, {"x"}).rfind("Failed to load lexicon cache: ", 0), 0u) << bad.substr(0, 40);
    }
    // A folder where the file should be is a read failure, not a crash.
    std::filesystem::remove(dir / "us_lexicon_cache.json");
    std::filesystem::create_directory(dir / "us_lexicon_cache.json");
    EXPECT_EQ(failure(cache, dir, {"x"}).rfind("Failed to load lexicon cache: ", 0), 0u);
    EXPECT_TRUE(cache.lexicons().word.empty());
}
