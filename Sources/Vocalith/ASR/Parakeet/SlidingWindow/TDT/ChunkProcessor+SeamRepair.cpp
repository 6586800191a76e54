/*
 * Cleans up a merged transcript around chunk seams in two ways. collapseSeamWordDuplicates groups
 * tokens into words and, of two adjacent copies that differ only in case and both lie at a seam,
 * keeps one. repairSeamGaps finds gaps between consecutive tokens whose audio still holds speech,
 * decodes a window starting at each gap again, and inserts the recovered tokens by timestamp, over
 * up to three passes. The frame-level helpers measure RMS per encoder frame, both for the adaptive
 * speech threshold and for the gap test.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {

namespace {

constexpr int64_t seamRepairFrame = ASRConstants::samplesPerEncoderFrame;

std::vector<int32_t> seamRepairScalarsOf(std::string_view text) { return StringUtils::scalars(text); }

// The same word-start test as isSpliceSafePiece, without the punctuation case.
bool startsWord(const std::string& piece) { return piece.starts_with("\u2581") || piece.starts_with(' '); }

std::string lowerCased(const std::string& text) { return StringUtils::lowercased(text); }

// A run of tokens from one word-start piece up to the next. core is its text without edge
// punctuation or whitespace, startTimestamp is its first token's timestamp, and endsSentence tells
// whether the text's last byte is '.', '?', '!' or ':'.
struct Word {
    std::vector<TokenEntry> tokens;
    std::string core;
    int64_t startTimestamp = 0;
    bool endsSentence = false;
};

// Trims leading and trailing code points that are punctuation, Unicode whitespace or negative, and
// keeps inner ones, so "(don't)," becomes "don't". The result is UTF-8.
std::string coreOf(const std::string& text) {
    const std::vector<int32_t> scalars = seamRepairScalarsOf(text);
    const auto trimmedAway = [](int32_t c) { return c < 0 || u_ispunct(c) || u_isUWhiteSpace(c); };
    std::size_t from = 0;
    std::size_t to = scalars.size();
    while (from < to && trimmedAway(scalars[from])) ++from;
    while (to > from && trimmedAway(scalars[to - 1])) --to;
    icu::UnicodeString core;
    for (std::size_t i = from; i < to; ++i) core.append(scalars[i]);
    std::string out;
    core.toUTF8String(out);
    return out;
}

// An id missing from the vocabulary does not count as punctuation.
bool isPunctuationOnly(const ChunkProcessor::Vocabulary& vocabulary, int64_t id) {
    const auto entry = vocabulary.find(id);
    return entry != vocabulary.end() && ChunkProcessor::isPunctuationOrSymbolPiece(entry->second);
}

}  // namespace

// Seams covering the whole int64 range make the seam test pass for any pair, so only the other
// rules decide.
std::vector<TokenEntry> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<TokenEntry>& tokens,
                                                                   const Vocabulary& vocabulary) const {
    return collapseSeamWordDuplicates(tokens, vocabulary,
                                      {{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}});
}

std::vector<TokenEntry> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<TokenEntry>& tokens,
                                                                   const Vocabulary& vocabulary,
                                                                   const SeamRanges& seams) const {
    // window is overlapSeconds in encoder frames, rounded. A non-finite value gives 0, and
    // negative values clamp to 0. Copies further apart than this many frames are both kept.
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const double windowValue = std::round(overlapSeconds / ASRConstants::secondsPerEncoderFrame);
    const int64_t window = std::isfinite(windowValue) ? static_cast<int64_t>(std::clamp(windowValue, 0.0, 1e15)) : 0;

    // An unknown id yields an empty piece: it does not open a word and adds nothing to the text.
    const auto pieceOf = [&](int64_t id) -> std::string {
        const auto entry = vocabulary.find(id);
        return entry == vocabulary.end() ? std::string() : entry->second;
    };
    std::vector<Word> words;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string piece = pieceOf(tokens[i].token);
        // The first token opens a word even when it is not word-initial, so every token belongs to
        // some word.
        if (i == 0 || startsWord(piece)) {
            words.push_back({{}, {}, tokens[i].timestamp, false});
            texts.emplace_back();
        }
        words.back().tokens.push_back(tokens[i]);
        // U+2581 takes three bytes in UTF-8, hence erase(0, 3). The marker or space is left out of
        // the text used for core and endsSentence, but stays in the tokens.
        if (piece.starts_with("\u2581")) piece.erase(0, 3);
        else if (piece.starts_with(' ')) piece.erase(0, 1);
        texts.back() += piece;
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        words[w].core = coreOf(texts[w]);
        const std::string& text = texts[w];
        words[w].endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
    }

    // A pair is the seam's doing only when both words lie where the two chunks overlapped: each chunk
    // decoded its copy there, give or take a few frames of timing. Anything wider takes in real repeats
    // ("Will will") on either side of every seam.
    constexpr int64_t slack = 6;
    // The pair counts as a seam pair only when both start timestamps fall inside the same seam
    // range, widened by six frames on each side.
    const auto atSeam = [&](const Word& a, const Word& b) {
        for (const auto& [first, last] : seams) {
            // The widening is skipped at the int64 extremes so that it cannot overflow.
            const int64_t lo = first > std::numeric_limits<int64_t>::min() + slack ? first - slack : first;
            const int64_t hi = last < std::numeric_limits<int64_t>::max() - slack ? last + slack : last;
            if (a.startTimestamp >= lo && a.startTimestamp <= hi && b.startTimestamp >= lo && b.startTimestamp <= hi) {
                return true;
            }
        }
        return false;
    };

    // The reference is always the latest word still kept. A run such as "The the the" is therefore
    // compared copy by copy against the survivor.
    std::vector<bool> kept(words.size(), true);
    std::optional<std::size_t> reference;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (!reference) {
            reference = w;
            continue;
        }
        const Word& ref = words[*reference];
        const Word& word = words[w];
        const std::vector<int32_t> first = seamRepairScalarsOf(word.core);
        // The pair is left alone when the copies are identical (a real repeat), differ beyond
        // case, or do not start with a letter. The same holds when the reference ends a sentence,
        // when they start more than window frames apart, or when they lie outside every seam.
        const bool differentWords = ref.core.empty() || word.core.empty() || ref.core == word.core ||
                                    lowerCased(ref.core) != lowerCased(word.core) || first.empty() ||
                                    first[0] < 0 || !u_isalpha(first[0]) || ref.endsSentence ||
                                    word.startTimestamp - ref.startTimestamp > window || !atSeam(ref, word);
        if (differentWords) {
            reference = w;
            continue;
        }
        // The all-lowercase copy survives. "The" then "the" drops "The", and "the" becomes the
        // reference; "the" then "The" drops the later "The". When both carry capitals, the later
        // one is dropped.
        if (lowerCased(word.core) != word.core) {
            kept[w] = false;
        } else {
            kept[*reference] = false;
            reference = w;
        }
    }
    std::vector<TokenEntry> result;
    result.reserve(tokens.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (kept[w]) result.insert(result.end(), words[w].tokens.begin(), words[w].tokens.end());
    }
    return result;
}

// Calls body with each whole frame's sum of squares in [start, end), in order, copying up to 256
// frames per read. A trailing partial frame is skipped, and the buffer is zeroed before each read.
void ChunkProcessor::forEachFrameLevel(int64_t start, int64_t end, const std::function<void(float)>& body) const {
    // Frames are read a stretch at a time; each one's sum of squares still runs in sample order.
    constexpr int64_t framesPerRead = 256;
    std::vector<float> samples(static_cast<std::size_t>(framesPerRead * seamRepairFrame));
    float sums[framesPerRead];
    for (int64_t at = start; at + seamRepairFrame <= end;) {
        const int64_t frames = std::min(framesPerRead, (end - at) / seamRepairFrame);
        std::fill(samples.begin(), samples.end(), 0.0f);
        sampleSource->copySamples(samples.data(), at, frames * seamRepairFrame);
        sumsOfSquares(samples.data(), frames, seamRepairFrame, seamRepairFrame, sums);
        for (int64_t i = 0; i < frames; ++i) body(sums[i]);
        at += frames * seamRepairFrame;
    }
}

// Threshold = 30% of the 75th-percentile frame RMS, clamped to [0.0005, 0.008]; it is 0.008 when
// no frame has energy. Example: with 8 levels the percentile is sorted index 6.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> levels;
    forEachFrameLevel(0, totalSamples, [&](float sum) {
        // NaN is left out with exact silence: it is no level.
        if (sum > 0) levels.push_back(std::sqrt(sum / float(seamRepairFrame)));
    });
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t n = levels.size();
    const float upper = levels[std::min(n - 1, static_cast<std::size_t>(double(n) * 0.75))];
    return std::min(std::max(0.3f * upper, 0.0005f), 0.008f);
}

// Counts frames whose RMS exceeds threshold and converts the count to seconds, so the result is a
// whole number of frame durations.
double ChunkProcessor::speechLikeSeconds(int64_t start, int64_t end, float threshold) const {
    int64_t count = 0;
    forEachFrameLevel(start, end, [&](float sum) {
        if (std::sqrt(sum / float(seamRepairFrame)) > threshold) ++count;
    });
    return double(count) * ASRConstants::secondsPerEncoderFrame;
}

std::vector<TokenEntry> ChunkProcessor::repairSeamGaps(const std::vector<TokenEntry>& tokens, AsrManager& manager,
                                                       int64_t decoderLayers, int64_t maxModelSamples,
                                                       double minGapSeconds, float speechRmsThreshold,
                                                       const std::optional<TokenIdSet>& spliceSafe,
                                                       const Vocabulary& vocabulary, std::optional<Language> language,
                                                       const std::stop_token& stop,
                                                       const std::vector<AsrManager*>& helpers) const {
    // minGapFrames is minGapSeconds in frames, truncated and at least 2; a non-finite value gives
    // 2. window is the model's limit less one mel hop, floored to whole frames and at least one
    // frame.
    const double gapFrames = minGapSeconds / ASRConstants::secondsPerEncoderFrame;
    const int64_t minGapFrames =
        std::max<int64_t>(2, std::isfinite(gapFrames) ? static_cast<int64_t>(std::clamp(gapFrames, 0.0, 1e15)) : 2);
    const int64_t window =
        std::max<int64_t>(1, (maxModelSamples - ASRConstants::melHopSize) / seamRepairFrame) * seamRepairFrame;

    // Looser than the merge's match: any two known pieces that are equal after lowercasing count
    // as the same token.
    const auto sameToken = [&](int64_t a, int64_t b) {
        if (a == b) return true;
        const auto pa = vocabulary.find(a);
        const auto pb = vocabulary.find(b);
        return pa != vocabulary.end() && pb != vocabulary.end() && lowerCased(pa->second) == lowerCased(pb->second);
    };

    // One gap to decode again: its frames, the window that starts at it, its anchors, and what it found.
    // (A second window, centred on the gap, was decoded whenever this one found nothing: on the held-out
    // recordings and an hour of speech it never changed the word errors, and it cost a decode per gap.)
    struct Gap {
        int64_t start = 0, end = 0;
        int64_t windowStart = 0, windowEnd = 0;
        TokenEntry left, right;
        std::vector<TokenEntry> picked;
    };
    // Each decode uses a fresh decoder state and a zero-padded buffer of at least maxModelSamples.
    // It also passes whether the window reaches the end of the recording. Only tokens strictly
    // inside the gap (after gap.start and before gap.end − 1) are kept, so neighbours the window
    // also hears are dropped by time. A hypothesis whose arrays differ in length is ignored;
    // missing durations become 0.
    const auto decode = [&](Gap& gap, AsrManager& recogniser) {
        checkCancellation(stop);
        if (gap.windowStart >= gap.windowEnd) return;
        TdtDecoderState state = TdtDecoderState::make(decoderLayers);
        const int64_t n = gap.windowEnd - gap.windowStart;
        std::vector<float> samples(static_cast<std::size_t>(std::max(n, maxModelSamples)), 0.0f);
        sampleSource->copySamples(samples.data(), gap.windowStart, n);
        const AsrManager::InferenceResult result = recogniser.executeMLInferenceWithTimings(
            samples, n, ASRConstants::calculateEncoderFrames(n), state, 0, gap.windowStart + window >= totalSamples,
            gap.windowStart / seamRepairFrame, language, std::nullopt, std::nullopt, stop);
        const TdtHypothesis& h = result.hypothesis;
        const std::size_t count = h.ySequence.size();
        if (count == 0 || result.encoderSequenceLength == 0 || h.timestamps.size() != count ||
            h.tokenConfidences.size() != count) {
            return;
        }
        const bool durations = h.tokenDurations.size() == count;
        for (std::size_t i = 0; i < count; ++i) {
            const int64_t t = h.timestamps[i];
            if (t > gap.start && t < gap.end - 1) {
                gap.picked.push_back({h.ySequence[i], t, h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
            }
        }
    };

    std::vector<TokenEntry> working = tokens;
    std::set<int64_t> tried;
    int64_t decoded = 0;
    // A gap is keyed by its start frame in tried, so no gap is decoded twice, while tokens
    // inserted in one pass can open new gaps for the next. The loop stops early once a pass
    // recovers nothing.
    for (int pass = 0; pass < 3; ++pass) {
        // A pass's gaps are chosen before any is decoded (what a decode finds joins the list only after
        // the pass), so they can be decoded side by side on the worker recognisers.
        std::vector<Gap> gaps;
        for (std::size_t j = 0; j + 1 < working.size(); ++j) {
            // decoded counts gaps across all passes, so at most 32 are ever decoded.
            if (decoded > 31) break;
            const TokenEntry& a = working[j];
            const TokenEntry& b = working[j + 1];
            // A gap runs from the end of token a (its timestamp plus its duration, at least one
            // frame) to the start of b. Example: a at 100 with duration 2 and b at 110 give gap
            // frames 102..110, 8 frames long.
            const int64_t gapStart = a.timestamp + std::max<int64_t>(1, a.duration);
            const int64_t gapEnd = b.timestamp;
            if (gapEnd - gapStart < minGapFrames || tried.contains(gapStart)) continue;
            const int64_t startSample = gapStart * seamRepairFrame;
            const int64_t endSample = std::min(totalSamples, gapEnd * seamRepairFrame);
            if (startSample >= endSample) continue;
            // A gap holding less than half a second of frames above the speech threshold is
            // skipped without being marked tried, so a later pass may consider it again.
            if (speechLikeSeconds(startSample, endSample, speechRmsThreshold) < 0.5) continue;
            tried.insert(gapStart);

            // The anchors are the nearest non-punctuation tokens at or before a and at or after b,
            // falling back to the first and last token. They are used to trim copies of the
            // neighbouring words from the decode.
            std::size_t leftAnchor = 0;
            for (std::size_t i = j + 1; i-- > 0;) {
                if (!isPunctuationOnly(vocabulary, working[i].token)) {
                    leftAnchor = i;
                    break;
                }
            }
            std::size_t rightAnchor = working.size() - 1;
            for (std::size_t i = j + 1; i < working.size(); ++i) {
                if (!isPunctuationOnly(vocabulary, working[i].token)) {
                    rightAnchor = i;
                    break;
                }
            }
            // The window starts at the gap, pulled back when possible so that it ends at the
            // recording's end, never below 0, and floored to a frame. It ends window samples later
            // or at totalSamples.
            int64_t ws = std::max<int64_t>(std::min(startSample, totalSamples - window), 0);
            ws = ws / seamRepairFrame * seamRepairFrame;
            gaps.push_back({gapStart, gapEnd, ws, std::min(totalSamples, ws + window), working[leftAnchor],
                            working[rightAnchor], {}});
            ++decoded;
        }

        // Gaps run in parallel when there are at least two helpers and two gaps. Worker w decodes
        // gaps w, w + workers, … on helpers[w], so each gap's picked list and each helper is
        // touched by one thread only. Otherwise every gap runs in turn on manager.
        const std::size_t workers = std::min(helpers.size(), gaps.size());
        if (workers >= 2) {
            ThreadPool threads(workers);
            TaskGroup group(workers, stop, threads);
            for (std::size_t w = 0; w < workers; ++w) {
                group.run([&, w] {
                    for (std::size_t i = w; i < gaps.size(); i += workers) decode(gaps[i], *helpers[w]);
                });
            }
            group.wait();
        } else {
            for (Gap& gap : gaps) decode(gap, manager);
        }

        std::vector<TokenEntry> found;
        for (const Gap& gap : gaps) {
            const std::vector<TokenEntry>& picked = gap.picked;
            // Leading pieces are skipped up to a word start, since a fragment would glue onto the
            // previous word. Copies of the left anchor at the front and of the right anchor at the
            // back, within 6 frames of them, are dropped. Then leading pieces that are
            // punctuation-only or do not open a word are skipped; an unknown or empty piece stops
            // that last skip.
            std::size_t from = 0;
            std::size_t to = picked.size();
            if (spliceSafe) {
                while (from < to && !spliceSafe->contains(picked[from].token)) ++from;
            }
            while (from < to && sameToken(picked[from].token, gap.left.token) &&
                   std::abs(picked[from].timestamp - gap.left.timestamp) <= 6) {
                ++from;
            }
            while (to > from && sameToken(picked[to - 1].token, gap.right.token) &&
                   std::abs(picked[to - 1].timestamp - gap.right.timestamp) <= 6) {
                --to;
            }
            if (spliceSafe) {
                while (from < to) {
                    const auto entry = vocabulary.find(picked[from].token);
                    if (entry == vocabulary.end() || entry->second.empty()) break;
                    if (spliceSafe->contains(picked[from].token) && !isPunctuationOnly(vocabulary, picked[from].token)) {
                        break;
                    }
                    ++from;
                }
            }
            if (from < to) {
                char span[64];
                // Uses 0.08 s per frame to turn the gap's frames into seconds.
                std::snprintf(span, sizeof span, "%.2fs\u2013%.2fs", double(gap.start) * 0.08, double(gap.end) * 0.08);
                logger.info("Seam-gap repair: recovered " + std::to_string(to - from) + " tokens in " + span + " gap");
                found.insert(found.end(), picked.begin() + static_cast<std::ptrdiff_t>(from),
                             picked.begin() + static_cast<std::ptrdiff_t>(to));
            }
        }
        if (found.empty()) break;
        // stable_sort keeps the existing order among equal timestamps, so earlier tokens stay
        // ahead of newly found tokens with the same timestamp.
        working.insert(working.end(), found.begin(), found.end());
        std::stable_sort(working.begin(), working.end(),
                         [](const TokenEntry& x, const TokenEntry& y) { return x.timestamp < y.timestamp; });
    }
    return working;
}

}  // namespace vocalith
