/*
 * Checks what AppLogger writes to the console by capturing file descriptor 2, or 1 in one test,
 * while a logger emits messages. The minimum level and console mirroring are static settings
 * shared by every logger, so the filtering test changes them and restores them through a guard.
 * The default subsystem is also static, and a logger copies it when it is created. Each console
 * entry has the shape "[hh:mm:ss.mmm] [LEVEL] [Vocalith.category] message" followed by one
 * newline.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "Support/TempDir.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

using vocalith::AppLogger;
using Level = AppLogger::Level;

namespace {

// Restores the shared settings to debug with mirroring on when the test ends, even if an
// expectation fails partway, so later tests see the defaults.
struct ConfigurationGuard {
    ~ConfigurationGuard() {
        AppLogger::setMinimumLevel(Level::debug);
        AppLogger::setMirrorsToConsole(true);
    }
};

// Emits one message at each of the six levels and returns everything written to standard error in
// the meantime.
std::string logAll(const AppLogger& logger) {
    quillet::test::CaptureFd capture(2);
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    return capture.finish();
}

}  // namespace

TEST(AppLogger, WarningLineHasTheFixedFormat) {
    AppLogger logger("AudioConverter");
    quillet::test::CaptureFd capture(2);
    logger.debug("not mirrored");
    logger.warning("disk almost full");
    const std::string text = capture.finish();
    // The whole capture must match this single line, so the debug message above must have written
    // nothing to standard error.
    const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Vocalith\.AudioConverter\] disk almost full\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(AppLogger, LevelFilteringAndMirroring) {
    ConfigurationGuard guard;
    AppLogger logger("C");
    struct Case {
        Level minimum;
        bool mirror;
        std::string expectedLevels;
    };
    // Even with minimum debug, only WARN, ERROR and FAULT reach the console. Raising the minimum
    // removes more levels, and turning mirroring off removes every line.
    const Case cases[] = {
        {Level::debug, true, "WARN ERROR FAULT "},
        {Level::error, true, "ERROR FAULT "},
        {Level::fault, true, "FAULT "},
        {Level::debug, false, ""},
    };
    for (const auto& c : cases) {
        AppLogger::setMinimumLevel(c.minimum);
        AppLogger::setMirrorsToConsole(c.mirror);
        const std::string text = logAll(logger);
        std::string levels;
        // Picks out the level tag of each entry: the uppercase word in brackets between the time
        // stamp and the category.
        const std::regex level(R"(\] \[([A-Z]+)\] \[)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), level); it != std::sregex_iterator(); ++it) {
            levels += (*it)[1].str() + " ";
        }
        EXPECT_EQ(levels, c.expectedLevels) << static_cast<int>(c.minimum) << " " << c.mirror;
    }
}

TEST(AppLogger, EmptyCategoryAndMultilineMessage) {
    AppLogger logger("");
    quillet::test::CaptureFd capture(2);
    logger.error("one\ntwo");
    const std::string text = capture.finish();
    // An empty category still gets the "Vocalith." prefix with its dot. The embedded newline is
    // kept, and exactly one newline ends the entry.
    EXPECT_NE(text.find("] [Vocalith.] one\ntwo\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("two\n\n"), std::string::npos);
}

// Standard output carries the engine's JSON lines: a console line that cannot reach standard error is
// dropped, never written there instead.
TEST(AppLogger, FailedStandardErrorWritesNothingToStandardOutput) {
    AppLogger logger("C");
    quillet::test::CaptureFd out(1);
    // Keeps the real standard error so it can be put back after the failing write.
    const int savedError = dup(STDERR_FILENO);
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    dup2(readOnly, STDERR_FILENO);  // every write to it fails
    close(readOnly);
    logger.error("lost");
    // Flushes buffered standard output so that any fallback write would appear in the capture.
    std::fflush(stdout);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    EXPECT_EQ(out.finish(), "");
}

TEST(AppLogger, SubsystemIsTakenAtCreation) {
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.orvendel");
    AppLogger before("X");
    AppLogger::setDefaultSubsystem("app.quillet.engine");
    AppLogger after("X");
    // Puts the default back so other tests create loggers with the original subsystem.
    AppLogger::setDefaultSubsystem("com.orvendel");
    EXPECT_EQ(before.subsystem(), "com.orvendel");
    EXPECT_EQ(after.subsystem(), "app.quillet.engine");
    // An explicit first argument overrides the default subsystem.
    EXPECT_EQ(AppLogger("s", "c").subsystem(), "s");
}

TEST(AppLogger, LevelsFromRawValues) {
    // Raw values 0 through 5 map to the six levels in order, so each level's integer value equals
    // its raw value. Values outside that range give an empty result.
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
    EXPECT_LT(Level::debug, Level::fault);
}
