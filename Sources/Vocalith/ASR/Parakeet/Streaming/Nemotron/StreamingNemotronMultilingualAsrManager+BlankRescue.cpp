/*
 * Watches the audio of each decoded chunk for speech spans that ended with no lexical token,
 * re-decodes such a span from fresh decoder state, and splices any recovered tokens into the
 * transcript. updateRescueSpans measures 1280-sample windows by RMS, one window per 80 ms encoder
 * frame. It opens a span on the first loud window, seeded with up to three windows of pre-roll,
 * and closes it after two quiet windows. closeSpanAndMaybeRescue checks the stream's timings
 * around the span and calls rescueDecode only when none of them is lexical. rescueDecode snapshots
 * the stream, runs the padded span through processChunkUnguarded, then restores everything except
 * the rescue's counters and the merged tokens.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// One window is 80 ms at 16 kHz, the length of one encoder frame, so window w of a chunk is frame
// chunkStartFrame + w.
constexpr int64_t windowSamples = 1280;
// Three windows of audio are kept from before a span opens, so the re-decode starts a little
// before the first loud window.
constexpr std::size_t preRollSamples = 3840;
// 15 s of 16 kHz audio; a span that grows past this is marked overflowed and is never rescued.
constexpr std::size_t spanAudioLimit = 240000;
// A span closes after two quiet windows in a row, and it is rescued only if it held at least two
// loud ones.
constexpr int64_t closingSilentWindows = 2;
constexpr int64_t minimumSpeechWindows = 2;
constexpr double secondsPerFrame = 0.08;

}  // namespace

// Read once per process from the environment. An unset or empty value, one with leading
// whitespace, or one that is not wholly numeric gives 0.0025. Example: "0.01" gives 0.01, and
// "0.01x" gives 0.0025.
float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() {
    static const float threshold = [] {
        const char* raw = std::getenv("VOCALITH_RESCUE_RMS_THRESHOLD");
        if (!raw || !*raw || std::isspace(static_cast<unsigned char>(*raw))) return 0.0025f;
        char* end = nullptr;
        const float value = std::strtof(raw, &end);
        return *end == '\0' ? value : 0.0025f;
    }();
    return threshold;
}

// Also read only once. Rescue stays on when the variable is unset or reads 0, false or no in any
// letter case; any other value, such as 1, turns it off.
bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
    static const bool enabled = [] {
        const char* raw = std::getenv("VOCALITH_DISABLE_BLANK_RESCUE");
        if (!raw) return true;
        std::string lowered(raw);
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lowered == "0" || lowered == "false" || lowered == "no";
    }();
    return enabled;
}

// True when any code point is a letter, mark or number by its Unicode general category.
// Punctuation, spaces and symbols alone do not count, so a span whose only token is "." still
// counts as blank. Negative scalars are skipped.
bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(const std::string& text) {
    for (const int32_t scalar : StringUtils::scalars(text)) {
        if (scalar < 0) continue;
        const auto category = U_GET_GC_MASK(scalar);
        if (category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) return true;
    }
    return false;
}

void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame,
                                                                std::vector<std::string>& partials) {
    // Integer division: trailing samples that fall short of a full window are not examined, so a
    // 3000-sample chunk yields two windows.
    const int64_t windows = static_cast<int64_t>(chunk.size()) / windowSamples;
    const float threshold = rescueRmsThreshold();
    for (int64_t w = 0; w < windows; ++w) {
        const std::span<const float> window = chunk.subspan(static_cast<std::size_t>(w * windowSamples), windowSamples);
        double sum = 0;
        for (const float sample : window) sum += double(sample) * sample;
        // The RMS is taken in double precision. At the default threshold 0.0025, a window of
        // constant 0.002 is silent and one of constant 0.003 is speech.
        const double rms = std::sqrt(sum / windowSamples);
        const bool silent = rms < threshold;  // NaN counts as speech
        const int64_t frame = chunkStartFrame + w;
        if (rescueSpanOpen_) {
            if (silent) {
                ++rescueSilentWindowRun_;
            } else {
                rescueSilentWindowRun_ = 0;
                rescueSpanLastSpeechFrame_ = frame;
                ++rescueSpanSpeechWindows_;
            }
        } else if (!silent) {
            // Opening a span: the pre-roll tail becomes the span's first audio, and its length in
            // windows is remembered so the re-decode can start that many frames before the first
            // loud one.
            rescueSpanOpen_ = true;
            rescueSpanStartFrame_ = frame;
            rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ = 1;
            rescueSilentWindowRun_ = 0;
            rescueSpanAudio_ = rescuePreRollTail_;
            rescueSpanPreRollFrames_ = static_cast<int64_t>(rescuePreRollTail_.size()) / windowSamples;
            rescueSpanOverflowed_ = false;
        }
        if (rescueSpanOpen_) {
            // Once a span has overflowed, it still tracks speech and silence but stores no more
            // audio; its audio went to retireSpanAudio when it crossed the limit.
            if (!rescueSpanOverflowed_) {
                rescueSpanAudio_.insert(rescueSpanAudio_.end(), window.begin(), window.end());
                if (rescueSpanAudio_.size() > spanAudioLimit) {
                    rescueSpanOverflowed_ = true;
                    retireSpanAudio(std::move(rescueSpanAudio_));
                    rescueSpanAudio_.clear();
                }
            }
        } else {
            // While no span is open, only the latest 3840 samples are kept, trimmed from the
            // front.
            rescuePreRollTail_.insert(rescuePreRollTail_.end(), window.begin(), window.end());
            if (rescuePreRollTail_.size() > preRollSamples)
                rescuePreRollTail_.erase(rescuePreRollTail_.begin(), rescuePreRollTail_.end() - preRollSamples);
        }
        // This is checked per window, so a span may close mid-chunk and a new one may open in a
        // later window of the same chunk.
        if (rescueSpanOpen_ && rescueSilentWindowRun_ >= closingSilentWindows) closeSpanAndMaybeRescue(partials);
    }
}

void StreamingNemotronMultilingualAsrManager::retireSpanAudio(std::vector<float>&& audio) {
    // Only the first retired audio is kept, and only while trackingCommit_ is set. Any later
    // audio, or audio retired with tracking off, is left with its owner.
    if (trackingCommit_ && !retiredSpanAudio_) retiredSpanAudio_ = std::move(audio);
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue(std::vector<std::string>& partials) {
    std::vector<float> audio = std::move(rescueSpanAudio_);
    // Retire hands the span audio to retireSpanAudio on every way out of this function, including
    // the early return and an exception from rescueDecode. It is declared after audio, so it runs
    // while audio still exists.
    struct Retire {
        StreamingNemotronMultilingualAsrManager& manager;
        std::vector<float>& audio;
        ~Retire() { manager.retireSpanAudio(std::move(audio)); }
    } retire{*this, audio};
    const int64_t start = rescueSpanStartFrame_;
    const int64_t last = rescueSpanLastSpeechFrame_;
    const int64_t speechWindows = rescueSpanSpeechWindows_;
    const int64_t preRoll = rescueSpanPreRollFrames_;
    const bool overflowed = rescueSpanOverflowed_;
    // The span state is cleared before any rescue runs. As a result, the snapshot that
    // rescueDecode takes holds a closed span, and the pre-roll starts empty for the next span.
    rescueSpanOpen_ = false;
    rescueSpanAudio_.clear();
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    if (overflowed || speechWindows < minimumSpeechWindows) return;
    // The stream is searched from one frame before the span to five frames after its last loud
    // window. Example: start 10 and last 14 give 0.72 s to 1.52 s; any lexical token starting
    // there means the span was already decoded, and no rescue is made.
    const double from = double(start - 1) * secondsPerFrame;
    const double to = double(last + 5) * secondsPerFrame;
    for (const auto& timing : accumulatedTokenTimings_) {
        if (timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token)) return;
    }
    ++detectedBlankSpanCount_;
    // The re-decode starts at the first pre-roll frame and ends one frame past the last loud
    // window.
    rescueDecode(audio, start - preRoll, last + 1, partials);
}

void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, int64_t spanStartFrame,
                                                           int64_t spanEndFrame, std::vector<std::string>& partials) {
    const int64_t chunkLength = config_.chunkSamples();
    if (!encoder_ || chunkLength < 1 || !tokenizer_) return;

    // The stream's own decoding state, put back whatever happens.
    StreamSnapshot saved = captureStream();
    const int64_t savedChunkCount = chunkCount_;
    PartialCallback savedCallback = std::move(partialCallback_);
    // No partial callback fires during the re-decode; the tokens it produces are merged in below
    // instead.
    partialCallback_ = nullptr;
    inBlankRescue_ = true;
    const std::size_t idCount = accumulatedTokenIds_.size();
    const std::size_t timingCount = accumulatedTokenTimings_.size();
    const auto putBack = [&] {
        // Keep the rescue's own bookkeeping and the transcript as it now stands; the rest is the stream's.
        auto language = firstDetectedLanguage_;
        const int64_t cursor = rescueFrameCursor_, detected = detectedBlankSpanCount_, rescued = blankRescueCount_;
        restoreStream(std::move(saved));
        firstDetectedLanguage_ = std::move(language);
        rescueFrameCursor_ = cursor;
        detectedBlankSpanCount_ = detected;
        blankRescueCount_ = rescued;
        chunkCount_ = savedChunkCount;
        partialCallback_ = std::move(savedCallback);
        inBlankRescue_ = false;
    };
    // The rescue's span fields were closed before the re-decode; the snapshot holds them closed too.
    try {
        resetStatesForRescue();
        applyForcedPrefixIfNeeded();
        // Timings from the re-decode are placed on the stream's clock, starting at the span's
        // first frame, clamped at zero when the pre-roll reaches back before the stream start.
        absoluteFrameBase_ = std::max<int64_t>(spanStartFrame, 0);
        std::vector<float> padded = span;
        const std::size_t length = static_cast<std::size_t>(chunkLength);
        // The span is padded with zeros up to whole chunks and then by one more all-zero chunk.
        // Example: a chunk length of 4000 and a 5000-sample span give 8000, then 12000 samples,
        // which is three chunks.
        if (padded.size() % length != 0) padded.resize((padded.size() / length + 1) * length, 0.0f);
        padded.resize(padded.size() + length, 0.0f);
        std::vector<std::string> ignored;
        for (std::size_t at = 0; at < padded.size(); at += length)
            processChunkUnguarded(std::span<const float>(padded.data() + at, length), std::nullopt, ignored);
    } catch (...) {
        // Nothing of a failed re-decode stays in the transcript.
        accumulatedTokenIds_.resize(idCount);
        accumulatedTokenTimings_.resize(timingCount);
        putBack();
        throw;
    }

    // Language tags are dropped from the recovered ids. appendTokenTiming gives tags no timing, so
    // newIds and newTimings line up.
    std::vector<int64_t> newIds;
    for (std::size_t i = idCount; i < accumulatedTokenIds_.size(); ++i) {
        if (!config_.langTagTokenIds.contains(accumulatedTokenIds_[i])) newIds.push_back(accumulatedTokenIds_[i]);
    }
    std::vector<TokenTiming> newTimings(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingCount),
                                        accumulatedTokenTimings_.end());
    // Tokens timed after the span's end frame are pinned to it. Example: spanEndFrame 20 gives 1.6
    // s, so a token at 1.84 s becomes 1.6 s to 1.68 s.
    const double endTime = double(spanEndFrame) * secondsPerFrame;
    for (auto& timing : newTimings) {
        if (timing.startTime > endTime) {
            timing.startTime = endTime;
            timing.endTime = endTime + secondsPerFrame;
        }
    }
    // The re-decode's tokens are cut from the tail before they are merged back in at their place
    // in time.
    accumulatedTokenIds_.resize(idCount);
    accumulatedTokenTimings_.resize(timingCount);

    bool lexical = false;
    for (const int64_t id : newIds) lexical = lexical || containsLexicalContent(tokenizer_->rawToken(id).value_or(""));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", double(span.size()) / 16000.0);
    if (!lexical) {
        logger_.info(std::string("Blank-span rescue found no lexical content in a ") + seconds + "s span at frame " +
                     std::to_string(spanStartFrame));
        putBack();
        return;
    }
    // The insertion time tau is the first recovered token's start, or the span's start time when
    // no timing came back.
    const double tau = newTimings.empty() ? double(std::max<int64_t>(spanStartFrame, 0)) * secondsPerFrame
                                          : newTimings.front().startTime;
    std::size_t j = 0;
    while (j < accumulatedTokenTimings_.size() && accumulatedTokenTimings_[j].startTime <= tau) ++j;
    // i is the index of the j-th non-tag id, found by skipping language tags, or the end when
    // there are fewer. Example: ids [tag, a, b, c] with timings a 0.5 s, b 1.0 s, c 2.0 s and tau
    // 1.2 s give j 2 and i 3, just before c.
    std::size_t i = accumulatedTokenIds_.size();
    std::size_t seen = 0;
    for (std::size_t k = 0; k < accumulatedTokenIds_.size(); ++k) {
        if (config_.langTagTokenIds.contains(accumulatedTokenIds_[k])) continue;
        if (seen == j) {
            i = k;
            break;
        }
        ++seen;
    }
    accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(i), newIds.begin(), newIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j), newTimings.begin(),
                                    newTimings.end());
    // The positions and sizes of each insertion are recorded while trackingCommit_ is set.
    if (trackingCommit_) commitInsertions_.push_back({i, newIds.size(), j, newTimings.size()});
    partialText_ = {};
    ++blankRescueCount_;
    logger_.info("Blank-span rescue recovered " + std::to_string(newIds.size()) + " token(s) from a " + seconds +
                 "s span at frame " + std::to_string(spanStartFrame));
    // A partial is reported only if a callback was installed before the rescue, and only after
    // putBack has restored it.
    const bool report = savedCallback != nullptr;
    putBack();
    if (report) partials.push_back(partialTranscript());
}

}  // namespace vocalith
