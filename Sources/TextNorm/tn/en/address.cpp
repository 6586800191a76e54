/*
 * Reads a street address span aloud: the leading number as a house number, an optional
 * directional, street words up to and including the first known suffix, and, after a comma, the
 * rest with state codes and five-digit codes expanded. parse refuses the span as soon as one of
 * these parts is missing or out of order. The three tables are built once on first use and shared
 * by every call; lookups are exact, so directionals and states must be upper-case while suffixes
 * are lower-cased before lookup.
 */
#include "TextNorm/tn/en/address.hpp"

#include <unordered_map>
#include <vector>

#include "TextNorm/tn/en/date.hpp"
#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/ordinal.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::address {
namespace {

using namespace support;
using Map = std::unordered_map<std::string_view, std::string_view>;

const Map& suffixes() {
    static const Map SUFFIX = {
        {"st", "Street"},  {"ave", "Avenue"},  {"blvd", "Boulevard"}, {"rd", "Road"},      {"dr", "Drive"},
        {"ln", "Lane"},    {"ct", "Court"},    {"pl", "Place"},       {"ter", "Terrace"},  {"cir", "Circle"},
        {"way", "Way"},    {"pkwy", "Parkway"}, {"hwy", "Highway"},   {"expy", "Expressway"}, {"sq", "Square"},
        {"trl", "Trail"},
    };
    return SUFFIX;
}

const Map& directionals() {
    static const Map DIRECTIONAL = {
        {"N", "North"}, {"S", "South"}, {"E", "East"}, {"W", "West"},
        {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"},
    };
    return DIRECTIONAL;
}

const Map& states() {
    static const Map STATE = {
        {"AL", "Alabama"},       {"AK", "Alaska"},        {"AZ", "Arizona"},        {"AR", "Arkansas"},
        {"CA", "California"},    {"CO", "Colorado"},      {"CT", "Connecticut"},    {"DE", "Delaware"},
        {"FL", "Florida"},       {"GA", "Georgia"},       {"HI", "Hawaii"},         {"ID", "Idaho"},
        {"IL", "Illinois"},      {"IN", "Indiana"},       {"IA", "Iowa"},           {"KS", "Kansas"},
        {"KY", "Kentucky"},      {"LA", "Louisiana"},     {"ME", "Maine"},          {"MD", "Maryland"},
        {"MA", "Massachusetts"}, {"MI", "Michigan"},      {"MN", "Minnesota"},      {"MS", "Mississippi"},
        {"MO", "Missouri"},      {"MT", "Montana"},       {"NE", "Nebraska"},       {"NV", "Nevada"},
        {"NH", "New Hampshire"}, {"NJ", "New Jersey"},    {"NM", "New Mexico"},     {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},           {"OK", "Oklahoma"},
        {"OR", "Oregon"},        {"PA", "Pennsylvania"},  {"RI", "Rhode Island"},   {"SC", "South Carolina"},
        {"SD", "South Dakota"},  {"TN", "Tennessee"},     {"TX", "Texas"},          {"UT", "Utah"},
        {"VT", "Vermont"},       {"VA", "Virginia"},      {"WA", "Washington"},     {"WV", "West Virginia"},
        {"WI", "Wisconsin"},     {"WY", "Wyoming"},
    };
    return STATE;
}

std::optional<std::string_view> lookup(const Map& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Works word by word on verbalize_year's output, so only a whole word "oh" becomes "zero", never
// letters inside another word.
std::string read_house_number(uint32_t number) {
    const std::string year = date::verbalize_year(number);
    std::string out;
    for (const std::string_view word : splitWhiteSpace(year)) {
        if (!out.empty()) out += ' ';
        out += word == "oh" ? std::string_view("zero") : word;
    }
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    // An address must start with a digit for the house number and end on a letter or digit, so
    // trailing punctuation refuses the span.
    if (t.empty() || !(isLetter(t.back()) || isDigit(t.back())) || !isDigit(t.front())) return std::nullopt;
    std::string spaced;
    for (const char c : t) {
        // Padding each comma with spaces makes it a word of its own: "Main St," splits into
        // "Main", "St" and ",", so the comma can be tested as a separator below.
        if (c == ',') spaced += " , ";
        else spaced += c;
    }
    const std::vector<std::string_view> words = splitWhiteSpace(spaced);
    if (words.size() < 2) return std::nullopt;
    const auto house = parseDigitsI64(words[0]);
    // read_house_number takes a 32-bit value, so larger house numbers are refused rather than
    // truncated.
    if (!house || *house > UINT32_MAX) return std::nullopt;
    std::vector<std::string> items = {read_house_number(static_cast<uint32_t>(*house))};
    std::size_t i = 1;
    // Only the word right after the number may be a directional, and the lookup is case-sensitive:
    // "N" matches, "n" does not.
    if (const auto direction = lookup(directionals(), words[1])) {
        items.emplace_back(*direction);
        i = 2;
    }
    bool suffix = false;
    // Street words run until the first suffix; the loop's ++i then leaves i on the word after it.
    for (; i < words.size() && !suffix; ++i) {
        if (words[i] == ",") return std::nullopt;
        if (const auto street = lookup(suffixes(), lower(words[i]))) {
            items.emplace_back(*street);
            suffix = true;
        } else if (auto ordinal = ordinal::parse(words[i])) {
            items.push_back(std::move(*ordinal));
        } else {
            items.emplace_back(words[i]);
        }
    }
    if (!suffix) return std::nullopt;
    if (i < words.size()) {
        // Whatever follows the suffix must start with a comma, so "12 Main St Apt 4" is refused.
        if (words[i] != ",") return std::nullopt;
        for (; i < words.size(); ++i) {
            // The comma words pass through this loop as "," items; state codes match only in upper
            // case, and a five-digit all-digit word is spelled digit by digit.
            if (const auto state = lookup(states(), words[i])) items.emplace_back(*state);
            else if (words[i].size() == 5 && allDigits(words[i])) items.push_back(spell_digits(words[i]));
            else items.emplace_back(words[i]);
        }
    }
    std::string out;
    for (const std::string& item : items) {
        // A comma joins the previous item with no space before it, while the next item still gets
        // one, giving "Street, Texas".
        if (item == ",") {
            out += ',';
            continue;
        }
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

}  // namespace textnorm::tn::en::address
