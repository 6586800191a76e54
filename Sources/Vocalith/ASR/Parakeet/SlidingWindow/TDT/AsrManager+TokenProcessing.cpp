#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace {

// Frames subtracted from token positions before they become times; read anew on every call.
int64_t emissionDelayFrames() {
    const char* text = std::getenv("TDT_EMISSION_DELAY_FRAMES");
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
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int64_t>& tokenDurations) const {
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool durationsKnown = !tokenDurations.empty();
    std::size_t n = tokenIds.size();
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
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const int64_t delay = emissionDelayFrames();
    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    const auto vocabulary = installed();
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const double start = double(std::max<int64_t>(0, record.timestamp - delay)) * frameSeconds;
        double end = 0;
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
        timings.push_back({ASRConstants::replacingWordBoundaries(piece), record.tokenId, start, std::max(end, start + 0.001), record.confidence});
    }
    return timings;
}

}  // namespace vocalith
