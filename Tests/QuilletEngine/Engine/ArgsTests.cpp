/*
 * Tests the command-line parser. Args splits words into positional words, valued options and
 * flags. A value comes either after '=' or, for a fixed set of fourteen names, from the next word.
 * required, integer and flag read the values back, and usage problems surface as an EngineError
 * with code "usage" and exit code 2. ModelSelection::from and expandTilde are checked on top of
 * that parsing.
 */
#include <gtest/gtest.h>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Engine.hpp"

namespace quillet {
namespace {

using Words = std::vector<std::string>;

// Runs body and returns the message of the usage error it throws, checking its code and exit code;
// if nothing is thrown it records a failure and returns an empty string.
std::string usageMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "usage");
        EXPECT_EQ(error.exitCode, 2);
        return error.message;
    }
    ADD_FAILURE() << "no usage error";
    return "";
}

TEST(Args, SplitsWordsIntoPositionalOptionsAndFlags) {
    // "--" is kept as a plain flag, not an end of options, so "--max-speakers=3" after it is still
    // an option; "--y=1=2" splits at the first '='.
    const Args args(Words{"--allow-download", "transcribe", "--input", "a.wav", "extra", "--", "--max-speakers=3",
                          "--input=b.wav", "--x=", "--y=1=2", "--verbose"});
    EXPECT_EQ(args.positional, (Words{"transcribe", "extra"}));
    EXPECT_EQ(args.options, (std::map<std::string, std::string>{
                                {"--input", "b.wav"},  // a later occurrence wins
                                {"--max-speakers", "3"},
                                {"--x", ""},
                                {"--y", "1=2"},
                            }));
    EXPECT_EQ(args.flags, (std::set<std::string>{"--allow-download", "--", "--verbose"}));
}

TEST(Args, ValuedOptionTakesTheNextWordWhateverItIs) {
    const Args args(Words{"transcribe", "--output", "--input", "a.wav"});
    // The value is taken even though it looks like an option, which leaves "a.wav" positional and
    // --input unset.
    EXPECT_EQ(args.option("--output"), "--input");
    EXPECT_EQ(args.positional, (Words{"transcribe", "a.wav"}));
    EXPECT_EQ(usageMessage([&] { args.required("--input"); }), "Missing --input");

    // Only the fixed set is valued; anything else is a flag and leaves the next word positional.
    const Args other(Words{"--speaker-turns", "download"});
    EXPECT_TRUE(other.flag("--speaker-turns"));
    EXPECT_EQ(other.positional, Words{"download"});
    EXPECT_EQ(Args::valued().size(), 14u);
}

TEST(Args, ValuedOptionAsLastWordIsAUsageError) {
    for (const std::string option : {"--input", "--output", "--language", "--max-speakers", "--mic", "--system",
                                     "--models-dir", "--out-dir", "--out", "--app", "--from", "--to", "--keys",
                                     "--clean-out"}) {
        // Constructing Args already throws when a valued option has no word after it.
        EXPECT_EQ(usageMessage([&] { Args(Words{"mix", option}); }), option + " needs a value");
    }
}

TEST(Args, RequiredRejectsMissingAndEmptyValues) {
    // "--input=" and "--mic" followed by "" both give empty values, which required treats like
    // absence.
    const Args args(Words{"--input=", "--mic", "", "--out", "o.m4a"});
    EXPECT_EQ(args.required("--out"), "o.m4a");
    EXPECT_EQ(usageMessage([&] { args.required("--input"); }), "Missing --input");
    EXPECT_EQ(usageMessage([&] { args.required("--mic"); }), "Missing --mic");
    EXPECT_EQ(usageMessage([&] { args.required("--system"); }), "Missing --system");
}

TEST(Args, IntegerAcceptsOnlyPositiveWholeNumbers) {
    // An absent option gives no value, not an error.
    EXPECT_EQ(Args(Words{}).integer("--max-speakers"), std::nullopt);
    for (const auto& [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"3", 3}, {"+3", 3}, {"007", 7}, {"9223372036854775807", INT64_MAX}}) {
        EXPECT_EQ(Args(Words{"--max-speakers=" + text}).integer("--max-speakers"), value) << text;
    }
    for (const std::string text : {"0", "-2", "3.5", "three", "", "+", "+-3", "++3", " 3", "3 ", "0x10",
                                   "9223372036854775808"}) {
        EXPECT_EQ(usageMessage([&] { Args(Words{"--max-speakers=" + text}).integer("--max-speakers"); }),
                  "--max-speakers must be a positive integer")
            << text;
    }
}

TEST(Args, ModelDownloadSelection) {
    // With no flags the first two fields of the selection are on; once any selection flag appears,
    // exactly the flagged fields are on.
    const std::vector<std::pair<Words, ModelSelection>> cases = {
        {{}, {true, true, false}},
        {{"--speaker-turns"}, {false, false, true}},
        {{"--asr"}, {true, false, false}},
        {{"--diarization"}, {false, true, false}},
        {{"--asr", "--speaker-turns"}, {true, false, true}},
        {{"--diarization", "--asr", "--speaker-turns"}, {true, true, true}},
    };
    for (const auto& [words, selection] : cases) {
        Words all{"models", "download"};
        all.insert(all.end(), words.begin(), words.end());
        EXPECT_EQ(ModelSelection::from(Args(all)), selection) << words.size();
    }
}

TEST(Args, TildeNamesTheHomeFolder) {
    // Reads HOME, the value that expandTilde must substitute.
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(expandTilde("~"), home);
    EXPECT_EQ(expandTilde("~/models"), home + "/models");
    // Only a leading "~", alone or followed by '/', expands; "~name" forms are left as written.
    EXPECT_EQ(expandTilde("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expandTilde("rel"), "rel");
    EXPECT_EQ(expandTilde("~no-such-user-here/x"), "~no-such-user-here/x");
}

}  // namespace
}  // namespace quillet
