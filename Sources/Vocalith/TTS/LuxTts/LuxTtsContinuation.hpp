#pragma once

#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vocalith {

// The rules for speaking a long text span by span: span size and balanced cuts, the pauses each span
// may hold, speech runs of a pass's audio, prompt fitting and crossfaded splicing.
class LuxTtsContinuation {
  public:
    LuxTtsContinuation() = delete;

    struct Range {
        int start = 0;
        int end = 0;
        bool operator==(const Range&) const = default;
    };
    struct SpeechRuns {
        std::vector<Range> runs;  // window indices, ascending, half-open
        int windowSize = 1;       // samples per 10 ms window
    };

    using TokenSet = std::unordered_set<int>;

    // The pause and boundary token sets from a tokenizer's table.
    template <class Table>
    static void tokenSets(const Table& tokenToId, TokenSet& pauseTokenIds, TokenSet& boundaryTokenIds) {
        pauseTokenIds.clear();
        for (const char* mark : {",", ".", ";", ":", "!", "?", "-"}) {
            const auto found = tokenToId.find(mark);
            if (found != tokenToId.end()) pauseTokenIds.insert(found->second);
        }
        boundaryTokenIds = pauseTokenIds;
        const auto space = tokenToId.find(" ");
        if (space != tokenToId.end()) boundaryTokenIds.insert(space->second);
    }

    static int maxSpanTokens(int promptFrames, int promptTokenCount, double speed);
    static std::vector<std::vector<int>> chunks(const std::vector<int>& tokenIds, int maxTokens,
                                                const TokenSet& boundaryTokenIds);
    static std::vector<double> textPausePositions(std::string_view text);
    static std::vector<int> spanPauseAllowances(const std::vector<int>& spanLengths,
                                                const std::vector<double>& positions);
    static int expectedPauseCount(const std::vector<int>& span, const TokenSet& pauseTokenIds,
                                  const TokenSet& boundaryTokenIds);
    static bool endsWithPausePunctuation(const std::vector<int>& span, const TokenSet& pauseTokenIds,
                                         const TokenSet& boundaryTokenIds);

    static SpeechRuns speechRuns(std::span<const float> samples, int sampleRate);
    static int innerPauseCount(const SpeechRuns& runs, int sampleRate);
    static void fitPromptLength(std::vector<float>& samples, int frames);
    static void appendWithCrossfade(std::span<const float> segment, std::vector<float>& output,
                                    int crossfadeSamples);
};

}  // namespace vocalith
