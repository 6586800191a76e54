#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::calendar {

// A calendar file's content lines, unfolded and made safe for the parser: it recurses once per level of
// nested components (one file of 300,000 levels exhausts the stack), keeps at most 500 values of a line,
// and narrows INTERVAL to 16 bits and COUNT to 32 without a word. Lines it cannot take as they are become
// one property, `leftOut`, naming what was left out, so the event that held them can say so.
struct ContentLines {
    static constexpr std::string_view leftOut = "X-QUILLET-LEFT-OUT";
    // Values of RDATE and EXDATE lines given to the parser a line at a time.
    static constexpr std::size_t valuesPerLine = 400;

    std::string text;       // each line ended by "\n"; empty when the nesting is too deep
    std::size_t depth = 0;  // the deepest nesting of components read (VCALENDAR holding VEVENT is 2)
    bool tooDeep = false;   // nested deeper than the bound: the text was not read on

    // At most `maxListValues` RDATE and EXDATE values in all; lines past them are left out.
    static ContentLines of(std::string_view data, std::size_t maxDepth, std::size_t maxListValues);
};

}  // namespace platform::calendar
