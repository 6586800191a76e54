// Content lines as the parser is given them: unfolded, nesting bounded, long date lists split, numbers the
// parser would narrow left out and named.
#include "Platform/Calendar/ContentLines.hpp"

#include <gtest/gtest.h>

namespace platform::calendar {
namespace {

TEST(ContentLines, LinesAreUnfoldedAndNestingIsBoundedAsTheParserReadsThem) {
    // Folds (a space or a tab after the line end) are joined, also inside a name; a line after an empty
    // one is not a fold; names are read in any case and before parameters. A file that needs no change
    // is given to the parser as it is; one that does is given its lines unfolded.
    const std::string text =
        "BEGIN:VCALENDAR\r\nBEG\r\n IN:VEVENT\r\nSUMMARY:a\r\n\tb\r\n\n c\r\n"
        "begin;x=\"a:b\":VALARM\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\r\n";
    const auto asItIs = ContentLines::of(text, {3, 100, 10});
    EXPECT_FALSE(asItIs.rewritten);
    EXPECT_TRUE(asItIs.text.empty());
    EXPECT_EQ(asItIs.depth, 3u);
    const auto lines = ContentLines::of(text + "RRULE:FREQ=DAILY;INTERVAL=99999\n", {3, 100, 10});
    EXPECT_TRUE(lines.rewritten);
    EXPECT_EQ(lines.text,
              "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:ab\n\n c\nbegin;x=\"a:b\":VALARM\nEND:VALARM\n"
              "END:VEVENT\nEND:VCALENDAR\nX-QUILLET-LEFT-OUT:RRULE\n");
    EXPECT_EQ(lines.depth, 3u);
    EXPECT_FALSE(lines.tooDeep);

    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += i % 2 ? "BEGIN:X-N\r\n" : "BEGIN\r\n :X-N\r\n";
    const auto refused = ContentLines::of("BEGIN:VCALENDAR\r\n" + deep, {});
    EXPECT_TRUE(refused.tooDeep);
    EXPECT_EQ(refused.depth, 101u);
    EXPECT_TRUE(refused.text.empty());
    // Closed levels do not add up, and the text ends at a NUL as the parser's would.
    std::string siblings;
    for (int i = 0; i < 1000; ++i) siblings += "BEGIN:X\nEND:X\n";
    EXPECT_FALSE(ContentLines::of(siblings + std::string(1, '\0') + deep, {2, 10000, 10}).tooDeep);

    // Each value of a list becomes a property of the parser's own; past the limit the file is refused. An
    // escaped comma separates nothing, and a text's commas make no list.
    const std::string lists = "CATEGORIES:a,b\\,c\nDESCRIPTION:x,y\nX-A:p,q\nX-B;VALUE=TEXT:r,s\n";
    EXPECT_FALSE(ContentLines::of(lists, {3, 6, 10}).tooMany);
    const auto tooMany = ContentLines::of(lists, {3, 5, 10});
    EXPECT_TRUE(tooMany.tooMany);
    EXPECT_TRUE(tooMany.text.empty());
}

TEST(ContentLines, LongDateListsAreSplitAndTooManyOrNarrowedValuesAreNamed) {
    std::string values;
    for (int i = 0; i < 1000; ++i) values += (i > 0 ? "," : "") + std::to_string(20260101 + i);
    const auto lines =
        ContentLines::of("EXDATE;VALUE=DATE:" + values + "\nRDATE:\"a,b\"\n", {2, 10000, 1001});
    std::string rejoined;
    std::size_t lineCount = 0;
    for (std::size_t start = 0; start < lines.text.size();) {
        const std::size_t end = lines.text.find('\n', start);
        const std::string line = lines.text.substr(start, end - start);
        start = end + 1;
        ++lineCount;
        if (!line.starts_with("EXDATE;VALUE=DATE:")) {
            EXPECT_EQ(line, "RDATE:\"a,b\"");  // quoted: one value, as the parser takes it
            continue;
        }
        const std::string part = line.substr(18);
        EXPECT_LE(std::count(part.begin(), part.end(), ',') + 1, 400);
        rejoined += (rejoined.empty() ? "" : ",") + part;
    }
    EXPECT_EQ(rejoined, values);
    EXPECT_EQ(lineCount, 4u);

    // Past the limit of values in all, a line is named instead; numbers the parser would narrow (INTERVAL
    // to 16 bits, COUNT and BY values to 32, BYDAY positions modulo 4096) name their rule.
    const auto named = ContentLines::of(
        "RDATE:1,2,3\nEXDATE:1,2\nexdate:3\nRRULE:FREQ=DAILY;INTERVAL=32768\n"
        "EXRULE:FREQ=DAILY;count=+4294967297\nRRULE:FREQ=DAILY;INTERVAL=32767;COUNT=2147483647\n"
        "RRULE:FREQ=MONTHLY;BYDAY=MO,4097MO\nRRULE:FREQ=YEARLY;BYMONTHDAY=-4294967297\n"
        "RRULE:FREQ=YEARLY;BYDAY=-53SU,MO;BYMONTH=5L;BYSETPOS=-2147483647\n",
        {2, 100, 4});
    EXPECT_EQ(named.text,
              "RDATE:1,2,3\nX-QUILLET-LEFT-OUT:EXDATE\nX-QUILLET-LEFT-OUT:EXDATE\nX-QUILLET-LEFT-OUT:RRULE\n"
              "X-QUILLET-LEFT-OUT:EXRULE\nRRULE:FREQ=DAILY;INTERVAL=32767;COUNT=2147483647\n"
              "X-QUILLET-LEFT-OUT:RRULE\nX-QUILLET-LEFT-OUT:RRULE\n"
              "RRULE:FREQ=YEARLY;BYDAY=-53SU,MO;BYMONTH=5L;BYSETPOS=-2147483647\n");
}

}  // namespace
}  // namespace platform::calendar
