/*
 * Turns number readings into transducers digit by digit. digitMachine unfolds a NumberReading into
 * one branch per number length, with states keyed by position and carried context so that equal
 * contexts share a state. cardinalDigits uses it to copy any digit spelling as ASCII for the
 * classify side. cardinalWords uses it to read ASCII digits as the language's words for the
 * verbalize side. The remaining helpers set up digit spellings, groupings and run separators.
 */
#include "TextNorm/grammars/numbers.hpp"

#include <map>
#include <queue>
#include <tuple>

#include "TextNorm/lib/utf8.hpp"

namespace textnorm::grammars {
namespace {

using ::fst::StdArc;
using Weight = ::fst::TropicalWeight;

// Adds one arc per byte, padding the shorter string with epsilon (label 0). For in "12" and out
// "x", this gives the arcs 1:x then 2:ε through one new state. With both strings empty, it adds a
// single epsilon arc.
void addPath(Fst& f, int from, int to, const std::string& in, const std::string& out) {
    const std::size_t n = in.size() > out.size() ? in.size() : out.size();
    if (n == 0) {
        f.AddArc(from, StdArc(0, 0, Weight::One(), to));
        return;
    }
    int state = from;
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps bytes of 0x80 and above from becoming negative labels.
        const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        const int next = i + 1 == n ? to : f.AddState();
        f.AddArc(state, StdArc(il, ol, Weight::One(), next));
        state = next;
    }
}

std::string utf8(char32_t c) {
    std::string s;
    textnorm::text::appendUtf8(s, c);
    return s;
}
}  // namespace

// Digit runs go on through the language's own separators and through the spaces people type between
// groups (ordinary, no-break, thin, narrow no-break and ideographic), so that a run is read whole or
// not at all.
LanguageNumbers readsRunsWhole(LanguageNumbers numbers, std::vector<std::string> groupSeparators,
                               std::vector<std::string> decimalSeparators) {
    numbers.groupSeparators = std::move(groupSeparators);
    numbers.decimalSeparators = std::move(decimalSeparators);
    numbers.spaceSeparators = {" ", "\u00A0", "\u2009", "\u202F", "\u3000"};
    return numbers;
}

std::vector<std::vector<std::string>> asciiDigits() {
    std::vector<std::vector<std::string>> d(10);
    for (int i = 0; i < 10; ++i)
        d[static_cast<std::size_t>(i)] = {std::string(1, static_cast<char>('0' + i))};
    return d;
}

std::vector<std::vector<std::string>> asciiDigitsAnd(char32_t zero) {
    auto d = asciiDigits();
    for (int i = 0; i < 10; ++i)
        d[static_cast<std::size_t>(i)].push_back(utf8(zero + static_cast<char32_t>(i)));
    return d;
}

LanguageNumbers unspacedNumbers(LanguageNumbers numbers) {
    // Glued text puts no space between the minus word and the number.
    numbers.minusJoiner = "";
    numbers.unspaced = true;
    return readsRunsWhole(std::move(numbers), {",", "\uFF0C"}, {".", "\uFF0E"});
}

Grouping thousandsGrouping(std::vector<std::string> separators) {
    // A separator follows a digit when the digits after it are a positive multiple of three. For
    // "1234567", that is after the 1 (six remain) and after the 4 (three remain), giving
    // "1,234,567".
    return {std::move(separators), [](int remaining) { return remaining > 0 && remaining % 3 == 0; }};
}

Grouping spaceGrouping() {
    return thousandsGrouping({" ", "\u00A0", "\u2009", "\u202F"});
}

Fst digitMachine(const NumberReading& reading, const Grouping* grouping) {
    Fst f;
    const int root = f.AddState();
    f.SetStart(root);
    const int accept = f.AddState();
    f.SetFinal(accept, Weight::One());
    // Without a finish hook, the only pair is empty, so the last digit state reaches accept by
    // epsilon.
    const auto finish = [&](const NumberContext& c) {
        if (reading.finish) return reading.finish(c);
        return std::vector<std::pair<std::string, std::string>>{{"", ""}};
    };

    // Each length gets its own state map, so a branch for length L reads exactly L digits. All
    // lengths share the root and accept states.
    for (int length = 1; length <= reading.maxDigits; ++length) {
        std::map<std::pair<int, NumberContext>, int> states;
        std::queue<std::pair<int, NumberContext>> pending;
        const auto stateOf = [&](int position, const NumberContext& c) {
            const auto key = std::make_pair(position, c);
            const auto found = states.find(key);
            if (found != states.end()) return found->second;
            const int s = f.AddState();
            states.emplace(key, s);
            pending.push(key);
            return s;
        };
        states.emplace(std::make_pair(0, NumberContext{}), root);
        pending.push({0, NumberContext{}});
        while (!pending.empty()) {
            const auto [position, context] = pending.front();
            pending.pop();
            const int from = states.at({position, context});
            // Once all digits are read, the finish pairs lead to accept.
            if (position == length) {
                for (const auto& [in, out] : finish(context)) addPath(f, from, accept, in, out);
                continue;
            }
            const int remaining = length - 1 - position;
            const bool needsSeparator = grouping && grouping->separatorAfter(remaining);
            // The first digit starts at 1, so no number has a leading zero. A lone zero is added
            // by the callers.
            for (int digit = position == 0 ? 1 : 0; digit <= 9; ++digit) {
                const DigitStep step = reading.step(context, remaining, digit, position == 0);
                const int to = stateOf(position + 1, step.next);
                int target = to;
                // A needed separator gets a fresh middle state for each digit value. Its arcs then
                // reach the shared next state, reading any one separator and writing nothing.
                if (needsSeparator) target = f.AddState();
                // Every spelling of a digit writes the same step output.
                for (const auto& spelling : reading.digits[static_cast<std::size_t>(digit)]) {
                    addPath(f, from, target, spelling, step.output);
                }
                if (needsSeparator) {
                    for (const auto& sep : grouping->separators) addPath(f, target, to, sep, "");
                }
            }
        }
    }
    return optimize(f);
}

namespace {

// Writes each digit as its ASCII digit, whatever its spelling.
NumberReading copyOf(const NumberReading& reading) {
    NumberReading copy;
    copy.maxDigits = reading.maxDigits;
    copy.digits = reading.digits;
    // The step ignores position and keeps the context unchanged, so each position has a single
    // state.
    copy.step = [](const NumberContext& c, int, int d, bool) {
        return DigitStep{std::string(1, static_cast<char>('0' + d)), c};
    };
    return copy;
}

}  // namespace

Fst cardinalDigits(const LanguageNumbers& numbers) {
    const NumberReading copy = copyOf(numbers.cardinal);
    std::vector<Fst> parts;
    std::vector<Fst> zeros;
    // Zero alone, in any of its spellings, is written as "0", since digitMachine never starts with
    // zero.
    for (const auto& spelling : copy.digits[0]) zeros.push_back(cross(spelling, "0"));
    parts.push_back(unite(zeros));
    parts.push_back(digitMachine(copy));
    // Each grouping adds a machine that requires its separators; the machine without a grouping
    // covers numbers written without any.
    for (const auto& g : numbers.groupings) parts.push_back(digitMachine(copy, &g));
    return optimize(unite(parts));
}

Fst cardinalWords(const LanguageNumbers& numbers) {
    NumberReading ascii = numbers.cardinal;
    // The verbalize side reads the ASCII digits written by the classify side, so only ASCII
    // spellings are kept.
    ascii.digits = asciiDigits();
    return optimize(unite({cross("0", numbers.zero), digitMachine(ascii)}));
}

}  // namespace textnorm::grammars
