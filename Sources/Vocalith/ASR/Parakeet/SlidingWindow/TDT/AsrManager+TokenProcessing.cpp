/*
 * Turns decoder output into token timings and an overall confidence, and trims the start of a new
 * chunk where it repeats the end of earlier tokens. `createTokenTimings` sorts tokens by frame,
 * shifts them back by the emission delay from the environment, and converts frames to seconds.
 * Each token's end comes from its duration or from the next token's start.
 * `removeDuplicateTokenSequence` first drops one repeated punctuation token at the join. It then
 * tries an exact suffix-prefix overlap and, failing that, a bounded substring search; both compare
 * ids and, where frames are known, require the frames to agree within a tolerance.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace {

// Frames subtracted from token positions before they become times; read anew on every call.
int64_t emissionDelayFrames() {
    const char* text = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    // An unset or empty variable gives the default delay of one frame.
    if (!text || !*text) return 1;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Delays this large would overflow a position; they are as meaningless as text.
    if (errno != 0 || *end != '\0' || text[0] == ' ' || value > (1LL << 40) || value < -(1LL << 40)) return 1;
    return value;
}

}  // namespace

float AsrManager::calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    // Empty text reports the floor confidence whatever the token scores are.
    if (isEmpty) return ASRConstants::minConfidence;
    // Lengths that disagree give a neutral 0.5 rather than an average over a partial set.
    if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    // The mean is clamped to the configured range; for example, scores 0.9 and 0.7 give 0.8.
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int64_t>& tokenDurations) const {
    // The three parallel arrays must have equal length, or no timings are produced.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool durationsKnown = !tokenDurations.empty();
    std::size_t n = tokenIds.size();
    // Durations shorter than the tokens cut the output to the shorter length.
    if (durationsKnown) n = std::min(n, tokenDurations.size());

    struct Record {
        int64_t tokenId;
        int64_t timestamp;
        float confidence;
        int64_t duration;
    };
    std::vector<Record> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], durationsKnown ? tokenDurations[i] : 0});
    }
    // A stable sort keeps emission order among tokens that share a frame.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const int64_t delay = emissionDelayFrames();
    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    const auto vocabulary = installed();
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        // For example, frame 10 with delay 1 starts at 9 frames times the frame length; a negative
        // result clamps to time zero.
        const double start = double(std::max<int64_t>(0, record.timestamp - delay)) * frameSeconds;
        double end = 0;
        // A positive duration lasts at least one frame. Without one, the token ends at the next
        // token's start, but no sooner than one frame; the last token gets exactly one frame.
        if (durationsKnown && record.duration > 0) {
            end = start + std::max(frameSeconds, double(record.duration) * frameSeconds);
        } else if (i + 1 < records.size()) {
            end = std::max(start + frameSeconds,
                           double(std::max<int64_t>(0, records[i + 1].timestamp - delay)) * frameSeconds);
        } else {
            end = start + frameSeconds;
        }
        const auto entry = vocabulary->vocabulary.find(record.tokenId);
        const std::string piece = entry != vocabulary->vocabulary.end() ? entry->second
                                                                        : "token_" + std::to_string(record.tokenId);
        // The end is forced at least 1 ms past the start, so no timing has zero length.
        timings.push_back({ASRConstants::replacingWordBoundaries(piece), record.tokenId, start, std::max(end, start + 0.001), record.confidence});
    }
    return timings;
}

AsrManager::Deduplicated AsrManager::removeDuplicateTokenSequence(
    const std::vector<int64_t>& previous, const std::vector<int64_t>& current, int64_t maxOverlap,
    const std::optional<std::vector<int64_t>>& previousTimestamps,
    const std::optional<std::vector<int64_t>>& currentTimestamps, int64_t frameTolerance,
    const std::optional<std::unordered_set<int64_t>>& punctuationTokens) const {
    const auto isPunctuation = [&](int64_t token) {
        // A caller-supplied set replaces the built-in punctuation list.
        if (punctuationTokens) return punctuationTokens->contains(token);
        return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(), token) !=
               ASRConstants::punctuationTokens.end();
    };
    std::vector<int64_t> tokens = current;
    // A plain vector beside a flag: GCC 12 mistakes an optional vector erased in place for uninitialised.
    std::vector<int64_t> positions = currentTimestamps ? *currentTimestamps : std::vector<int64_t>{};
    int64_t removed = 0;
    // A chunk that opens with the same punctuation token that closed the earlier text loses it;
    // `removed` counts it so callers can trim parallel arrays by the same amount.
    if (!previous.empty() && !tokens.empty() && previous.back() == tokens.front() && isPunctuation(tokens.front())) {
        tokens.erase(tokens.begin());
        if (!positions.empty()) positions.erase(positions.begin());
        removed = 1;
    }

    struct TimedToken {
        int64_t id;
        int64_t timestamp;  // -1: unknown
    };
    const auto timed = [](const std::vector<int64_t>& ids, const std::vector<int64_t>* frames) {
        // Frames are used only when there is one per token; otherwise every timestamp is -1 and
        // matching uses ids alone.
        const bool known = frames && frames->size() == ids.size();
        std::vector<TimedToken> out;
        out.reserve(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], known ? (*frames)[i] : -1});
        return out;
    };
    const std::vector<TimedToken> left = timed(previous, previousTimestamps ? &*previousTimestamps : nullptr);
    // `positions` was shifted together with `tokens`, so indexes stay aligned after the
    // punctuation erase.
    const std::vector<TimedToken> right = timed(tokens, currentTimestamps ? &positions : nullptr);
    const auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        // An unknown frame on either side lets equal ids match.
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return std::llabs(a.timestamp - b.timestamp) <= frameTolerance;
    };
    const auto drop = [&](int64_t count) {
        // The result keeps the tokens after `count` and reports the total removed, including the
        // punctuation token.
        return Deduplicated{std::vector<int64_t>(tokens.begin() + count, tokens.end()), removed + count};
    };
    // First choice: the tail of `previous` equals the head of the current tokens, up to
    // `maxOverlap` tokens.
    if (const auto overlap = SequenceMatcher::findSuffixPrefixMatch<TimedToken>(left, right, maxOverlap, matcher)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
        return drop(overlap->length);
    }
    const int64_t boundary = config_.tdtConfig.boundarySearchFrames;
    // The fallback looks at no more than the last 15 previous tokens.
    const int64_t searchLength = std::min<int64_t>(static_cast<int64_t>(previous.size()), 15);
    if (const auto match =
            SequenceMatcher::findBoundedSubstringMatch<TimedToken>(left, right, searchLength, boundary, matcher)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundary) + ")");
        // Everything up to the end of the match is dropped, including any current tokens before
        // it.
        return drop(match->rightStartIndex + match->length);
    }
    // With no overlap, only the punctuation removal applies.
    return {tokens, removed};
}

}  // namespace vocalith
