#include "Vocalith/ASR/Shared/PunctuationCommitLayer.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "Vocalith/Shared/Graphemes.hpp"

namespace vocalith {

namespace {

// Longer quiet periods than this (about 31 years) are taken as this.
constexpr double maxTimeoutSeconds = 1e9;

bool isDigit(std::string_view grapheme) {
    return grapheme.size() == 1 && grapheme[0] >= '0' && grapheme[0] <= '9';
}

// Any character with the Unicode White_Space property: a gap of thin or no-break spaces after a mark is
// as much a gap as an ASCII one.
bool isWhiteSpace(std::string_view character) {
    const int scalar = firstScalar(character);
    return scalar >= 0 && u_isUWhiteSpace(scalar);
}

bool endsWithWhiteSpace(std::string_view text) {
    // The last scalar starts at the last byte that is not a UTF-8 continuation byte.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return isWhiteSpace(text.substr(start));
}

double checkedTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument(
            "PunctuationCommitLayer: the debounce timeout must be finite and not negative");
    }
    return std::min(seconds, maxTimeoutSeconds);
}

std::string joined(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

}  // namespace

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(checkedTimeout(debounceTimeout)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout) {}

PunctuationCommitLayer::~PunctuationCommitLayer() = default;

void PunctuationCommitLayer::cancelTimer() {
    ++debounceGeneration_;
}

void PunctuationCommitLayer::startTimer() {
    cancelTimer();
    const uint64_t generation = debounceGeneration_;
    const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(debounceTimeout_ * 1e9));
    queue_.asyncAfter(delay, [this, generation] {
        if (!commitOnTimeout_ || debounceGeneration_ != generation) return;
        if (commitGhostText()) publish(CommitReason::debounceTimeout());
    });
}

bool PunctuationCommitLayer::commitGhostText() {
    if (ghostText_.empty()) return false;
    if (!committedText_.empty() && !endsWithWhiteSpace(committedText_)) committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
    return true;
}

CommitLayerUpdate PunctuationCommitLayer::publish(std::optional<CommitReason> reason) {
    CommitLayerUpdate update{committedText_, ghostText_, joined(committedText_, ghostText_),
                             std::move(reason), std::chrono::system_clock::now()};
    if (updateCallback_) {
        // A copy is called, since the callback may replace itself.
        const UpdateCallback callback = updateCallback_;
        try {
            callback(update);
        } catch (const std::exception& error) {
            logger_.error(std::string("The update callback failed: ") + error.what());
        } catch (...) {
            logger_.error("The update callback failed");
        }
    }
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    return queue_.sync([&] {
        cancelTimer();
        const std::vector<std::size_t> bounds = graphemeBoundaries(text);
        const auto grapheme = [&](std::size_t index) {
            return std::string_view(text).substr(bounds[index], bounds[index + 1] - bounds[index]);
        };
        const std::size_t count = bounds.size() - 1;
        // A mark held back at the very end of the text, after a number, may still end the sentence: the
        // quiet period then commits it, as it would a tail without any mark. One inside a number ("3.14")
        // ends nothing, so the tail keeps no timer, as any tail after a commit.
        bool heldBackAtEnd = false;
        for (std::size_t index = count; index-- > 0;) {
            const std::string_view mark = grapheme(index);
            if (!punctuationMarks_.contains(std::string(mark))) continue;
            const bool afterDigit = index > 0 && isDigit(grapheme(index - 1));
            if (afterDigit && (index + 1 == count || isDigit(grapheme(index + 1)))) {
                if (index + 1 == count) heldBackAtEnd = true;
                continue;
            }
            const std::size_t markEnd = bounds[index + 1];
            std::size_t gapEnd = index + 1;
            while (gapEnd < count && isWhiteSpace(grapheme(gapEnd))) ++gapEnd;
            const std::size_t tailStart = bounds[gapEnd];
            committedText_ += text.substr(0, markEnd);
            committedText_ +=
                tailStart == markEnd ? std::string(" ") : text.substr(markEnd, tailStart - markEnd);
            ghostText_ = text.substr(tailStart);
            if (heldBackAtEnd) startTimer();
            return publish(CommitReason::punctuation(std::string(mark)));
        }
        ghostText_ = text;
        startTimer();
        return publish(std::nullopt);
    });
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    return queue_.sync([&] {
        cancelTimer();
        commitGhostText();
        return publish(CommitReason::endOfUtterance());
    });
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return queue_.sync([&] {
        cancelTimer();
        commitGhostText();
        return publish(CommitReason::manualCommit());
    });
}

void PunctuationCommitLayer::reset() {
    queue_.sync([&] {
        cancelTimer();
        committedText_.clear();
        ghostText_.clear();
        publish(std::nullopt);
    });
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    queue_.sync([&] { updateCallback_ = std::move(callback); });
}

}  // namespace vocalith
