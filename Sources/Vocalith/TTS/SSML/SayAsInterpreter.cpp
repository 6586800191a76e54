/*
 * Turns the content of a say-as element into English words, chosen by its interpret-as kind.
 * interpret trims and lowercases the kind and hands the trimmed content to one reader per kind.
 * The readers share parseInteger for ASCII integers and spellOut, which spells an integer through
 * an ICU rule-based spellout formatter kept one per thread. Dates, durations and fractions build
 * on the ordinal, cardinal and year readers. Content a reader cannot use comes back as trimmed
 * text; an unknown kind or an unreadable year comes back as the content untouched.
 */
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <memory>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Indexed by the value of an ASCII digit.
constexpr std::array<const char*, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                    "five", "six", "seven", "eight", "nine"};
// Index 0 is empty so a month number indexes its name directly; formatDate rejects 0 and anything
// above 12 first.
constexpr std::array<const char*, 13> monthNames = {"",     "January", "February",  "March",   "April",
                                                    "May",  "June",    "July",      "August",  "September",
                                                    "October", "November", "December"};
// Ordinals one to nineteen by value; index 0 is never read, because ordinalWord uses the table
// only for 1 through 19.
constexpr std::array<const char*, 20> ordinalWords = {
    "",          "first",      "second",     "third",      "fourth",    "fifth",    "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",  "twelfth",  "thirteenth",
    "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};

std::string decimal(int64_t n) { return std::to_string(n); }

// Falls back to digits when the spellout formatter is not available on this thread.
std::string cardinalWords(int64_t n) {
    if (auto words = SayAsInterpreter::spellOut(n)) return *words;
    return decimal(n);
}

// General category Nd, so digits of any script count; parseInteger accepts only ASCII digits, so
// runs in other scripts are found but not read as numbers.
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Keeps only characters whose first scalar is numeric, plus "-" when asked, wherever it stands:
// "1,234" gives "1234", and "12-3" keeps its minus, which parseInteger then rejects.
std::string keepNumeric(std::string_view text, bool keepMinus) {
    std::string out;
    for (std::string_view character : TtsText::characters(text)) {
        if (TtsText::isNumeric(TtsText::firstScalar(character)) || (keepMinus && character == "-")) out += character;
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every maximal run of decimal digits (any script), with the scalar after it (0 at the end).
struct DigitRun {
    std::string digits;
    char32_t next;
};

// Example: "12/05/2024" gives "12" before '/', "05" before '/' and "2024" before 0.
std::vector<DigitRun> digitRuns(std::string_view text) {
    const std::u32string scalars = TtsText::scalars(text);
    std::vector<DigitRun> runs;
    for (size_t i = 0; i < scalars.size();) {
        if (!isDecimalDigit(scalars[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < scalars.size() && isDecimalDigit(scalars[end])) ++end;
        runs.push_back({TtsText::utf8(scalars.substr(i, end - i)), end < scalars.size() ? scalars[end] : U'\0'});
        i = end;
    }
    return runs;
}

// The first run of digits followed directly by `mark`, as an integer; 0 when there is none.
int64_t numberBefore(std::string_view text, char32_t mark) {
    // Only the first run ending in mark counts: in 3'15" the minutes are 3 and the seconds 15; a
    // run that does not parse gives 0.
    for (const DigitRun& run : digitRuns(text))
        if (run.next == mark) return SayAsInterpreter::parseInteger(run.digits).value_or(0);
    return 0;
}

// "1,234.5" as a number with a fractional part: the integer part's words, "point", then the digits.
// Only a single point with digits on both sides counts; anything else is read as before.
std::optional<std::string> decimalReading(std::string_view text) {
    // Keeps digits, "-" and "." anywhere, so "$1,234.50" becomes "1234.50": the whole part 1234 is
    // spelled out, then "point five zero" is read digit by digit.
    std::string kept;
    for (std::string_view character : TtsText::characters(text)) {
        if (TtsText::isNumeric(TtsText::firstScalar(character)) || character == "-" || character == ".") kept += character;
    }
    const size_t point = kept.find('.');
    if (point == std::string::npos || kept.find('.', point + 1) != std::string::npos) return std::nullopt;
    std::string whole = kept.substr(0, point);
    const std::string fraction = kept.substr(point + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    bool negative = false;
    // A minus only counts at the very front; "-.5" has an empty whole part and "1-2.5" has a minus
    // inside it, so both are refused.
    if (!whole.empty() && whole[0] == '-') {
        negative = true;
        whole.erase(0, 1);
    }
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto integer = SayAsInterpreter::parseInteger(whole);
    if (!integer) return std::nullopt;
    const auto words = SayAsInterpreter::spellOut(*integer);
    if (!words) return std::nullopt;
    return (negative ? "minus " : "") + *words + " point " + SayAsInterpreter::interpretDigits(fraction);
}

}  // namespace

// Accepts one optional sign followed only by ASCII digits, with leading zeros allowed ("007" is
// 7); blanks, a lone sign or a value outside int64_t give nothing.
std::optional<int64_t> SayAsInterpreter::parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parse as unsigned magnitude so that the most negative value fits.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // A magnitude of exactly 2^63 is INT64_MIN, which negating an int64_t cannot produce.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::optional<std::string> SayAsInterpreter::spellOut(int64_t number) {
    // One formatter per thread: ICU formatters are not meant for concurrent use of one instance.
    thread_local std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        // Runs once per thread; if the formatter cannot be made, this thread keeps a null
        // formatter and spellOut returns nothing on it from then on.
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::RuleBasedNumberFormat>();
        UErrorCode ruleStatus = U_ZERO_ERROR;
        made->setDefaultRuleSet(icu::UnicodeString(u"%spellout-numbering"), ruleStatus);
        return made;
    }();
    if (!formatter) return std::nullopt;
    icu::UnicodeString out;
    formatter->format(static_cast<int64_t>(number), out);
    if (out.isEmpty()) return std::nullopt;
    std::string words;
    out.toUTF8String(words);
    return words;
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // Kinds match case-insensitively and ignore surrounding blanks, so " Cardinal " is cardinal.
    const std::string kind = TtsText::trimmedBlanks(TtsText::lowercased(interpretAs));
    const std::string text = TtsText::trimmedBlanks(content);
    if (kind == "characters" || kind == "spell-out") return interpretCharacters(text);
    if (kind == "cardinal" || kind == "number") return interpretCardinal(text);
    if (kind == "ordinal") return interpretOrdinal(text);
    if (kind == "year") {
        // The minus is dropped, so "-44" is read as the year 44, which as a number outside 1000 to
        // 9999 becomes a plain cardinal.
        if (auto year = parseInteger(keepNumeric(text, false))) return interpretYear(*year);
        return std::string(content);
    }
    if (kind == "digits") return interpretDigits(text);
    if (kind == "date") return interpretDate(text, format);
    if (kind == "time") return interpretTime(text);
    if (kind == "telephone") return interpretTelephone(text);
    if (kind == "fraction") return interpretFraction(text);
    // Unknown kinds leave the content exactly as written, blanks included.
    return std::string(content);
}

std::string SayAsInterpreter::interpretCharacters(std::string_view text) {
    std::string out;
    // Example: "ABC" becomes "A B C", one TtsText character per piece.
    for (std::string_view character : TtsText::characters(text)) {
        if (!out.empty()) out += ' ';
        out += character;
    }
    return out;
}

std::string SayAsInterpreter::interpretCardinal(std::string_view text) {
    if (auto reading = decimalReading(text)) return *reading;
    // Separators and signs other than minus are dropped, so "1,000" reads as 1000; "12-3" fails to
    // parse and comes back unchanged.
    const std::string kept = keepNumeric(text, true);
    if (kept.empty()) return std::string(text);
    const auto number = parseInteger(kept);
    if (!number) return std::string(text);
    if (auto words = spellOut(*number)) return *words;
    return std::string(text);
}

std::string SayAsInterpreter::interpretOrdinal(std::string_view text) {
    // No minus is kept, so "-3" is read as "third", and "21st" keeps "21".
    const std::string kept = keepNumeric(text, false);
    const auto number = kept.empty() ? std::nullopt : parseInteger(kept);
    if (!number) return std::string(text);
    return ordinalWord(*number);
}

std::string SayAsInterpreter::ordinalWord(int64_t number) {
    // Numbers 1 to 19 come from the table; 0, negatives and larger numbers go through the spelled
    // words, or digits plus "th" (22 as "22th") when spelling fails.
    if (number >= 1 && number <= 19) return ordinalWords[static_cast<size_t>(number)];
    if (auto words = spellOut(number)) return addOrdinalSuffix(*words, number);
    return decimal(number) + "th";
}

std::string SayAsInterpreter::addOrdinalSuffix(const std::string& words, int64_t number) {
    // The remainders of a negative number are negative, so none of the cases below match and "th"
    // is appended.
    const int64_t lastTwo = number % 100, last = number % 10;
    // Teens replace the last word: 112, spelled "one hundred twelve", becomes "one hundred
    // twelfth".
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        const size_t space = words.rfind(' ');
        const std::string head = space == std::string::npos ? std::string() : words.substr(0, space + 1);
        return head + (lastTwo == 11 ? "eleventh" : lastTwo == 12 ? "twelfth" : "thirteenth");
    }
    struct Ending { int64_t digit; const char* ending; const char* replacement; };
    // The last digit picks the ending to replace: 20 ("twenty") gives "twentieth" and 21
    // ("twenty-one") gives "twenty-first"; digits 4, 6 and 7, and any word the table misses, take
    // "th", so 0 gives "zeroth" and 100 "one hundredth".
    static constexpr Ending endings[] = {{0, "y", "ieth"},     {1, "one", "first"}, {2, "two", "second"},
                                         {3, "three", "third"}, {5, "five", "fifth"}, {8, "eight", "eighth"},
                                         {9, "nine", "ninth"}};
    for (const Ending& e : endings) {
        if (e.digit == last && endsWith(words, e.ending))
            return words.substr(0, words.size() - std::string_view(e.ending).size()) + e.replacement;
    }
    return words + "th";
}

std::string SayAsInterpreter::interpretYear(int64_t n) {
    if (n < 1000 || n > 9999) return cardinalWords(n);
    // Four-digit years are read in pairs: 1900 is 19 then "hundred", 1905 is 19, "oh", 5, 1999 is
    // 19 then 99, and 2001 to 2009 use "two thousand".
    const int64_t hi = n / 100, lo = n % 100;
    if (lo == 0) return n == 2000 ? "two thousand" : cardinalWords(hi) + " hundred";
    if (n >= 2001 && n <= 2009) return "two thousand " + cardinalWords(lo);
    if (lo >= 10) return cardinalWords(hi) + " " + cardinalWords(lo);
    return cardinalWords(hi) + " oh " + cardinalWords(lo);
}

std::string SayAsInterpreter::interpretDigits(std::string_view text) {
    std::string out;
    for (std::string_view character : TtsText::characters(text)) {
        // Only single-byte ASCII digits are read; everything else, digits of other scripts
        // included, is skipped, so "4-2" gives "four two".
        if (character.size() != 1 || character[0] < '0' || character[0] > '9') continue;
        if (!out.empty()) out += ' ';
        out += digitWords[static_cast<size_t>(character[0] - '0')];
    }
    return out;
}

std::string SayAsInterpreter::interpretTelephone(std::string_view text) {
    // Example: "(555) 0100" keeps only its digits and is read one digit at a time.
    return interpretDigits(keepNumeric(text, false));
}

std::vector<int64_t> SayAsInterpreter::extractDateComponents(std::string_view text) {
    std::vector<int64_t> components;
    // Runs that do not parse are skipped, so the components after them move up one place.
    for (const DigitRun& run : digitRuns(text))
        if (auto value = parseInteger(run.digits)) components.push_back(*value);
    return components;
}

std::string SayAsInterpreter::interpretDate(std::string_view text, const std::optional<std::string>& format) {
    const auto components = extractDateComponents(text);
    if (components.empty()) return std::string(text);
    // Without a format the order is month, day, year; an empty result from formatDate means the
    // components did not fit, and the text is returned.
    const std::string order = format ? TtsText::lowercased(*format) : std::string("mdy");
    std::string result = formatDate(components, order);
    return result.empty() ? std::string(text) : result;
}

std::string SayAsInterpreter::formatDate(const std::vector<int64_t>& c, std::string_view format) {
    enum Field { month, day, year };
    struct Order { const char* name; std::vector<Field> fields; };
    static const std::vector<Order> orders = {
        {"mdy", {month, day, year}}, {"dmy", {day, month, year}}, {"ymd", {year, month, day}},
        {"md", {month, day}},        {"dm", {day, month}},        {"y", {year}},
        {"m", {month}},              {"d", {day}},
    };
    const Order* chosen = &orders[0];
    // A format that names no order, such as "m/d/y", falls back to month, day, year.
    for (const Order& order : orders)
        if (format == order.name) chosen = &order;
    // Too few components give an empty string; extra components are ignored.
    if (c.size() < chosen->fields.size()) return {};
    std::vector<std::string> words;
    // Example: "12/25/2024" with mdy gives "December", then "twenty-fifth", then the year read as
    // the pairs 20 and 24.
    for (size_t i = 0; i < chosen->fields.size(); ++i) {
        const int64_t value = c[i];
        switch (chosen->fields[i]) {
            case month:
                // Only the month is range-checked; a day is read as any ordinal and a year through
                // interpretYear.
                if (value < 1 || value > 12) return {};
                words.emplace_back(monthNames[static_cast<size_t>(value)]);
                break;
            case day: words.push_back(ordinalWord(value)); break;
            case year: words.push_back(interpretYear(value)); break;
        }
    }
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::string SayAsInterpreter::interpretTime(std::string_view text) {
    // Minute and second marks take precedence over a colon, so a text with both is read as a
    // duration.
    if (text.find('\'') != std::string_view::npos || text.find('"') != std::string_view::npos)
        return interpretDuration(text);
    if (text.find(':') != std::string_view::npos) return interpretClockTime(text);
    return std::string(text);
}

std::string SayAsInterpreter::interpretDuration(std::string_view text) {
    const int64_t minutes = numberBefore(text, U'\'');
    const int64_t seconds = numberBefore(text, U'"');
    std::string out;
    // Zero or missing parts are left out, and when both are, the text comes back unchanged; 2'30"
    // gives "two minutes thirty seconds".
    if (minutes >= 1) out = cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes");
    if (seconds >= 1) out += (out.empty() ? "" : " ") + cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds");
    return out.empty() ? std::string(text) : out;
}

std::string SayAsInterpreter::interpretClockTime(std::string_view text) {
    std::vector<int64_t> numbers;
    // Pieces that do not parse after trimming are dropped, so "10:30 pm" keeps only 10 and comes
    // back unchanged; a third piece is ignored.
    for (const std::string& piece : TtsText::split(text, ':'))
        if (auto value = parseInteger(TtsText::trimmedBlanks(piece))) numbers.push_back(*value);
    if (numbers.size() < 2) return std::string(text);
    const int64_t h = numbers[0], m = numbers[1];
    // Example: "14:00" gives fourteen o'clock, "9:05" nine oh five and "9:45" nine forty-five.
    if (m == 0) return cardinalWords(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinalWords(h) + " oh " + cardinalWords(m);
    return cardinalWords(h) + " " + cardinalWords(m);
}

std::string SayAsInterpreter::interpretFraction(std::string_view text) {
    std::string spaced(text);
    // A "+" separates a whole number from its fraction, so "1+1/2" is read like "1 1/2", as "one
    // and one half".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto pieces = TtsText::split(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        const auto part = parseFractionPart(pieces[1]);
        if (whole && part) return cardinalWords(*whole) + " and " + *part;
    }
    // Otherwise the whole text must itself be a fraction, such as "3/4".
    if (auto part = parseFractionPart(text)) return *part;
    return std::string(text);
}

std::optional<std::string> SayAsInterpreter::parseFractionPart(std::string_view text) {
    const auto pieces = TtsText::split(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseInteger(TtsText::trimmedBlanks(pieces[0]));
    const auto denominator = parseInteger(TtsText::trimmedBlanks(pieces[1]));
    // A zero or negative denominator is refused; the numerator may be any integer.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string SayAsInterpreter::spellFraction(int64_t a, int64_t b) {
    // Halves and quarters have their own names: 3/2 gives "three halves" and 1/4 "one quarter".
    if (b == 2) return a == 1 ? "one half" : cardinalWords(a) + " halves";
    if (b == 4) return a == 1 ? "one quarter" : cardinalWords(a) + " quarters";
    // A denominator of one has no ordinal reading ("one first"): say it as a division.
    if (b == 1) return cardinalWords(a) + " over one";
    // Other denominators take ordinals, plural unless the numerator is 1: 3/8 gives "three
    // eighths" and 1/3 "one third".
    return cardinalWords(a) + " " + ordinalWord(b) + (a == 1 ? "" : "s");
}

}  // namespace vocalith
