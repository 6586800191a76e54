/*
 * Shared G2P test helpers. `G2pFiles` writes a raw-deflated lexicon and an aux JSON into its own
 * temporary folder and builds a LuxTtsG2p from them. `auxJson` assembles the aux document from its
 * three tables and always adds the fixture letter names. `bundledG2p` builds the G2P over the
 * located bundled lexicon once, or yields null when the resource is absent, and
 * `SKIP_WITHOUT_LEXICON` turns that null into a skipped test.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/Shared/TtsDeflate.hpp"
#include "Vocalith/TTS/Shared/TtsResources.hpp"

namespace luxtts_test {

inline std::string deflateRaw(const std::string& text) {
    return vocalith::TtsDeflate::deflateRaw(text);
}

// Letter names of a fixture: "q" is missing on purpose.
inline const char* fixtureLetters() {
    return R"({"a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "d": "dˈiː", "e": "ˈiː", "i": "ˈaɪ", "l": "ˈɛl", "m": "ˈɛm",
               "n": "ˈɛn", "o": "ˈoʊ", "p": "pˈiː", "s": "ˈɛs", "t": "tˈiː", "u": "jˈuː", "x": "ˈɛks", "k": "kˈeɪ",
               "h": "ˈeɪtʃ", "r": "ˈɑːɹ", "w": "dˈʌbəljuː", "z": "zˈiː", "g": "dʒˈiː", "f": "ˈɛf"})";
}

// A G2P over a lexicon and aux file written to a temporary folder.
class G2pFiles {
  public:
    // Only the lexicon is compressed before writing; the aux text is written unchanged, so tests
    // can pass malformed JSON.
    G2pFiles(const std::string& lexiconTsv, const std::string& auxJson) {
        quillet::test::writeFile(dir_ / "lexicon.tsv.zz", deflateRaw(lexiconTsv));
        quillet::test::writeFile(dir_ / "aux.json", auxJson);
    }
    std::filesystem::path lexicon() const { return dir_ / "lexicon.tsv.zz"; }
    std::filesystem::path aux() const { return dir_ / "aux.json"; }
    // Each call parses both files again and returns a separate G2P.
    vocalith::LuxTtsG2p load() const { return vocalith::LuxTtsG2p(lexicon(), aux()); }
    const quillet::test::TempDir& dir() const { return dir_; }

  private:
    quillet::test::TempDir dir_;
};

// The pieces are pasted in as text without checks; auxJson() yields {"phrases": {}, "homographs":
// {}, "flag_sets": {}, "letters": {…}}.
inline std::string auxJson(const std::string& phrases = "{}", const std::string& homographs = "{}",
                           const std::string& flagSets = "{}") {
    return std::string("{\"phrases\": ") + phrases + ", \"homographs\": " + homographs +
           ", \"flag_sets\": " + flagSets + ", \"letters\": " + fixtureLetters() + "}";
}

// The G2P over the lexicon the build made from the public dictionary, or nothing when it was left out.
inline std::shared_ptr<const vocalith::LuxTtsG2p> bundledG2p() {
    // A function-local static, so it is initialised once per process even when tests run on
    // several threads, and a null result is kept as well.
    static const std::shared_ptr<const vocalith::LuxTtsG2p> instance =
        []() -> std::shared_ptr<const vocalith::LuxTtsG2p> {
        if (!vocalith::TtsResources::locate(vocalith::LuxTtsG2p::lexiconResourceName)) return nullptr;
        return std::make_shared<const vocalith::LuxTtsG2p>();
    }();
    return instance;
}

// GTEST_SKIP returns from the test body, so later lines that dereference the pointer are not
// reached.
#define SKIP_WITHOUT_LEXICON(g2p)                                                                       \
    if (!(g2p))                                                                                         \
    GTEST_SKIP()                                                                                        \
        << "the LuxTts lexicon was not built: scripts/install-deps fetches the pronouncing dictionary " \
           "it is made from"

}  // namespace luxtts_test
