/*
 * Turns one clause of items into one pronunciation per unit, in three passes. The first pass
 * groups runs of words into lexicon phrases, longest match first. The second walks left to right:
 * it tracks which word class recent trigger words lead the context to expect, and marks where a
 * pause word opens a break. The third walks right to left, so each unit's form can depend on the
 * first phone, stress and break of what follows it. The units, keys and pauses vectors are indexed
 * by unit, while items and breakBefore are indexed by item.
 */
#include <unicode/uchar.h>

#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {
namespace {

// A run of items handled as one. start indexes its first item and length counts its items; phrase
// points into phrases_ and is set only for phrase units.
struct Unit {
    enum class Kind { phrase, word, hyph, literal };
    Kind kind = Kind::word;
    size_t start = 0;
    size_t length = 1;
    const LuxTtsG2p::PhraseEntry* phrase = nullptr;
};

// Word classes the context expects; each count is the number of words it still covers.
struct Counters {
    int expectVerb = 0, expectVerbS = 0, expectNoun = 0, expectPast = 0;

    // The checks run in a fixed order, so an expected verb wins over past and noun. expectVerbS
    // yields "verb" only for tokens ending in "s", e.g. "reads" but not "read".
    std::optional<std::string> homographKey(std::string_view token) const {
        if (expectVerb > 0) return "verb";
        if (expectVerbS > 0) {
            const std::string lower = TtsText::lowercased(token);
            if (!lower.empty() && lower.back() == 's') return "verb";
        }
        if (expectPast > 0) return "past";
        if (expectNoun > 0) return "noun";
        return std::nullopt;
    }
};

// Maps a lowercased contraction to the word whose flag sets decide it: "won't" gives "will",
// "didn't" gives "did", "they've" gives "have" and any "'s" gives "is". Other words come back
// unchanged.
std::string baseForm(const std::string& w) {
    if (w == "won't") return "will";
    if (w == "can't") return "can";
    if (w == "shan't") return "shall";
    if (std::string_view(w).ends_with("n't")) return w.substr(0, w.size() - 3);
    if (std::string_view(w).ends_with("'ll")) return "will";
    if (std::string_view(w).ends_with("'ve")) return "have";
    if (std::string_view(w).ends_with("'s")) return "is";
    return w;
}

bool startsUppercase(std::string_view word) {
    return !word.empty() && u_isupper(static_cast<UChar32>(TtsText::firstScalar(word)));
}

}  // namespace

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBeforeIn) const {
    const size_t n = items.size();
    if (n == 0) return {};
    // Padded with false, so a shorter breakBeforeIn reads as no breaks for the remaining items.
    std::vector<bool> breakBefore = breakBeforeIn;
    breakBefore.resize(n, false);

    // Pass 1: units, the longest usable phrase first.
    std::vector<Unit> units;
    for (size_t i = 0; i < n;) {
        if (items[i].kind == Item::Kind::word) {
            // When fewer than two items remain, the length loop below does not run and the item
            // stays a single word.
            const size_t longest = std::min(n - i, static_cast<size_t>(std::max(maxPhraseLength_, 0)));
            bool matched = false;
            for (size_t length = longest; length >= 2 && !matched; --length) {
                std::string key;
                bool usable = true;
                for (size_t k = i; k < i + length && usable; ++k) {
                    // A phrase may not span a non-word item or a break inside it, though a break
                    // before its first item is allowed. The key joins lowercased texts with single
                    // spaces.
                    if (items[k].kind != Item::Kind::word || (k > i && breakBefore[k]))
                        usable = false;
                    else
                        key += (k > i ? " " : "") + TtsText::lowercased(items[k].text);
                }
                if (!usable) continue;
                const auto found = phrases_.find(key);
                if (found == phrases_.end()) continue;
                const PhraseEntry& entry = found->second;
                const bool atEnd = i + length == n;
                const bool first = clauseInitial && i == 0;
                // A phrase is taken only if some variant can be used here. Mid-clause forms always
                // qualify, final only at the clause end, and start forms only at the first item of
                // a clause-initial call; with atEndOnly set, start forms also need the clause end.
                const bool accepted =
                    entry.mid || entry.midcap || entry.vowel || entry.rvar || (atEnd && entry.final) ||
                    (first && (entry.start || entry.startcap) && (!entry.atEndOnly || atEnd));
                if (!accepted) continue;
                units.push_back({Unit::Kind::phrase, i, length, &entry});
                i += length;
                matched = true;
            }
            if (!matched) units.push_back({Unit::Kind::word, i++, 1, nullptr});
        } else {
            units.push_back({items[i].kind == Item::Kind::hyph ? Unit::Kind::hyph : Unit::Kind::literal, i++,
                             1, nullptr});
        }
    }

    // Pass 2: homograph keys from the expected word class, and where a pause may fall.
    std::vector<std::optional<std::string>> keys(units.size());
    std::vector<bool> pauses(units.size(), false);
    Counters counters;
    int sinceBreak = 0;
    for (size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        if (breakBefore[unit.start]) sinceBreak = 0;
        if (unit.kind == Unit::Kind::word) {
            const std::string& token = items[unit.start].text;
            // The key comes from the counters as earlier words left them, so a word never flags
            // itself.
            keys[u] = counters.homographKey(token);
            // A pause needs at least two items since the last break and never falls on the
            // clause's last item. E.g. in "we sat and ate", with "and" in pauseWords_, "and" has
            // two items before it and gets a pause.
            if (pauseWords_.count(TtsText::lowercased(token)) && sinceBreak >= 2 &&
                unit.start + unit.length < n) {
                pauses[u] = true;
                sinceBreak = 0;
            }
        }
        for (size_t k = unit.start; k < unit.start + unit.length; ++k) {
            if (items[k].kind == Item::Kind::word) {
                const std::string w = TtsText::lowercased(straightApostrophes(items[k].text));
                const std::string base = baseForm(w);
                // A lowercase "i" not written as "I" updates no counters, so only the capital
                // pronoun acts as a trigger.
                if (!(w == "i" && items[k].text != "I")) {
                    // Earlier branches win. Past and verb triggers keep the other counters, while
                    // verbsf_ and noun triggers clear all of them.
                    if (pastf_.count(base)) {
                        counters.expectPast = 3, counters.expectVerb = 0, counters.expectNoun = 0;
                    } else if (verbf_.count(base)) {
                        counters.expectVerb = 2, counters.expectVerbS = 0, counters.expectNoun = 0;
                    } else if (verbsf_.count(base)) {
                        counters = Counters{};
                        counters.expectVerbS = 2;
                    } else if (nounf_.count(base)) {
                        counters = Counters{};
                        counters.expectNoun = 2;
                    }
                }
                // Every word spends one count, the trigger included, unless its base is in
                // verbextend_. So a verb trigger's 2 reaches only the next word: that word gets
                // "verb" and leaves the count at 0.
                if (!verbextend_.count(base))
                    for (int* count : {&counters.expectVerb, &counters.expectVerbS, &counters.expectNoun,
                                       &counters.expectPast})
                        if (*count > 0) --*count;
            }
            // Items of a pause unit are not counted, so the count restarts at zero after the pause
            // word.
            if (!pauses[u]) ++sinceBreak;
        }
    }

    // Pass 3: choices from right to left, each seeing what follows it.
    std::vector<std::string> outputs(units.size());
    // next carries what the unit to the right reported: its first phone, whether a break separates
    // it, and whether a primary stress appeared anywhere to its right.
    Context next;
    bool wordStressedAfter = false;
    for (size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        Context context = next;
        context.atEnd = unit.start + unit.length == n;
        context.atStart = clauseInitial && unit.start == 0;
        std::string pronunciation;
        switch (unit.kind) {
            case Unit::Kind::literal:
                pronunciation = items[unit.start].text;
                break;
            case Unit::Kind::hyph:
                // Homograph keys apply only to single words.
                context.flag.reset();
                pronunciation = selectHyph(items[unit.start].parts, context);
                wordStressedAfter = next.stressedAfter;
                break;
            case Unit::Kind::word: {
                context.flag = keys[u];
                // A word may take its reduced form only while no primary stress has appeared to
                // its right in this clause.
                context.stressedAfter = wordStressedAfter;
                Choice choice = selectWordChoice(items[unit.start].text, context);
                if (choice.reduced) wordStressedAfter = false;
                pronunciation = std::move(choice.pronunciation);
                break;
            }
            case Unit::Kind::phrase: {
                const PhraseEntry& entry = *unit.phrase;
                const bool firstUpper = startsUppercase(items[unit.start].text);
                std::optional<std::string> chosen;
                // Variants are tried in this order: start, final, a linking form (before "ɹ" or a
                // vowel, with no break between), then mid. A capitalised first word prefers the
                // cap forms. A missing start form leaves chosen unset, and the later tests still
                // run.
                if (context.atStart) chosen = firstUpper && entry.startcap ? entry.startcap : entry.start;
                if (!chosen && context.atEnd && entry.final) chosen = entry.final;
                if (!chosen && context.nextFirstPhone && !context.atEnd && !context.nextIsBreak) {
                    if (*context.nextFirstPhone == "ɹ" && entry.rvar)
                        chosen = entry.rvar;
                    else if (isVowel(*context.nextFirstPhone) && entry.vowel)
                        chosen = entry.vowel;
                }
                if (!chosen && !context.atEnd) chosen = firstUpper && entry.midcap ? entry.midcap : entry.mid;
                // Reached when no variant fits, e.g. a phrase accepted for its mid form that ends
                // the clause without a final form. Each word is then looked up alone, and the last
                // one takes its final form at the clause end.
                if (!chosen) {
                    std::string words;
                    for (size_t k = unit.start; k < unit.start + unit.length; ++k) {
                        const std::string& word = items[k].text;
                        std::string form;
                        if (const Row* row = lookup(word))
                            form = context.atEnd && k + 1 == unit.start + unit.length
                                       ? row->final.value_or(row->mid)
                                       : row->mid;
                        else
                            form = oovPron(word);
                        words += (k > unit.start ? " " : "") + form;
                    }
                    chosen = std::move(words);
                }
                pronunciation = std::move(*chosen);
                break;
            }
        }
        if (pronunciation.find("ˈ") != std::string::npos) {
            next.stressedAfter = true;
            wordStressedAfter = true;
        }
        // Stress marks are skipped, so the unit to the left sees a real phone. nextIsBreak covers
        // a break before this unit or a pause on it; both fall between this unit and its left
        // neighbour.
        next.nextFirstPhone = firstPhone(pronunciation);
        next.nextIsBreak = pauses[u] || breakBefore[unit.start];
        outputs[u] = std::move(pronunciation);
    }
    return outputs;
}

}  // namespace vocalith
