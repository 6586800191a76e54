/*
 * Assembles every language's grammars. allLanguages lists the language definitions, grammarsOf
 * turns one definition into named classify, verbalize and optional post-processing machines, and
 * buildAllGrammars appends them for each language in that list's order. The abbreviation helpers
 * collect written forms from a language's classes, each once, in first-seen order.
 */
#include "TextNorm/grammars/languages.hpp"

#include <algorithm>

#include "TextNorm/grammars/de/de.hpp"
#include "TextNorm/grammars/en/en.hpp"
#include "TextNorm/grammars/es/es.hpp"
#include "TextNorm/grammars/fr/fr.hpp"
#include "TextNorm/grammars/hi/hi.hpp"
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/tokens.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars {
namespace {

Fst classifyOf(const Language& language) {
    std::vector<Fst> pieces;
    for (const auto& c : language.classes) {
        // A priority of zero leaves the class unweighted; any other value is added to its paths as
        // a weight.
        pieces.push_back(c.priority == 0.0f ? c.classify : weighted(c.classify, c.priority));
    }
    const Fst classes = unite(pieces);
    // Spaced languages split at white space and take glued marks; the rest are read without
    // splitting at spaces.
    return language.spaced ? spacedSentence(classes, language.numbers, language.gluedMarks)
                           : unspacedSentence(classes, language.numbers);
}

Fst verbalizeOf(const Language& language) {
    // The name verbalizer is always included, because both sentence grammars turn text that no
    // class reads into name tokens.
    std::vector<Fst> pieces{nameVerbalizer()};
    for (const auto& c : language.classes) pieces.push_back(c.verbalize);
    return finish(optimize(unite(pieces)));
}

}  // namespace

std::vector<Language> allLanguages() {
    return {de::language(), en::language(), es::language(), fr::language(),
            hi::language(), ja::language(), zh::language()};
}

std::vector<std::string> abbreviationsOf(const Language& language) {
    std::vector<std::string> out;
    for (const auto& c : language.classes) {
        for (const auto& written : c.abbreviations) {
            // A linear search drops repeats while keeping the first-seen order.
            if (std::find(out.begin(), out.end(), written) == out.end()) out.push_back(written);
        }
    }
    return out;
}

std::vector<std::string> leadingAbbreviationsOf(const Language& language) {
    std::vector<std::string> out;
    for (const auto& c : language.classes) {
        for (const auto& written : c.leading) {
            // True when another class reads this form but does not list it as leading. For
            // example, "Fr." read by a currency class as the franc keeps "Fr." off the list.
            const auto elsewhere = [&](const ClassGrammar& other) {
                const auto& all = other.abbreviations;
                const bool reads = std::find(all.begin(), all.end(), written) != all.end();
                return reads &&
                       std::find(other.leading.begin(), other.leading.end(), written) == other.leading.end();
            };
            if (std::any_of(language.classes.begin(), language.classes.end(), elsewhere)) continue;
            if (std::find(out.begin(), out.end(), written) == out.end()) out.push_back(written);
        }
    }
    return out;
}

std::vector<NamedGrammar> grammarsOf(const Language& language) {
    std::vector<NamedGrammar> out;
    out.push_back({language.code + "_classify.fst", classifyOf(language)});
    out.push_back({language.code + "_verbalize.fst", verbalizeOf(language)});
    // Only languages that define a post-processing grammar get a third entry.
    if (language.postprocess)
        out.push_back({language.code + "_postprocess.fst", finish(*language.postprocess)});
    return out;
}

std::vector<NamedGrammar> buildAllGrammars() {
    std::vector<NamedGrammar> all;
    for (const auto& language : allLanguages()) {
        for (auto& g : grammarsOf(language)) all.push_back(std::move(g));
    }
    return all;
}

}  // namespace textnorm::grammars
