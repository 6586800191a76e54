/*
 * Keeps the expected repository catalogue as a table in declaration order and checks every Repo
 * case against its row. A row gives the local folder, whether that folder is fixed or derived from
 * the name, the hub sub-path, and the raw-value suffix. The tests also check that raw values
 * round-trip exactly, that raw values and folders are unique, which revision each case uses, and
 * that Repo works as a hash key. The three Parakeet encoder precisions are checked for raw values
 * and encoder file names.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unordered_set>

#include "Vocalith/ParakeetEncoderPrecision.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

// One expected catalogue entry. Row order must match Repo::allCases, because rows are paired with
// cases by index. subPath and rawSuffix are equal in most rows. They differ for the English
// streaming rows, where the sub-folder is "nemotron_coreml_560ms" but the raw value ends in
// "560ms".
struct Row {
    Repo repo;
    const char* folder;
    // True when the folder is given explicitly. False when it must equal the repository name with
    // every "-coreml" removed.
    bool fixed;
    const char* subPath;    // nullptr: none
    const char* rawSuffix;  // nullptr: the case is a whole repository
};

// The full catalogue: local folder, whether it is given or derived, hub sub-folder and raw-value suffix.
const Row catalogue[] = {
    {Repo::toviS1Forms, "tovi-s1-forms", false, nullptr, nullptr},
    {Repo::vad, "silero-vad", false, nullptr, nullptr},
    {Repo::serenvo, "serenvo", false, nullptr, nullptr},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3", false, nullptr, nullptr},
    {Repo::parakeetRedux, "parakeet-redux", false, nullptr, nullptr},
    {Repo::parakeetUltra, "parakeet-ultra", false, nullptr, nullptr},
    {Repo::corvane2, "corvane-2", false, nullptr, nullptr},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2", false, nullptr, nullptr},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", true, nullptr, nullptr},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", true, nullptr, nullptr},
    {Repo::senseVoiceSmall, "sensevoice-small", false, nullptr, nullptr},
    {Repo::campPlus, "campplus", false, nullptr, nullptr},
    {Repo::fsmnVad, "fsmn-vad", false, nullptr, nullptr},
    {Repo::paraformerLargeZh, "paraformer-large-zh", false, nullptr, nullptr},
    {Repo::parakeetJa, "parakeet-ja", true, nullptr, nullptr},
    {Repo::parakeetEou160, "parakeet-eou-streaming/160ms", true, "160ms", "160ms"},
    {Repo::parakeetEou320, "parakeet-eou-streaming/320ms", true, "320ms", "320ms"},
    {Repo::parakeetEou1280, "parakeet-eou-streaming/1280ms", true, "1280ms", "1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-streaming/2240ms", true, "nemotron_coreml_2240ms", "2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-streaming/1120ms", true, "nemotron_coreml_1120ms", "1120ms"},
    {Repo::nemotronStreaming560, "nemotron-streaming/560ms", true, "nemotron_coreml_560ms", "560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b", false, nullptr, nullptr},
    {Repo::nemotronMultilingual, "nemotron-multilingual", true, nullptr, nullptr},
    {Repo::diarizer, "speaker-diarization", false, nullptr, nullptr},
    {Repo::kokoro, "kokoro", true, nullptr, nullptr},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", true, "ANE", "ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", true, "ANE-zh", "ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", true, "ANE-ja", "ANE-ja"},
    {Repo::sortformer, "sortformer", true, nullptr, nullptr},
    {Repo::nemotron3Diarization, "nemotron-3-diarization", false, nullptr, nullptr},
    {Repo::lseendAmi, "ls-eend/ami", true, "optimized/ami", "optimized/ami"},
    {Repo::lseendCallHome, "ls-eend/ch", true, "optimized/ch", "optimized/ch"},
    {Repo::lseendDihard2, "ls-eend/dih2", true, "optimized/dih2", "optimized/dih2"},
    {Repo::lseendDihard3, "ls-eend/dih3", true, "optimized/dih3", "optimized/dih3"},
    {Repo::pocketTts, "pocket-tts", false, nullptr, nullptr},
    {Repo::multilingualG2p, "charsiu-g2p-byt5", false, nullptr, nullptr},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", true, nullptr, nullptr},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe/q8", true, "q8", "q8"},
    {Repo::canary1bV2, "canary-1b-v2", false, nullptr, nullptr},
    {Repo::styletts2, "styletts2", true, "iteration_3/compiled", "iteration_3/compiled"},
    {Repo::supertonic3, "supertonic-3", true, nullptr, nullptr},
    {Repo::neuTts, "neutts-2e", false, nullptr, nullptr},
    {Repo::luxtts, "luxtts", false, nullptr, nullptr},
    {Repo::mirovaMicro, "mirova-v2-coreml/micro", true, "micro", "micro"},
    {Repo::mirovaNano, "mirova-v2-coreml/nano", true, "nano", "nano"},
    {Repo::tamselInt8, "tamsel-8m-coreml/int8", true, "int8", "int8"},
    {Repo::tamselFp32, "tamsel-8m-coreml/fp32", true, "fp32", "fp32"},
    {Repo::chatterbox, "chatterbox-multilingual", false, nullptr, nullptr},
    {Repo::chatterboxNano, "chatterbox-nano", false, nullptr, nullptr},
};

// Removes every "-coreml", where 7 is its length. The search resumes at the erase position because
// the text after it has shifted left. For example, "kokoro-82m-coreml" becomes "kokoro-82m".
std::string withoutCoreml(std::string text) {
    for (auto pos = text.find("-coreml"); pos != std::string::npos; pos = text.find("-coreml", pos)) text.erase(pos, 7);
    return text;
}

TEST(RepoTest, CatalogueTable) {
    const auto& all = Repo::allCases();
    // Adding a Repo case without adding its row at the same position fails here, before any
    // per-row check runs.
    ASSERT_EQ(all.size(), std::size(catalogue));
    const std::string org = std::string(Repo::organisation) + "/";
    std::set<std::string> raws, folders;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = catalogue[i];
        const Repo repo = all[i];
        SCOPED_TRACE(repo.rawValue());
        EXPECT_EQ(repo, row.repo) << "declaration order";
        EXPECT_EQ(repo.folderName(), row.folder);
        // Derivation is only checked for non-fixed rows. Fixed rows may name folders that differ
        // from the hub name.
        if (!row.fixed) {
            EXPECT_EQ(withoutCoreml(repo.name()), row.folder) << "derived folder";
        }

        const std::string raw = repo.rawValue();
        // rfind with start position 0 can only match at the beginning, so this checks that the raw
        // value starts with the organisation and a slash.
        ASSERT_EQ(raw.rfind(org, 0), 0u);
        EXPECT_EQ(repo.name(), raw.substr(org.size()));
        // For a sub-folder case, the raw value is remotePath plus "/" plus the suffix. For
        // nemotronStreaming560, that is remotePath + "/560ms", even though its subPath is
        // "nemotron_coreml_560ms". A whole-repository case uses remotePath itself as its raw
        // value.
        if (row.subPath) {
            EXPECT_EQ(repo.subPath(), std::optional<std::string>(row.subPath));
            EXPECT_EQ(repo.remotePath() + "/" + row.rawSuffix, raw);
        } else {
            EXPECT_EQ(repo.subPath(), std::nullopt);
            EXPECT_EQ(repo.remotePath(), raw);
        }
        EXPECT_EQ(repo.remotePath().find('/'), org.size() - 1) << "organisation/name, nothing deeper";

        EXPECT_EQ(Repo::fromRawValue(raw), repo);
        // Lookup does no slash or whitespace normalisation.
        EXPECT_EQ(Repo::fromRawValue(raw + "/"), std::nullopt);
        EXPECT_EQ(Repo::fromRawValue(" " + raw), std::nullopt);
        EXPECT_TRUE(raws.insert(raw).second) << "raw values are unique";
        EXPECT_TRUE(folders.insert(repo.folderName()).second) << "folders are unique";

        // Only the diarizer is pinned to a 40-character lowercase hex revision. Every other case
        // tracks "main".
        if (repo == Repo::diarizer) {
            EXPECT_TRUE(std::regex_match(repo.revision(), std::regex("[0-9a-f]{40}")));
        } else {
            EXPECT_EQ(repo.revision(), "main");
        }
    }
    // Counts over the table above give 27 fixed rows, 19 rows with a sub-path and 18 nested
    // folders. The styletts2 row has a sub-path, but its folder contains no slash, which is why
    // the last two counts differ by one.
    std::size_t fixed = 0, withSub = 0, nested = 0;
    for (const Row& row : catalogue) {
        fixed += row.fixed;
        withSub += row.subPath != nullptr;
        nested += std::string(row.folder).find('/') != std::string::npos;
    }
    EXPECT_EQ(fixed, 27u);
    EXPECT_EQ(withSub, 19u);
    EXPECT_EQ(nested, 18u);
}

TEST(RepoTest, RawValueLookupIsExact) {
    EXPECT_EQ(Repo::fromRawValue(""), std::nullopt);
    // The organisation prefix on its own is not a case.
    EXPECT_EQ(Repo::fromRawValue(Repo::organisation), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue(Repo::kokoroAne.remotePath()), std::nullopt) << "a bare sub-folder repository";
    std::string upper = Repo::parakeetV3.rawValue();
    // Each char goes through unsigned char before toupper, as the C library requires. The
    // all-upper-case raw value must then fail, because lookup is case-sensitive.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Repo::fromRawValue(upper), std::nullopt);
    // The English streaming cases are named by chunk, not by their sub-folder.
    EXPECT_EQ(Repo::fromRawValue(Repo::nemotronStreaming560.remotePath() + "/nemotron_coreml_560ms"), std::nullopt);
}

TEST(RepoTest, HashesAsAKey) {
    // Every case must hash to a distinct key, so the set keeps all caseCount entries.
    std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
    EXPECT_EQ(set.size(), Repo::caseCount);
    // A bare Kind is accepted by count, so a Kind converts implicitly to Repo.
    EXPECT_TRUE(set.count(Repo::Kind::sortformer));
}

// Pairs each precision with its raw value and compiled encoder file name, in case order. Lookup
// rejects the unhyphenated "int8v2" and the upper-case spelling.
TEST(ParakeetEncoderPrecisionTest, CasesRawValuesAndFiles) {
    struct Case {
        ParakeetEncoderPrecision precision;
        const char* raw;
        const char* file;
    };
    const Case cases[] = {
        {ParakeetEncoderPrecision::int8, "int8", "Encoder.mlmodelc"},
        {ParakeetEncoderPrecision::int8V2, "int8-v2", "Encoder_v2.mlmodelc"},
        {ParakeetEncoderPrecision::int4, "int4", "EncoderInt4.mlmodelc"},
    };
    const auto& all = ParakeetEncoderPrecision::allCases();
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], cases[i].precision);
        EXPECT_EQ(all[i].rawValue(), cases[i].raw);
        EXPECT_EQ(all[i].encoderFileName(), cases[i].file);
        EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue(cases[i].raw), all[i]);
    }
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8v2"), std::nullopt);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("INT8"), std::nullopt);
}

}  // namespace
}  // namespace vocalith
