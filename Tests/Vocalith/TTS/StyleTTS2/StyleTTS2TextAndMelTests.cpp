/*
 * Tests the StyleTTS2 text cleaner's symbol-id encoding and the mel extractor's building blocks
 * and output. Encoding is checked case by case against fixed ids, plus a processor-time bound on
 * long runs of combining marks. The extractor tests cover the padded Hann window, the HTK mel
 * filterbank layout, reflect padding, frame counts and agreement with reference values.
 * engineExtractor builds the extractor from StyleTTS2Constants, so these checks track the settings
 * the engine uses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace vocalith {
namespace {

using Ids = std::vector<int32_t>;

TEST(StyleTTS2TextCleanerTest, SymbolIds) {
    // 177 symbols; dictionary() at the end of the test must agree with this size.
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177);
    // With true the encoder prepends id 0, so even empty text yields one id; with false empty text
    // stays empty.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("", true), (Ids{0}));
    EXPECT_TRUE(StyleTTS2TextCleaner::encode("", false).empty());
    struct Case {
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {" ", {16}},
        {"A", {17}},
        {"a", {43}},
        {"z", {68}},
        {"\u02C8", {156}},
        {"\u0251", {69}},
        {"\u0259", {83}},
        {"\u026A", {102}},
        {"\u02CC\u02D0", {157, 158}},
        {"\u2198", {173}},
        {"'\u0329", {174}},
        {"'", {175}},
        {"\u1D7B", {176}},
        {"$", {0}},
        {"\u0259"
         "1\u0259",
         {83, 83}},         // digits are dropped
        {"c\u0327", {78}},  // decomposed c-cedilla matches U+00E7
        {"a\u0301", {}},    // a cluster with an extra mark is another character
        {"''\u0329'", {175, 174, 175}},
    };
    // Cases use false, so no leading 0 is added and each expected list holds only the symbols'
    // ids.
    for (const Case& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, false), c.ids) << c.text;
    // Leading 0, then a = 43, space = 16 and b = 44, the letter after a.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("a b", true), (Ids{0, 43, 16, 44}));
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);
}

TEST(StyleTTS2TextCleanerTest, ALongRunOfCombiningMarksIsDroppedInLinearTime) {
    // Alternating combining classes make canonical reordering quadratic: 300000 marks took half a minute.
    std::string text = "\u0259a";
    // 150000 pairs give 300000 marks after the a, all joining its cluster.
    for (int i = 0; i < 150000; ++i) text += "\u0301\u0327";
    text += "\u0259";
    // Processor time of this thread rather than wall time, so load from other threads does not
    // count against the 5-second bound.
    const auto start = quillet::test::threadProcessorSeconds();
    // The a and all its marks form one unknown cluster and are dropped, leaving the leading 0 and
    // the two 83s around it.
    EXPECT_EQ(StyleTTS2TextCleaner::encode(text, true), (Ids{0, 83, 83}));
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 5.0);
}

TEST(StyleTTS2MelExtractorTest, WindowAndFilterBankLayout) {
    // A 1200-sample window centred in 2048: (2048 - 1200) / 2 = 424 zeros on each side.
    const auto window = StyleTTS2MelExtractor::hannWindowPadded(1200, 2048);
    ASSERT_EQ(window.size(), 2048u);
    for (int i = 0; i < 424; ++i) {
        EXPECT_EQ(window[static_cast<size_t>(i)], 0.0f);
        EXPECT_EQ(window[static_cast<size_t>(2047 - i)], 0.0f);
    }
    // The window's own first sample is also 0, so the left zero run is 425 long.
    EXPECT_EQ(window[424], 0.0f);
    // The peak sits at 424 + 600 = 1024, the window's midpoint.
    EXPECT_FLOAT_EQ(window[1024], 1.0f);
    EXPECT_EQ(std::max_element(window.begin(), window.end()) - window.begin(), 1024);

    // Band 0 rises from 0 Hz to 22.12 Hz and falls to 44.94 Hz: bin 1 (7.8125 Hz) and bin 5 (39.06 Hz).
    const auto bank = StyleTTS2MelExtractor::htkMelFilterbank(80, 2048, 16000, 0, 8000);
    // Band-major layout of 80 bands by 1025 bins (2048 / 2 + 1); band b, bin k is at b * 1025 + k.
    ASSERT_EQ(bank.size(), 80u * 1025u);
    // Bin 1 sits on the rising edge: 7.8125 / 22.12 of the peak.
    EXPECT_NEAR(bank[1], 7.8125 / 22.12006573, 1e-4);
    // Bin 5 at 39.0625 Hz sits on the falling edge, weighted by its distance to the 44.94 Hz end.
    EXPECT_NEAR(bank[5], (44.93912761 - 39.0625) / (44.93912761 - 22.12006573), 1e-4);
    EXPECT_EQ(bank[6], 0.0f);
    // The last band ends at 8000 Hz, bin 1024.
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-5);
    EXPECT_GT(bank[79 * 1025 + 1000], 0.0f);
}

TEST(StyleTTS2MelExtractorTest, ReflectPadding) {
    using V = std::vector<float>;
    // Mirrors without repeating the edge sample: pad 2 puts 3, 2 before and 3, 2 after.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{1, 2, 3, 4}, 2), (V{3, 2, 1, 2, 3, 4, 3, 2}));
    // A single sample has nothing to mirror, so it repeats 3 times on each side.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{5}, 3), (V{5, 5, 5, 5, 5, 5, 5}));
    // Shorter than the pad: the last sample repeats on the left, the first on the right.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{1, 2}, 3), (V{2, 2, 2, 1, 2, 1, 1, 1}));
    // Empty input is padded with zeros, 2 on each side.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{}, 2), (V{0, 0, 0, 0}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{1, 2}, 0), (V{1, 2}));
}

StyleTTS2MelExtractor engineExtractor() {
    using C = StyleTTS2Constants;
    return StyleTTS2MelExtractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels,
                                 C::melFilterSampleRate, C::melLogMean, C::melLogStd, C::melLogEpsilon);
}

TEST(StyleTTS2MelExtractorTest, FrameCountsAndSilence) {
    auto extractor = engineExtractor();
    struct Case {
        size_t samples;
        int frames;
    };
    // The cases fit samples / 300 + 1 frames: 24000 gives 81, 299 gives 1, 300 gives 2, and no
    // audio still gives one frame.
    for (const Case c : {Case{24000, 81}, Case{299, 1}, Case{300, 2}, Case{0, 1}}) {
        const auto [mel, frames] = extractor.compute(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(frames, c.frames) << c.samples;
        // 80 mel values per frame.
        EXPECT_EQ(mel.size(), 80u * static_cast<size_t>(c.frames));
    }
    const auto [mel, frames] = extractor.compute({});
    // Empty input gives the same normalised value in every cell.
    for (float v : mel) EXPECT_NEAR(v, -1.87823, 1e-4);
}

TEST(StyleTTS2MelExtractorTest, MatchesAnIndependentReference) {
    // Reference values from a double-precision numpy computation of the same recipe (full complex FFT,
    // reflect padding, HTK bands at 16 kHz) on this signal.
    std::vector<float> audio(3000);
    // A 0.5-amplitude 440 Hz sine plus a 0.1-amplitude 3000 Hz cosine, sampled at 24 kHz.
    for (size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        audio[i] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::cos(2 * M_PI * 3000 * t));
    }
    auto extractor = engineExtractor();
    const auto [mel, frames] = extractor.compute(audio);
    // 3000 samples: 3000 / 300 + 1 = 11 frames.
    ASSERT_EQ(frames, 11);
    struct Point {
        int band;
        int frame;
        double value;
    };
    // Band-major: band b, frame f at b * frames + f; the 2e-3 tolerance allows for float against
    // double precision.
    for (const Point p : {Point{0, 0, 2.3466752418020653}, Point{10, 1, 3.6212762708409225},
                          Point{25, 5, -1.8580097021175832}, Point{40, 10, 1.4509971618791022}})
        EXPECT_NEAR(mel[static_cast<size_t>(p.band * frames + p.frame)], p.value, 2e-3)
            << p.band << "," << p.frame;
}

}  // namespace
}  // namespace vocalith
