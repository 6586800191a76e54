/*
 * Decodes long audio in overlapping chunks after probing three chunk plans and keeping one. Plans
 * A and B come from silenceAlignedChunkStarts, with B's entries able to ask for a warm-up prefix,
 * and plan C takes regular stride starts. The first chunk is decoded once. The next up to three
 * chunks are decoded under each plan and compared by token count, mean confidence and how many A
 * tokens C repeats near the same frame, and arbitrate picks a plan. The rest of that plan is
 * decoded, extra stride steps cover any tail, and the chunks are merged, made monotonic in time
 * and cleared of words duplicated at seams.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Samples per encoder frame; starts and warm-ups are converted to frames by dividing by it.
constexpr int64_t dualDecodeArbitrationFrame = ASRConstants::samplesPerEncoderFrame;
// Samples per chunk window, warm-up included; plan B's warm-up prefixes are capped at warmupCap
// samples.
constexpr int64_t chunkBudget = 239360;
constexpr int64_t warmupCap = 8960;

// Running confidence sum and token count over the probe chunks of one plan, which arbitrate turns
// into means and ratios.
struct Statistics {
    float sum = 0;
    int64_t count = 0;
    void add(const std::vector<TokenEntry>& tokens) {
        for (const TokenEntry& token : tokens) sum += token.confidence;
        count += static_cast<int64_t>(tokens.size());
    }
};

}  // namespace

// Decodes one chunk whose own audio starts at chunkStart, reading warmUp samples of earlier audio
// ahead of it within the same chunkSamples budget.
std::vector<TokenEntry> ChunkProcessor::decodeOneChunk(int64_t chunkStart, int64_t, int64_t chunkSamples,
                                                       int64_t warmupSamples, int64_t speechEnd, AsrManager& manager,
                                                       int64_t decoderLayers, int64_t maxModelSamples,
                                                       std::optional<Language> language,
                                                       const std::stop_token& stop) const {
    int64_t warmUp = warmupSamples;
    int64_t ownLength = chunkSamples - warmUp;
    const int64_t clampEnd = std::min(totalSamples, speechEnd);
    // For the last chunk, the warm-up grows by the unused part of the budget in whole frames,
    // bounded by the audio before chunkStart, so the final window still fills the budget. With
    // frame size F and 100000 samples left of a 239360 budget, shortfall is 139360 / F frames, and
    // warm-up becomes that many frames' worth unless chunkStart is smaller.
    if (chunkStart + std::max(ownLength, dualDecodeArbitrationFrame) >= totalSamples && chunkStart > 0 && clampEnd - chunkStart > 0) {
        const int64_t shortfall = (chunkSamples - (clampEnd - chunkStart)) / dualDecodeArbitrationFrame;
        if (shortfall > 0) {
            warmUp = std::max(warmUp, std::min(shortfall * dualDecodeArbitrationFrame, chunkStart / dualDecodeArbitrationFrame * dualDecodeArbitrationFrame));
            ownLength = chunkSamples - warmUp;
        }
    }
    const int64_t nominalEnd = chunkStart + std::max(ownLength, dualDecodeArbitrationFrame);
    // Inside the recording the window ends at the nominal end; past it, the window ends at the
    // speech end clamped to the recording, so audio beyond speechEnd is not read.
    const int64_t windowEnd = nominalEnd < totalSamples ? nominalEnd : std::min(speechEnd, totalSamples);
    // A chunk with no own audio, e.g. one starting at or after the end, decodes to no tokens.
    if (chunkStart >= std::min(nominalEnd, totalSamples) || chunkStart >= windowEnd) return {};

    const int64_t readStart = chunkStart - warmUp;
    const int64_t readLength = windowEnd - readStart;
    // The buffer is zero-filled to at least maxModelSamples, so whatever lies past readLength is
    // zeros, while readLength is still passed as the real length.
    std::vector<float> window(static_cast<std::size_t>(std::max(readLength, maxModelSamples)), 0.0f);
    sampleSource->copySamples(window.data(), readStart, readLength);
    // Fresh decoder state for each chunk, so a chunk's tokens do not depend on which chunks were
    // decoded before it.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    // With a warm-up, the frame where the chunk's own audio begins is passed along; the frame
    // offset passed is the window's read start.
    const std::optional<int64_t> emitAfter = warmUp > 0 ? std::optional(chunkStart / dualDecodeArbitrationFrame) : std::nullopt;
    const AsrManager::InferenceResult decoded = manager.executeMLInferenceWithTimings(
        window, readLength, ASRConstants::calculateEncoderFrames(readLength), state, 0, nominalEnd >= totalSamples,
        readStart / dualDecodeArbitrationFrame, language, emitAfter, warmUp > 0 ? std::optional<int64_t>(0) : std::nullopt, stop);
    return tokenEntries(decoded);
}

// Picks C when it yields at least 15% more tokens than A, confirms at least 75% of A's tokens and
// has a mean confidence within 0.03 of A's. Otherwise it picks A when B yields under 60% of A's
// tokens, and B when B yields at most 90% with a mean above A's by more than 0.001. Every other
// case keeps A.
std::pair<char, std::string> ChunkProcessor::arbitrate(const ProbeStatistics& probe) {
    const float nA = static_cast<float>(probe.countA);
    const auto mean = [](float sum, int64_t count) {
        return count >= 1 ? sum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
    };
    const float meanA = mean(probe.sumA, probe.countA);
    const float meanB = mean(probe.sumB, probe.countB);
    const float meanC = mean(probe.sumC, probe.countC);
    // With no A tokens both ratios and the agreement are 1, so neither C (which needs countA >= 1)
    // nor B (which needs ratioB <= 0.9) can win.
    const float ratioB = probe.countA >= 1 ? static_cast<float>(probe.countB) / nA : 1.0f;
    const float ratioC = probe.countA >= 1 ? static_cast<float>(probe.countC) / nA : 1.0f;
    const float agreement = probe.countA >= 1 ? static_cast<float>(probe.confirmedA) / nA : 1.0f;

    // Worked case: A has n=100 at conf 0.90, and C has n=120 at conf 0.91 with 80 confirmed. That
    // gives C/A 1.2 and agreement 0.8, with 0.91 inside [0.87, 0.93], so C wins.
    char chosen = 'A';
    if (probe.countA >= 1 && ratioC >= 1.15f && agreement >= 0.75f && meanA - 0.03f <= meanC &&
        meanC <= meanA + 0.03f) {
        chosen = 'C';
    } else if (ratioB < 0.6f) {
        chosen = 'A';
    } else if (ratioB <= 0.9f && meanA + 0.001f < meanB) {
        chosen = 'B';
    }
    // The summary line records every count, mean and ratio the choice used, for the debug log.
    const auto text = [](float value) { return StringUtils::shortest(value); };
    std::string summary = "[dual-decode probe] A=(n=" + std::to_string(probe.countA) + ", conf=" + text(meanA) +
                          ") B=(n=" + std::to_string(probe.countB) + ", conf=" + text(meanB) + ") C=(n=" +
                          std::to_string(probe.countC) + ", conf=" + text(meanC) + ") B/A=" + text(ratioB) +
                          " C/A=" + text(ratioC) + " C-agree=" + text(agreement) + " -> " +
                          std::string(1, chosen);
    return {chosen, std::move(summary)};
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                                           int64_t decoderLayers, int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion>,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language,
                                                           std::stop_token stop) const {
    const AppLogger log("ChunkProcessor");
    const int64_t stride = strideSamples(chunkBudget);
    const int64_t speechEnd = speechEndSamples();
    const std::vector<ChunkStartDecision> planA = silenceAlignedChunkStarts(chunkBudget, stride, false);
    const std::vector<ChunkStartDecision> planB = silenceAlignedChunkStarts(chunkBudget, stride, true);
    const std::vector<ChunkStartDecision> planC = regularChunkStarts(stride);
    // Every chunk decodes one after another on the first worker when there is one, otherwise on
    // the manager.
    AsrManager& decoder = workers.empty() ? manager : *workers.front();
    const auto decode = [&](int64_t start, int64_t warmUp) {
        return decodeOneChunk(start, 0, chunkBudget, warmUp, speechEnd, decoder, decoderLayers, maxModelSamples,
                              language, stop);
    };
    const auto sizeA = static_cast<int64_t>(planA.size());
    // Progress is the share of plan A's chunks done, capped at 1, because the chosen plan or the
    // tail chunks can run past A's count.
    const auto report = [&](int64_t decodedCount) {
        if (progressHandler) progressHandler(std::min(double(decodedCount) / double(sizeA), 1.0));
    };

    std::vector<std::vector<TokenEntry>> results;
    std::vector<int64_t> starts;
    results.reserve(planA.size());
    // The first chunk is taken from plan A only, without warm-up, and stays first in the result
    // whichever plan wins.
    results.push_back(decode(planA.front().start, 0));
    starts.push_back(planA.front().start);
    report(1);

    // At most three probe chunks; a plan A with one chunk gives no probes, and arbitrate then
    // keeps A.
    const int64_t probes = std::min<int64_t>(sizeA - 1, 3);
    std::vector<std::vector<TokenEntry>> probeA, probeB, probeC;
    std::vector<int64_t> startsA, startsB, startsC;
    Statistics statsA, statsB, statsC;
    for (int64_t i = 1; i <= probes; ++i) {
        checkCancellation(stop);
        const auto at = static_cast<std::size_t>(i);
        const int64_t startA = planA[at].start;
        probeA.push_back(decode(startA, 0));
        startsA.push_back(startA);
        statsA.add(probeA.back());

        if (i < static_cast<int64_t>(planB.size())) {
            const int64_t s = planB[at].start;
            const int64_t w = planB[at].useWarmupPrefix ? std::min(s, warmupCap) : 0;
            // B reuses A's decode when it starts at the same sample with no warm-up; when B has no
            // entry at this index, A's chunk is counted for B so the totals cover the same probes.
            probeB.push_back(w == 0 && s == startA ? probeA.back() : decode(s, w));
            startsB.push_back(s);
        } else {
            probeB.push_back(probeA.back());
            startsB.push_back(startA);
        }
        statsB.add(probeB.back());

        // C is decoded only where its start differs from A's; otherwise A's chunk is counted for
        // C.
        if (i < static_cast<int64_t>(planC.size()) && planC[at].start != startA) {
            probeC.push_back(decode(planC[at].start, 0));
            startsC.push_back(planC[at].start);
        } else {
            probeC.push_back(probeA.back());
            startsC.push_back(startA);
        }
        statsC.add(probeC.back());
    }

    // The agreement tolerance is half the overlap measured in encoder frames, clamped to be
    // non-negative and zero when not finite, e.g. an overlap of 10 frames allows a shift of 5.
    const double toleranceFrames = overlapSeconds / ASRConstants::secondsPerEncoderFrame;
    const int64_t tolerance =
        (std::isfinite(toleranceFrames) ? static_cast<int64_t>(std::clamp(toleranceFrames, 0.0, 1e15)) : 0) / 2;
    ProbeStatistics probe{statsA.count, statsA.sum, statsB.count, statsB.sum, statsC.count, statsC.sum, 0};
    // confirmedA counts each A token that has a C token with the same id within tolerance frames
    // in the matching probe; one C token may confirm several A tokens.
    for (std::size_t i = 0; i < probeA.size(); ++i) {
        for (const TokenEntry& a : probeA[i]) {
            const bool confirmed = std::any_of(probeC[i].begin(), probeC[i].end(), [&](const TokenEntry& c) {
                return c.token == a.token && std::abs(c.timestamp - a.timestamp) <= tolerance;
            });
            if (confirmed) ++probe.confirmedA;
        }
    }
    const auto [chosen, summary] = arbitrate(probe);
    log.debug(summary);

    // The three selections must agree on the plan letter: the plan continues where the kept probes
    // and their starts end.
    const std::vector<ChunkStartDecision>& plan = chosen == 'B' ? planB : chosen == 'C' ? planC : planA;
    std::vector<std::vector<TokenEntry>>& kept = chosen == 'B' ? probeB : chosen == 'C' ? probeC : probeA;
    const std::vector<int64_t>& keptStarts = chosen == 'B' ? startsB : chosen == 'C' ? startsC : startsA;
    // Probe results of the chosen plan are moved into the results, so those chunks are not decoded
    // again.
    for (auto& tokens : kept) results.push_back(std::move(tokens));
    starts.insert(starts.end(), keptStarts.begin(), keptStarts.end());
    if (probes > 0) report(probes + 1);

    // Own audio of the last decoded chunk, so that the recording is decoded to its end.
    int64_t lastStart = starts.back();
    int64_t lastWarmUp = 0;
    // Decoding resumes at index probes + 1 of the chosen plan; only plan B's entries get a warm-up
    // prefix.
    for (int64_t k = probes + 1; k < static_cast<int64_t>(plan.size()); ++k) {
        checkCancellation(stop);
        const ChunkStartDecision& entry = plan[static_cast<std::size_t>(k)];
        lastWarmUp = chosen == 'B' && entry.useWarmupPrefix ? std::min(entry.start, warmupCap) : 0;
        lastStart = entry.start;
        results.push_back(decode(entry.start, lastWarmUp));
        starts.push_back(entry.start);
        report(k + 1);
    }
    // A plan whose starts moved back into pauses can end before the audio does; carry on along the stride
    // until a chunk reaches the end. The bound keeps a broken plan from looping.
    for (int64_t extra = 0; extra <= totalSamples / stride + 1; ++extra) {
        // Stops once the last chunk's own audio, the budget minus its warm-up and at least one
        // frame, reaches the end of the recording.
        if (lastStart + std::max(chunkBudget - lastWarmUp, dualDecodeArbitrationFrame) >= totalSamples) break;
        checkCancellation(stop);
        lastStart += stride;
        lastWarmUp = 0;
        results.push_back(decode(lastStart, 0));
        starts.push_back(lastStart);
    }

    std::vector<TokenEntry> tokens;
    // A single chunk needs no merge; the stable sort orders it by frame and keeps decode order for
    // equal frames.
    if (results.size() == 1) {
        tokens = std::move(results.front());
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const TokenEntry& x, const TokenEntry& y) { return x.timestamp < y.timestamp; });
    } else if (results.size() >= 2) {
        const Vocabulary vocabulary = manager.vocabulary();
        // The merge's order is the text's: a matched token keeps the left chunk's frame even when the
        // right chunk's copy lay a few frames later, after tokens the merge took from the right. Sorting
        // by frame would move that word back over them; raising the frames keeps the words in place.
        tokens = enforceMonotonicTimestamps(mergeInOrder(std::move(results), vocabulary));
        // Each seam runs from the next chunk's start frame to the previous chunk's end frame
        // rounded up, e.g. starts 0 and S give [S / F, ceil(min(239360, total) / F)] for frame
        // size F.
        SeamRanges seams;
        for (std::size_t i = 1; i < starts.size(); ++i) {
            const int64_t previousEnd = std::min(starts[i - 1] + chunkBudget, totalSamples);
            seams.emplace_back(starts[i] / dualDecodeArbitrationFrame, (previousEnd + dualDecodeArbitrationFrame - 1) / dualDecodeArbitrationFrame);
        }
        tokens = collapseSeamWordDuplicates(tokens, vocabulary, seams);
    }
    return buildResult(manager, tokens, startTime);
}

}  // namespace vocalith
