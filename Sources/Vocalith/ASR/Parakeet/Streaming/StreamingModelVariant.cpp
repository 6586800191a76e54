/*
 * Maps each streaming variant to one row of fixed facts (string id, display name, engine family,
 * model repository and its family's chunk setting) and builds the matching recogniser from that
 * row. Every accessor indexes one static table by the variant's Kind, so the table's order must
 * follow the enumeration. createManager picks the recogniser class by which optional field of the
 * row is set, and the unified rows expand their pair of frame counts into a full UnifiedConfig
 * through one shared geometry.
 */
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace vocalith {

namespace {

using Kind = StreamingModelVariant::Kind;

// One variant's facts; at most one of eou, nemotron and unifiedContext is set, and which one it is
// decides the recogniser createManager builds.
struct Row {
    const char* rawValue;
    const char* displayName;
    StreamingModelVariant::EngineFamily family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Encoder frames of chunk and look-ahead; none for the offline row.
    std::optional<std::pair<int64_t, int64_t>> unifiedContext;
};

using Family = StreamingModelVariant::EngineFamily;

// Indexing uses the enumerator's position, so the rows must stay in the order of
// StreamingModelVariant::Kind and match its count; for example parakeetUnified640ms, the tenth
// enumerator, reads rows[9] and its context {7, 1}.
const Row& row(Kind kind) {
    // Built on the first call and shared afterwards; C++ initialises a function-local static once
    // even when threads race to it.
    static const std::array<Row, 11> rows{{
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
         StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
         StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280,
         StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
         std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
         std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, std::nullopt,
         NemotronChunkSize::ms560, std::nullopt},
        {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{13, 13}},
        {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{7, 7}},
        {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified, Repo::parakeetUnified,
         std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{2, 2}},
        {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified, Repo::parakeetUnified,
         std::nullopt, std::nullopt, std::pair<int64_t, int64_t>{7, 1}},
        {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified,
         Repo::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
    }};
    return rows[static_cast<std::size_t>(kind)];
}

// The unified model's geometry; only the encoder's chunk and look-ahead differ between latencies.
UnifiedConfig unifiedGeometry(int64_t chunkFrames, int64_t rightFrames) {
    // Only the two arguments vary, so a change to any other field here reaches every unified
    // recogniser, the offline one included.
    return {.leftFrames = 70,
            .chunkFrames = chunkFrames,
            .rightFrames = rightFrames,
            .sampleRate = 16000,
            .frameSamples = 1280,
            .melFeatures = 128,
            .decoderLayers = 2,
            .decoderHidden = 640,
            .blankIdx = 1024,
            .maxSymbolsPerFrame = 10};
}

}  // namespace

// Parakeet unified leaves the switch and takes the return after it, which also answers for any
// value outside the three cases.
std::string StreamingModelVariant::EngineFamily::rawValue() const {
    switch (kind()) {
        case Kind::parakeetEou:
            return "parakeet-eou";
        case Kind::nemotron:
            return "nemotron";
        case Kind::parakeetUnified:
            break;
    }
    return "parakeet-unified";
}

// The variants in the same order as the rows, so a variant's position here equals its row index.
const std::array<StreamingModelVariant, 11>& StreamingModelVariant::allCases() {
    static constexpr std::array<StreamingModelVariant, 11> cases{
        Kind::parakeetEou160ms,      Kind::parakeetEou320ms,      Kind::parakeetEou1280ms,
        Kind::nemotron2240ms,        Kind::nemotron1120ms,        Kind::nemotron560ms,
        Kind::parakeetUnified2080ms, Kind::parakeetUnified1120ms, Kind::parakeetUnified320ms,
        Kind::parakeetUnified640ms,  Kind::parakeetUnifiedOffline15s};
    return cases;
}

// Each accessor reads one field of the variant's row; the two names copy the table's literal into
// a new string.
std::string StreamingModelVariant::rawValue() const { return row(kind()).rawValue; }
std::string StreamingModelVariant::displayName() const { return row(kind()).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return row(kind()).family; }
Repo StreamingModelVariant::repo() const { return row(kind()).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return row(kind()).eou; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const { return row(kind()).nemotron; }

// Only the streaming unified rows carry a context; EOU, Nemotron and the offline row return none,
// though the offline recogniser still gets a geometry in createManager.
std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    const auto& context = row(kind()).unifiedContext;
    if (!context) return std::nullopt;
    return unifiedGeometry(context->first, context->second);
}

// Tests the row's fields in the order eou, nemotron, unified context; a row with none of them is
// the offline row and falls through to the batch UnifiedAsrManager.
std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<platform::ml::ModelConfiguration>& configuration) const {
    // An absent configuration becomes a default-constructed one, so every branch hands its
    // recogniser a value.
    const platform::ml::ModelConfiguration chosen = configuration.value_or(platform::ml::ModelConfiguration{});
    const Row& r = row(kind());
    // Only the chunk size varies between EOU rows; the other two arguments are the same for all
    // three.
    if (r.eou) return std::make_unique<StreamingEouAsrManager>(chosen, *r.eou, 1280, false);
    if (r.nemotron) return std::make_unique<StreamingNemotronAsrManager>(chosen, *r.nemotron);
    // Gets the same geometry unifiedConfig() returns for this row, with the encoder at int8
    // precision.
    if (r.unifiedContext) {
        return std::make_unique<StreamingUnifiedAsrManager>(
            chosen, unifiedGeometry(r.unifiedContext->first, r.unifiedContext->second),
            UnifiedEncoderPrecision::int8);
    }
    // The offline row transcribes 15 s windows; its encoder takes the 2080 ms context.
    return std::make_unique<UnifiedAsrManager>(chosen, unifiedGeometry(13, 13), UnifiedEncoderPrecision::int8);
}

}  // namespace vocalith
