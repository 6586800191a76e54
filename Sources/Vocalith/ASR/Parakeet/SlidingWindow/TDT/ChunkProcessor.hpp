#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// One decoded token as the chunked transcriber carries it; `timestamp` is an encoder frame of the whole
// recording and `duration` a frame count.
struct TokenEntry {
    int64_t token = 0;
    int64_t timestamp = 0;
    float confidence = 0;
    int64_t duration = 0;
    bool operator==(const TokenEntry&) const = default;
};

// Transcribes a recording longer than one model window: plans overlapping chunks with starts moved into
// pauses, decodes them in parallel on the recogniser and on worker clones that share its loaded models,
// merges the chunks' tokens along what they decoded alike and repairs the seams. Built for one recording
// and used for one call of `process`; it holds no mutable state.
class ChunkProcessor {
public:
    using ProgressHandler = std::function<void(double)>;
    using Vocabulary = AsrManager::Vocabulary;
    using TokenIdSet = std::unordered_set<int64_t>;
    using CaseVariantMap = std::unordered_map<int64_t, int64_t>;
    // Frame ranges [first, last] where two consecutive chunks overlap.
    using SeamRanges = std::vector<std::pair<int64_t, int64_t>>;

    struct ChunkStartDecision {
        int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };
    struct ChunkLayout {
        int64_t chunkSamples = 0;
        int64_t strideSamples = 0;
        int64_t melContextSamples = 0;
        int64_t warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };
    struct TaskResult {
        int64_t index = 0;
        std::vector<TokenEntry> tokens;
        int64_t workerIndex = 0;
    };
    // The recogniser that called and the clones made for one call; `members[0]` is the caller.
    struct WorkerPool {
        std::vector<AsrManager*> members;
        std::vector<std::unique_ptr<AsrManager>> clones;
    };

    std::shared_ptr<const AudioSampleSource> sampleSource;
    int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int64_t melContextSamples = 1280;
    int64_t noMelWarmupPrefixFrames = 0;

    // The values the batch recogniser gives.
    static ChunkProcessor forRecording(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples);

    // Errors of the source, the planners, the decodes and the seam repair end the call, after every
    // chunk task has stopped; a stop request ends it with CancellationError.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language,
                      std::stop_token stop = {}) const;
    std::optional<WorkerPool> makeWorkerPool(AsrManager& manager, int64_t count) const;

    // Planning.
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    int64_t strideSamples(int64_t chunkSamples) const;
    std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    bool shouldUseWarmupPrefix(int64_t position) const;
    float boundaryEnergyScore(int64_t centre, int64_t halfWindowSamples) const;
    // The same score (half window of one frame) at every frame of [firstFrame, lastFrame], firstFrame >= 1.
    std::vector<float> boundaryEnergies(int64_t firstFrame, int64_t lastFrame) const;
    int64_t speechEndSamples() const;

    // Merging.
    std::vector<TokenEntry> mergeChunks(const std::vector<TokenEntry>& left, const std::vector<TokenEntry>& right,
                                        const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                        const std::optional<CaseVariantMap>& caseVariantIds) const;
    // The same, merging into `left` in place.
    void mergeInto(std::vector<TokenEntry>& left, const std::vector<TokenEntry>& right,
                   const std::optional<TokenIdSet>& spliceSafeTokenIds,
                   const std::optional<CaseVariantMap>& caseVariantIds) const;
    static std::optional<TokenIdSet> spliceSafeTokenIds(const Vocabulary& vocabulary);
    static bool isSpliceSafePiece(const std::string& piece);
    // Non-empty and made only of punctuation and symbol characters (the word mark is a symbol).
    static bool isPunctuationOrSymbolPiece(const std::string& piece);
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const Vocabulary& vocabulary);
    static std::vector<TokenEntry> enforceMonotonicTimestamps(std::vector<TokenEntry> tokens);

    // Seam repair. Without seam ranges every neighbouring pair of words is considered; the chunked roads
    // pass the ranges where their chunks overlapped, so that a real "Will will" elsewhere survives.
    std::vector<TokenEntry> collapseSeamWordDuplicates(const std::vector<TokenEntry>& tokens,
                                                       const Vocabulary& vocabulary) const;
    std::vector<TokenEntry> collapseSeamWordDuplicates(const std::vector<TokenEntry>& tokens,
                                                       const Vocabulary& vocabulary, const SeamRanges& seams) const;
    // `helpers`, when two or more, are recognisers that decode a pass's gaps side by side (the chunk
    // workers); otherwise `manager` decodes them one after another.
    std::vector<TokenEntry> repairSeamGaps(const std::vector<TokenEntry>& tokens, AsrManager& manager,
                                           int64_t decoderLayers, int64_t maxModelSamples, double minGapSeconds,
                                           float speechRmsThreshold, const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                           const Vocabulary& vocabulary, std::optional<Language> language,
                                           const std::stop_token& stop = {},
                                           const std::vector<AsrManager*>& helpers = {}) const;
    float adaptiveSpeechRmsThreshold() const;
    double speechLikeSeconds(int64_t start, int64_t end, float threshold) const;

    // Dual-decode arbitration: probes three plans on the first chunks, keeps one, decodes on one recogniser.
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               int64_t decoderLayers, int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler,
                                               std::optional<Language> language, std::stop_token stop = {}) const;
    // Token counts and confidence sums of the three plans' probe chunks, and how many plan-A tokens plan C
    // confirmed; gives the chosen plan ('A', 'B' or 'C') and the summary line logged for it.
    struct ProbeStatistics {
        int64_t countA = 0;
        float sumA = 0;
        int64_t countB = 0;
        float sumB = 0;
        int64_t countC = 0;
        float sumC = 0;
        int64_t confirmedA = 0;
    };
    static std::pair<char, std::string> arbitrate(const ProbeStatistics& probe);
    std::vector<TokenEntry> decodeOneChunk(int64_t chunkStart, int64_t chunkIndex, int64_t chunkSamples,
                                           int64_t warmupSamples, int64_t speechEndSamples, AsrManager& manager,
                                           int64_t decoderLayers, int64_t maxModelSamples,
                                           std::optional<Language> language, const std::stop_token& stop = {}) const;

    // The token entries of a decoded window; misaligned token, frame and confidence lists throw.
    static std::vector<TokenEntry> tokenEntries(const AsrManager::InferenceResult& decoded);

