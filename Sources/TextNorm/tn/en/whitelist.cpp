/*
 * Turns a single token into spoken words when it is a known abbreviation or a run of capital
 * initials. parse trims the token and looks it up exactly and case-sensitively in a fixed table.
 * When the table has no entry it falls back to merge_initials, and it returns nothing when neither
 * matches.
 */
#include "TextNorm/tn/en/whitelist.hpp"

#include <algorithm>
#include <unordered_map>

#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::whitelist {
namespace {

using namespace support;

// Built once on first use; keys and values view string literals, so the views stay valid for the
// life of the program.
const std::unordered_map<std::string_view, std::string_view>& table() {
    static const std::unordered_map<std::string_view, std::string_view> WHITELIST = {
        {"Dr.", "doctor"},       {"Dr", "doctor"},          {"Mrs.", "misses"},      {"Mrs", "misses"},
        {"Mr.", "mister"},       {"Mr", "mister"},          {"Ms.", "miss"},         {"Ms", "miss"},
        {"St.", "saint"},        {"St", "saint"},           {"Prof.", "professor"},  {"Jr.", "junior"},
        {"Sr.", "senior"},       {"Gen.", "general"},       {"Gov.", "governor"},    {"Sgt.", "sergeant"},
        {"Capt.", "captain"},    {"Lt.", "lieutenant"},     {"Rev.", "reverend"},    {"e.g.", "for example"},
        {"i.e.", "that is"},     {"etc.", "et cetera"},     {"vs.", "versus"},       {"vs", "versus"},
        {"ft.", "feet"},         {"in.", "inches"},         {"oz.", "ounces"},       {"lb.", "pounds"},
        {"lbs.", "pounds"},      {"Ave.", "avenue"},        {"Blvd.", "boulevard"},  {"Dept.", "department"},
        {"Inc.", "incorporated"}, {"Corp.", "corporation"}, {"Ltd.", "limited"},     {"Co.", "company"},
        {"No.", "number"},       {"approx.", "approximately"}, {"tv", "TV"},         {"ssn", "SSN"},
        {"401(k)", "four oh one k"},
    };
    return WHITELIST;
}

}  // namespace

std::optional<std::string> merge_initials(std::string_view text) {
    // Capitals separated only by spaces, such as "U S", are left alone.
    if (text.find('.') == std::string_view::npos) return std::nullopt;
    std::string letters;
    std::size_t pieces = 0;
    std::size_t start = 0;
    // Running up to size() inclusive closes the last piece at the end of the text. Empty pieces
    // from doubled or trailing separators are skipped, so "U.S.A." yields U, S and A, giving
    // "USA".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.' && text[i] != ' ') continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        // A piece longer than one character or not upper case by isUpper, such as "Ph" in "Ph.D.",
        // rejects the whole text.
        if (piece.size() != 1 || !isUpper(piece.front())) return std::nullopt;
        letters += piece;
        ++pieces;
    }
    // A single initial such as "A." stays unmerged.
    if (pieces < 2) return std::nullopt;
    return letters;
}

namespace {

// The longest key: a longer span (most spans of a sentence) is not hashed.
std::size_t longestKey() {
    static const std::size_t longest = [] {
        std::size_t n = 0;
        for (const auto& entry : table()) n = std::max(n, entry.first.size());
        return n;
    }();
    return longest;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    // A trimmed token longer than every key cannot match, so it is not hashed. Keys are
    // case-sensitive, so "dr." misses the table and goes on to merge_initials.
    if (t.size() <= longestKey()) {
        if (const auto it = table().find(t); it != table().end()) return std::string(it->second);
    }
    return merge_initials(t);
}

}  // namespace textnorm::tn::en::whitelist
