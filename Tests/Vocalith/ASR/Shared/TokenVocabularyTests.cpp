/*
 * Checks that loadTokenVocabulary reads vocab.json from a folder in two shapes: as a JSON array,
 * where each string's position becomes its id, or as an object keyed by decimal ids. Any other
 * top-level value or element type raises ASRError with one fixed message, and a missing file
 * raises std::system_error instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"

namespace vocalith {
namespace {

TEST(TokenVocabularyTest, ReadsArraysAndDecimalKeyedObjects) {
    quillet::test::TempDir temp;
    const auto write = [&](const std::string& text) { std::ofstream(temp / "vocab.json") << text; };

    write(R"(["<blank>", "<s>", "</s>", "▁he"])");
    EXPECT_EQ(loadTokenVocabulary(temp.path()),
              (TokenVocabulary{{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "▁he"}}));

    // Keys other than plain signed decimals, or beyond 64 bits, are skipped.
    write(R"({"3": "a", "x": "b", "+4": "c", "-5": "d", " 6": "e", "7 ": "f", "+-8": "g", "99999999999999999999": "h"})");
    // Of the eight keys only "3", "+4" and "-5" survive, and "+4" loads as 4. The bare word, the
    // padded " 6" and "7 ", the doubled sign "+-8" and the 20-digit key are all dropped without an
    // error.
    EXPECT_EQ(loadTokenVocabulary(temp.path()), (TokenVocabulary{{3, "a"}, {4, "c"}, {-5, "d"}}));

    // Scalars, an array holding a number, an object holding a number, text that is not JSON, and
    // null all end in the same parse message.
    for (const std::string bad : {"42", R"("text")", R"(["a", 1])", R"({"1": 2})", "not json", "null"}) {
        write(bad);
        try {
            loadTokenVocabulary(temp.path());
            ADD_FAILURE() << bad;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: Failed to parse vocab.json (expected array or dict)")
                << bad;
        }
    }
    std::filesystem::remove(temp / "vocab.json");
    // With the file gone the failure is a std::system_error from reading the file, not the
    // ASRError used for bad content.
    EXPECT_THROW(loadTokenVocabulary(temp.path()), std::system_error);
}

}  // namespace
}  // namespace vocalith
