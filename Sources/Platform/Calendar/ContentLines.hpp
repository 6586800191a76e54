#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::calendar {

// A calendar file's content lines, unfolded and made safe for the parser: it recurses once per level of
// nested components (one file of 300,000 levels exhausts the stack), makes a property of each value of a
// list (a few hundred bytes each: 24 MB of short values took 4 GB), keeps at most 500 values of a line,
// and narrows numbers of rules without a word (INTERVAL to 16 bits, COUNT and BY values to 32, BYDAY
// positions modulo 4096). Lines it cannot take as they are become
// one property, `leftOut`, naming what was left out, so the event that held them can say so.
struct ContentLines {
    static constexpr std::string_view leftOut = "X-QUILLET-LEFT-OUT";
    // Values of RDATE and EXDATE lines given to the parser a line at a time.
    static constexpr std::size_t valuesPerLine = 400;

    struct Limits {
        std::size_t depth = 100;          // nesting of components
        std::size_t values = 1000000;     // lines, each value of a list counted as one
        std::size_t listValues = 100000;  // RDATE and EXDATE values; lines past them are left out
    };

    // Whether some lines had to change; only then does `text` hold the lines, unfolded, each ended by
    // "\n", for the parser to read instead of the file.
    bool rewritten = false;
    std::string text;
    std::size_t depth = 0;  // the deepest nesting of components read (VCALENDAR holding VEVENT is 2)
    bool tooDeep = false;   // nested deeper than the limit: the file is refused, and was not read on
    bool tooMany = false;   // more values than the limit: the file is refused, and was not read on

    static ContentLines of(std::string_view data, const Limits& limits);
};

}  // namespace platform::calendar