private:
    struct IndexedToken {
        int64_t index = 0;
        TokenEntry token;
        double start = 0;
        double end = 0;
    };

    std::vector<TokenEntry> mergeUsingMatches(const std::vector<std::pair<int64_t, int64_t>>& matches,
                                              const std::vector<IndexedToken>& overlapLeft,
                                              const std::vector<IndexedToken>& overlapRight,
                                              const std::vector<TokenEntry>& left, const std::vector<TokenEntry>& right,
                                              const std::optional<TokenIdSet>& spliceSafeTokenIds) const;
    std::vector<TokenEntry> mergeByMidpoint(const std::vector<TokenEntry>& left, const std::vector<TokenEntry>& right,
                                            double leftEndTime, double rightStartTime, double frameDuration,
                                            const std::optional<TokenIdSet>& spliceSafeTokenIds) const;
    // Replaces tokens[keep...] by rebuild(tokens[keep...]).
    template <class Rebuild>
    static void replaceTail(std::vector<TokenEntry>& tokens, std::size_t keep, Rebuild&& rebuild);
    static std::optional<int64_t> wordInitialIndex(const std::vector<TokenEntry>& tokens, int64_t index,
                                                   const TokenIdSet& safeIds);
    static bool popSeamWord(std::vector<TokenEntry>& tokens, const TokenIdSet& safeIds);

    // The chunks' token lists merged in chunk order with the vocabulary's splice-safe and case-variant sets.
    std::vector<TokenEntry> mergeInOrder(std::vector<std::vector<TokenEntry>> chunks, const Vocabulary& vocabulary) const;
    // out[i] = the sum of squares of data[i * stride ...] over `length` samples, added in sample order.
    static void sumsOfSquares(const float* data, int64_t count, int64_t length, int64_t stride, float* out);
    // The sum of squares of every whole frame from `start` on that ends at or before `end`, in order.
    void forEachFrameLevel(int64_t start, int64_t end, const std::function<void(float)>& body) const;
    // Mean square of [offset, offset + count) clipped to the recording, summed in float in sample order.
    float meanSquare(int64_t offset, int64_t count) const;
    // Tokens to text, timings and confidence on the caller.
    ASRResult buildResult(AsrManager& manager, const std::vector<TokenEntry>& tokens,
                          std::chrono::steady_clock::time_point startTime) const;
};

}  // namespace vocalith
