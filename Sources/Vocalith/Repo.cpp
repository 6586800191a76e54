/*
 * Describes each model repository case through one constant table, indexed by the case's
 * enumerator value, and derives hub names, paths, revisions and local folders from its row. A
 * compile-time check ties the row order to the Kind declaration, so a lookup is a plain index with
 * no search. Several cases share a hub repository and are told apart by a raw suffix and a
 * sub-folder; the two can differ, as for the streaming builds whose hub folder carries a longer
 * name. Text is rebuilt from the row on each call; only allCases caches its result.
 */
#include "Vocalith/Repo.hpp"

#include <array>

namespace vocalith {

namespace {

struct Entry {
    Repo::Kind kind;
    std::string_view repository;  // hub repository name, without the organisation
    std::string_view rawSuffix;   // empty: the case is the whole repository
    std::string_view subPath;     // empty: none
    std::string_view fixedFolder; // empty: derived from the name
};

using K = Repo::Kind;

// Declaration order; allCases, and so fromRawValue, follow it.
constexpr std::array<Entry, Repo::caseCount> entries{{
    {K::toviS1Forms, "tovi-s1-forms-coreml", "", "", ""},
    {K::vad, "silero-vad-coreml", "", "", ""},
    {K::serenvo, "serenvo-coreml", "", "", ""},
    {K::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", "", ""},
    {K::parakeetRedux, "parakeet-redux-coreml", "", "", ""},
    {K::parakeetUltra, "parakeet-ultra-coreml", "", "", ""},
    {K::corvane2, "corvane-2-coreml", "", "", ""},
    {K::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", "", ""},
    {K::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", "", "parakeet-ctc-110m-coreml"},
    {K::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", "", "parakeet-ctc-0.6b-coreml"},
    {K::senseVoiceSmall, "sensevoice-small-coreml", "", "", ""},
    {K::campPlus, "campplus-coreml", "", "", ""},
    {K::fsmnVad, "fsmn-vad-coreml", "", "", ""},
    {K::paraformerLargeZh, "paraformer-large-zh-coreml", "", "", ""},
    {K::parakeetJa, "parakeet-0.6b-ja-coreml", "", "", "parakeet-ja"},
    {K::parakeetEou160, "parakeet-eou-streaming-coreml", "160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {K::parakeetEou320, "parakeet-eou-streaming-coreml", "320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {K::parakeetEou1280, "parakeet-eou-streaming-coreml", "1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {K::nemotronStreaming2240, "nemotron-streaming-en-coreml", "2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {K::nemotronStreaming1120, "nemotron-streaming-en-coreml", "1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {K::nemotronStreaming560, "nemotron-streaming-en-coreml", "560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {K::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "", "", ""},
    {K::nemotronMultilingual, "nemotron-streaming-multilingual-coreml", "", "", "nemotron-multilingual"},
    {K::diarizer, "speaker-diarization-coreml", "", "", ""},
    {K::kokoro, "kokoro-82m", "", "", "kokoro"},
    {K::kokoroAne, "kokoro-82m-coreml", "ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {K::kokoroAneZh, "kokoro-82m-coreml", "ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {K::kokoroAneJa, "kokoro-82m-coreml", "ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {K::sortformer, "sortformer-streaming-coreml", "", "", "sortformer"},
    {K::nemotron3Diarization, "nemotron-3-diarization-coreml", "", "", ""},
    {K::lseendAmi, "ls-eend-coreml", "optimized/ami", "optimized/ami", "ls-eend/ami"},
    {K::lseendCallHome, "ls-eend-coreml", "optimized/ch", "optimized/ch", "ls-eend/ch"},
    {K::lseendDihard2, "ls-eend-coreml", "optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {K::lseendDihard3, "ls-eend-coreml", "optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {K::pocketTts, "pocket-tts-coreml", "", "", ""},
    {K::multilingualG2p, "charsiu-g2p-byt5-coreml", "", "", ""},
    {K::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", "", "parakeet-tdt-ctc-110m"},
    {K::cohereTranscribeCoreml, "cohere-transcribe-coreml", "q8", "q8", "cohere-transcribe/q8"},
    {K::canary1bV2, "canary-1b-v2-coreml", "", "", ""},
    {K::styletts2, "styletts2-coreml", "iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {K::supertonic3, "supertonic-3-coreml", "", "", "supertonic-3"},
    {K::neuTts, "neutts-2e-coreml", "", "", ""},
    {K::luxtts, "luxtts-coreml", "", "", ""},
    {K::mirovaMicro, "mirova-v2-coreml", "micro", "micro", "mirova-v2-coreml/micro"},
    {K::mirovaNano, "mirova-v2-coreml", "nano", "nano", "mirova-v2-coreml/nano"},
    {K::tamselInt8, "tamsel-8m-coreml", "int8", "int8", "tamsel-8m-coreml/int8"},
    {K::tamselFp32, "tamsel-8m-coreml", "fp32", "fp32", "tamsel-8m-coreml/fp32"},
    {K::chatterbox, "chatterbox-multilingual-coreml", "", "", ""},
    {K::chatterboxNano, "chatterbox-nano-coreml", "", "", ""},
}};

// Also catches a row missing at the end: rows left value-initialised carry kind 0, which fails at
// every index past the first.
constexpr bool entriesFollowDeclarationOrder() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (static_cast<std::size_t>(entries[i].kind) != i) return false;
    }
    return true;
}
// Reordering, inserting or dropping a Kind without moving its row stops the build here, rather
// than mapping one case to another's repository.
static_assert(entriesFollowDeclarationOrder(), "catalogue table out of step with Repo::Kind");

// Commit the speaker-diarization models are pinned to.
constexpr std::string_view diarizerRevision = "5b0e8c2d7a91f3e46c1d08b9a2f7e5c3d4b6a819";

// Precondition: `kind` is one of the declared enumerators; any other value indexes past the 49
// rows.
const Entry& entryOf(Repo::Kind kind) { return entries[static_cast<std::size_t>(kind)]; }

// Erases every occurrence of `what`, searching on from the point of each erase, so
// "a-coreml-b-coreml" becomes "a-b".
std::string replaceAll(std::string text, std::string_view what) {
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
        text.erase(pos, what.size());
    }
    return text;
}

}  // namespace

const std::vector<Repo>& Repo::allCases() {
    // Built once, on the first call; C++ runs this initialisation a single time even when first
    // calls happen concurrently.
    static const std::vector<Repo> cases = [] {
        std::vector<Repo> all;
        all.reserve(entries.size());
        for (const Entry& entry : entries) all.emplace_back(entry.kind);
        return all;
    }();
    return cases;
}

// parakeetEou160 gives "vocalith/parakeet-eou-streaming-coreml/160ms"; a case without a suffix
// stops after the repository.
std::string Repo::rawValue() const {
    const Entry& entry = entryOf(kind());
    std::string raw = std::string(organisation) + "/" + std::string(entry.repository);
    if (!entry.rawSuffix.empty()) raw += "/" + std::string(entry.rawSuffix);
    return raw;
}

// Cuts off the organisation and its slash, so parakeetEou160 gives
// "parakeet-eou-streaming-coreml/160ms".
std::string Repo::name() const { return rawValue().substr(organisation.size() + 1); }

// Never includes the suffix, so cases that share a hub repository share this path; all three
// parakeetEou cases give "vocalith/parakeet-eou-streaming-coreml".
std::string Repo::remotePath() const {
    return std::string(organisation) + "/" + std::string(entryOf(kind()).repository);
}

// For nemotronStreaming2240 this is "nemotron_coreml_2240ms", while the raw suffix is "2240ms";
// the two fields are not interchangeable.
std::optional<std::string> Repo::subPath() const {
    const Entry& entry = entryOf(kind());
    if (entry.subPath.empty()) return std::nullopt;
    return std::string(entry.subPath);
}

// Only diarizer is pinned to a fixed commit; every other case follows "main".
std::string Repo::revision() const {
    return kind() == Kind::diarizer ? std::string(diarizerRevision) : std::string("main");
}

// A fixed folder wins. Otherwise "-coreml" is removed from the name, so vad becomes "silero-vad"
// and canary1bV2 becomes "canary-1b-v2". Every row with a raw suffix also sets a fixed folder, so
// derived names stay one level deep.
std::string Repo::folderName() const {
    const Entry& entry = entryOf(kind());
    if (!entry.fixedFolder.empty()) return std::string(entry.fixedFolder);
    return replaceAll(name(), "-coreml");
}

}  // namespace vocalith
