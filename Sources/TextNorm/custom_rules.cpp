/*
 * Keeps one process-wide list of spoken-to-written rewrites behind a shared mutex, keyed by the
 * lower-cased spoken form. add_rule, remove_rule and clear_rules take the lock exclusively, while
 * rule_count and parse take it shared, so lookups may run side by side. parse lower-cases and
 * trims its text and returns the written form of the first rule whose key equals it exactly.
 */
#include "TextNorm/custom_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "TextNorm/lib/text.hpp"

namespace textnorm::custom_rules {
namespace {

struct Rule {
    std::string key;
    std::string written;
};

struct RuleList {
    std::shared_mutex lock;
    std::vector<Rule> rules;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe.
RuleList& CUSTOM_RULES() {
    static RuleList list;
    return list;
}

}  // namespace

std::string lowerCase(std::string_view text) {
    // ASCII text, by far the most common, needs no trip through UTF-16.
    std::string ascii(text.size(), '\0');
    std::size_t i = 0;
    // The copy stops at the first byte with its high bit set. For "Café", "caf" is copied, then
    // the whole text is lowered again through ICU.
    for (; i < text.size() && (text[i] & 0x80) == 0; ++i) {
        const char c = text[i];
        ascii[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (i == text.size()) return ascii;
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

void add_rule(std::string_view spoken, std::string_view written) {
    std::string key = lowerCase(spoken);
    auto& list = CUSTOM_RULES();
    std::unique_lock guard(list.lock);
    for (auto& rule : list.rules) {
        // Keys stay unique because a matching key has its written form replaced instead of a
        // second rule being added.
        if (rule.key == key) {
            rule.written.assign(written);
            return;
        }
    }
    list.rules.push_back({std::move(key), std::string(written)});
}

bool remove_rule(std::string_view spoken) {
    const std::string key = lowerCase(spoken);
    auto& list = CUSTOM_RULES();
    std::unique_lock guard(list.lock);
    const auto before = list.rules.size();
    std::erase_if(list.rules, [&](const Rule& r) { return r.key == key; });
    // True when at least one rule with that key was erased.
    return list.rules.size() < before;
}

void clear_rules() {
    auto& list = CUSTOM_RULES();
    std::unique_lock guard(list.lock);
    list.rules.clear();
}

std::size_t rule_count() {
    auto& list = CUSTOM_RULES();
    std::shared_lock guard(list.lock);
    return list.rules.size();
}

std::optional<std::string> parse(std::string_view text) {
    auto& list = CUSTOM_RULES();
    std::shared_lock guard(list.lock);
    // The sentence driver offers every span to the rules first; with no rules there is nothing to lower.
    if (list.rules.empty()) return std::nullopt;
    // Rule keys are not trimmed when added, so only a rule whose key has no outer white space can
    // match here.
    const std::string lowered = lowerCase(text);
    const std::string_view key = text::trim(lowered);
    for (const auto& rule : list.rules) {
        if (rule.key == key) return rule.written;
    }
    return std::nullopt;
}

}  // namespace textnorm::custom_rules
