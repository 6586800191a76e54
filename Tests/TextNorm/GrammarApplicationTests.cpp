/*
 * Tests the direct grammar application engine and checks it against composition through OpenFst.
 * Small grammars are built by hand in ArchiveFst form from a few states and chains of arcs made by
 * path, then loaded with loadFst. Each expected result is checked for both engine::apply and
 * applyWithLibraryComposition. Further tests run the shipped grammars of seven languages over
 * sample sentences, random hostile text and small random grammars. In each, the two ways of
 * applying a grammar must give the same optional result, absence included.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ArchiveFixtures.hpp"
#include "TextNorm/Support/LibraryComposition.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/fst/engine.hpp"
#include "TextNorm/fst/languages.hpp"

namespace {

using namespace textnorm::test;
// Absent results read as "<absent>", which no grammar here writes.
std::string run(const textnorm::fst::Grammar& grammar, std::string_view text) {
    // engine::apply returns an optional; folding absence into the marker lets one string
    // comparison cover both outcomes.
    return textnorm::fst::engine::apply(grammar, text).value_or("<absent>");
}

// A chain of arcs from `from`, one per input/output pair, ending in `to`.
void path(ArchiveFst& f, int from, int to, std::string_view in, std::string_view out, float weight = 0.0f) {
    // The chain has as many arcs as the longer string, and the shorter side is padded with label
    // 0, the epsilon used throughout this file. For in ab and an empty out that is two arcs, a:0
    // and b:0. When both strings are empty, no arc is added.
    const std::size_t n = std::max(in.size(), out.size());
    int state = from;
    for (std::size_t i = 0; i < n; ++i) {
        int next = to;
        if (i + 1 < n) {
            // Every arc but the last ends in a new non-final state appended to f, so chains never
            // share inner states.
            next = static_cast<int>(f.states.size());
            f.states.push_back({kNotFinal, {}});
        }
        const int il = i < in.size() ? label(in[i]) : 0;
        const int ol = i < out.size() ? label(out[i]) : 0;
        // Only the first arc carries the weight, so the whole chain costs exactly weight.
        f.states[static_cast<std::size_t>(state)].arcs.push_back({il, ol, i == 0 ? weight : 0.0f, next});
        state = next;
    }
}

// Builds count states, each non-final and without arcs; callers add arcs with path and set
// finalWeight on the accepting ones.
ArchiveFst withStates(int count) {
    ArchiveFst f;
    f.states.assign(static_cast<std::size_t>(count), ArchiveState{kNotFinal, {}});
    return f;
}

struct ApplicationCase {
    const char* name;
    ArchiveFst fst;
    std::string input;
    std::string expected;
};

std::vector<ApplicationCase> cases() {
    std::vector<ApplicationCase> out;
    {
        auto f = withStates(2);
        // One chain a:x b:y runs from 0 to final state 1, so ab reads xy, while ba fails at the
        // first byte.
        path(f, 0, 1, "ab", "xy");
        f.states[1].finalWeight = 0;
        out.push_back({"rejected input is absent", f, "ba", "<absent>"});
        out.push_back({"accepted input", f, "ab", "xy"});
    }
    {
        auto f = withStates(2);
        // The path accepts ab but writes only epsilons, and an empty output counts as no result.
        path(f, 0, 1, "ab", "");
        f.states[1].finalWeight = 0;
        out.push_back({"output all epsilon is absent", f, "ab", "<absent>"});
    }
    {
        // Empty input: only paths that read nothing count.
        auto f = withStates(3);
        path(f, 0, 1, "", "hi");
        path(f, 0, 2, "a", "no");
        f.states[1].finalWeight = 0;
        f.states[2].finalWeight = 0;
        out.push_back({"empty input takes the input-free path", f, "", "hi"});
    }
    {
        // Two final states with the same total: the lower-numbered one wins.
        auto f = withStates(3);
        path(f, 0, 1, "a", "x");
        path(f, 0, 2, "a", "y");
        f.states[1].finalWeight = 0.5f;
        f.states[2].finalWeight = 0.5f;
        out.push_back({"tie goes to the first reached state", f, "a", "x"});
        auto swapped = withStates(3);
        path(swapped, 0, 2, "a", "y");
        path(swapped, 0, 1, "a", "x");
        swapped.states[1].finalWeight = 0.5f;
        swapped.states[2].finalWeight = 0.5f;
        out.push_back({"tie follows arc order, not labels", swapped, "a", "y"});
    }
    {
        // A small negative weight is a preference that beats an otherwise equal path.
        auto f = withStates(3);
        path(f, 0, 1, "a", "plain");
        path(f, 0, 2, "a", "preferred", -0.0001f);
        f.states[1].finalWeight = 0;
        f.states[2].finalWeight = 0;
        out.push_back({"negative weight wins", f, "a", "preferred"});
    }
    {
        auto f = withStates(3);
        path(f, 0, 1, "a", "\xFF" "ok");
        f.states[1].finalWeight = 0;
        out.push_back({"invalid UTF-8 output becomes U+FFFD", f, "a", "\xEF\xBF\xBD" "ok"});
    }
    {
        // Arcs in descending label order: the engine may not rely on sorting.
        auto f = withStates(2);
        // State 0 is final and loops on each lowercase letter, writing the character 32 codes
        // lower, its ASCII capital. The 26 arcs are pushed from z down to a.
        for (char c = 'z'; c >= 'a'; --c) f.states[0].arcs.push_back({label(c), label(static_cast<char>(c - 32)), 0, 0});
        f.states[0].finalWeight = 0;
        out.push_back({"unsorted arcs", f, "hello", "HELLO"});
    }
    {
        // An input-epsilon cycle of positive weight makes the lattice cyclic; the search must end.
        auto f = withStates(2);
        // The arcs from 0 to 1 and back read nothing and cost 1 each, so every turn of the cycle
        // adds 2 and the best path never takes it. The a:a arc loops on the final state 0.
        f.states[0].arcs.push_back({0, label('-'), 1.0f, 1});
        f.states[1].arcs.push_back({0, label('+'), 1.0f, 0});
        f.states[0].arcs.push_back({label('a'), label('a'), 0.0f, 0});
        f.states[0].finalWeight = 0;
        out.push_back({"cyclic lattice", f, "aa", "aa"});
    }
    {
        auto f = withStates(1);
        f.start = -1;
        out.push_back({"no start state", f, "a", "<absent>"});
    }
    {
        // Branches that cannot read the next byte end early; the ties among the others stay.
        auto f = withStates(6);
        // Tracing input a: the dead chain reaches state 1, which wants b, and the epsilon to 2
        // followed by a:x also ends in non-final state 1. The first chain reaches 3, and an
        // epsilon adds ! into final state 5; the second reaches final state 4. Both cost 0.5, and
        // the earlier arc wins. With empty input only the epsilon to 2 is open, and state 2 is not
        // final.
        path(f, 0, 1, "a", "dead");
        path(f, 1, 1, "b", "b");
        path(f, 0, 2, "", "e");
        path(f, 2, 1, "a", "x");
        path(f, 0, 3, "a", "first");
        path(f, 0, 4, "a", "second");
        path(f, 3, 5, "", "!");
        f.states[4].finalWeight = 0.5f;
        f.states[5].finalWeight = 0.5f;
        out.push_back({"dead branches leave the tie to arc order", f, "a", "first!"});
        out.push_back({"a path that reads nothing at the end", f, "", "<absent>"});
        auto chain = withStates(3);
        path(chain, 0, 1, "", "x");
        path(chain, 1, 2, "", "y");
        // State 0 copies each a, and only at the end takes the two input-free arcs writing x then
        // y, so aa gives aaxy.
        path(chain, 0, 0, "a", "a");
        chain.states[2].finalWeight = 0;
        out.push_back({"input-free chain to the final state", chain, "aa", "aaxy"});
    }
    return out;
}

TEST(GrammarApplication, HandBuiltGrammars) {
    // Each case must give the same answer from the engine and from library composition.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto grammar = loadFst(c.fst);
        EXPECT_EQ(run(grammar, c.input), c.expected);
        EXPECT_EQ(applyWithLibraryComposition(grammar, c.input).value_or("<absent>"), c.expected);
    }
}

TEST(GrammarApplication, EnglishVerbalizerReadsSerialisedTokens) {
    const auto& verbalize = textnorm::fst::en::VERBALIZE.get();
    // The inputs carry loose spaces around and inside the braces, which the verbalizer accepts.
    EXPECT_EQ(run(verbalize, " tokens {  cardinal { integer: \"23\"  }  } "), "twenty three");
    EXPECT_EQ(run(verbalize, " tokens {  cardinal { negative: \"-\" integer: \"1000000\"  }  } "),
              "minus one million");
    // The verbalizer takes the sign first only; the driver tries the other order next.
    EXPECT_EQ(run(verbalize, " tokens {  cardinal { integer: \"23\" negative: \"-\"  }  } "), "<absent>");
    // Inside a name, a backslash escapes a quote or a backslash. A name holding say, an escaped
    // quote and an escaped backslash is therefore spoken with the escapes removed.
    EXPECT_EQ(run(verbalize, " tokens { name: \"say\\\"\\\\\"  } "), "say\"\\");
}

// The direct composition must agree with OpenFst's own on the shipped grammars: every classify,
// verbalize and post-processing step of a mix of sentences in all seven languages.
TEST(GrammarApplication, DirectCompositionAgreesWithOpenFstComposition) {
    namespace f = textnorm::fst;
    struct Language {
        const f::LazyGrammar& classify;
        const f::LazyGrammar& verbalize;
        const f::LazyGrammar* post;
        std::vector<std::string> inputs;
    };
    const std::vector<Language> languages = {
        {f::en::CLASSIFY, f::en::VERBALIZE, &f::en::POST,
         {"I have 23 apples.", "The 3rd of 1,000,000 costs -4.75!", "a 8 year old (12)", "x\" y\" 5 C:\\d", "", "  ",
          "1234567890123", "A 11th and .5 and 0 and 0.0", "an 1 and (a 8), a 8 a 11"}},
        {f::de::CLASSIFY, f::de::VERBALIZE, nullptr, {"Ich habe 21 Äpfel und 1.234 Birnen.", "2000000"}},
        {f::es::CLASSIFY, f::es::VERBALIZE, nullptr, {"Tengo 21000 manzanas y 101 peras.", "-1", "1 libro y 21 casas, 1 de mayo"}},
        {f::fr::CLASSIFY, f::fr::VERBALIZE, nullptr, {"J'ai 80 pommes et 71 poires.", "80000", "1 000 000 et 1 000 000 000,5", "J'ai 21 pommes, 1 fois"}},
        {f::hi::CLASSIFY, f::hi::VERBALIZE, &f::hi::POST, {"मेरे पास 23 सेब हैं ।", "1,23,456 और ३४", "कुल 5। और ₹500।।"}},
        {f::ja::CLASSIFY, f::ja::VERBALIZE, nullptr, {"りんごが23個あります。", "10000円と１２３４", "1234567890123と3.14と-5"}},
        {f::zh::CLASSIFY, f::zh::VERBALIZE, nullptr, {"我有23个苹果。", "100001和10和1005", "1,0000和-5"}},
    };
    for (const auto& language : languages) {
        for (const auto& input : language.inputs) {
            SCOPED_TRACE(input);
            const auto& classify = language.classify.get();
            // The classify output is compared first; when it is absent there is nothing to
            // verbalize, and the rest of this input is skipped.
            const auto tagged = textnorm::fst::engine::apply(classify, input);
            EXPECT_EQ(tagged, applyWithLibraryComposition(classify, input));
            if (!tagged) continue;
            textnorm::fst::driver::TagParser parser(*tagged);
            for (const auto& token : parser.fields()) {
                // Each token is verbalized in every field order that permute yields, so the
                // engines must agree on orders the verbalizer rejects as well as the one it takes.
                for (const auto& serialised : textnorm::fst::driver::permute({token})) {
                    EXPECT_EQ(textnorm::fst::engine::apply(language.verbalize.get(), serialised),
                              applyWithLibraryComposition(language.verbalize.get(), serialised));
                }
            }
            // The whole pipeline then runs twice: once with the engine inside driver::normalize,
            // and once through normalizeWith given library composition.
            const std::string spoken =
                textnorm::fst::driver::normalize(classify, language.verbalize.get(),
                                                 language.post ? &language.post->get() : nullptr, input, " ");
            EXPECT_EQ(spoken, textnorm::fst::driver::detail::normalizeWith(
                                  applyWithLibraryComposition, classify, language.verbalize.get(),
                                  language.post ? &language.post->get() : nullptr, input, " "));
            // Only English and Hindi have a post-processing grammar here, and it is checked on the
            // spoken text just produced.
            if (language.post) {
                EXPECT_EQ(textnorm::fst::engine::apply(language.post->get(), spoken),
                          applyWithLibraryComposition(language.post->get(), spoken));
            }
        }
    }
}

// Hostile input through every language's grammars: random bytes (invalid UTF-8 among them), control
// characters, long runs of digits and separators. Dropping lattice states early must not change a result.
TEST(GrammarApplication, DirectCompositionAgreesWithOpenFstCompositionOnHostileText) {
    namespace f = textnorm::fst;
    const std::vector<std::pair<const f::LazyGrammar*, const f::LazyGrammar*>> languages = {
        {&f::en::CLASSIFY, &f::en::POST}, {&f::de::CLASSIFY, nullptr}, {&f::es::CLASSIFY, nullptr},
        {&f::fr::CLASSIFY, nullptr},      {&f::hi::CLASSIFY, &f::hi::POST}, {&f::ja::CLASSIFY, nullptr},
        {&f::zh::CLASSIFY, nullptr}};
    // The fixed seed keeps the random inputs the same on every run, so a failure can be replayed.
    std::mt19937 random(25);
    const std::string alphabet = "0123456789 .,-+/:%$\x1F\"\\()a8e\t\n";
    std::vector<std::string> inputs = {"\xFF", "\xC3", "5\xE0\xA5", "\x1F", "\0\0001\0", std::string(300, '9'),
                                       std::string(200, ' ') + "1"};
    for (int i = 0; i < 40; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int k = 0; k < length; ++k) {
            // About one byte in three is fully random, and the rest come from the alphabet of
            // digits, separators and control characters. Lengths run from 0 to 23.
            text += random() % 3 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        }
        inputs.push_back(text);
    }
    for (const auto& [classify, post] : languages) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(input);
            EXPECT_EQ(f::engine::apply(classify->get(), input), applyWithLibraryComposition(classify->get(), input));
            if (post) {
                EXPECT_EQ(f::engine::apply(post->get(), input), applyWithLibraryComposition(post->get(), input));
            }
        }
    }
}

// Small random grammars with input-free arcs and cycles among them. The weights are drawn so that
// paths do not tie: the reference settles ties its own way.
TEST(GrammarApplication, DirectCompositionAgreesWithOpenFstCompositionOnRandomGrammars) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (int round = 0; round < 300; ++round) {
        // Each round builds 2 to 6 states. A state is final with chance one in three, with a
        // weight in [0,1), and gets 0 to 3 arcs to random targets.
        const int n = 2 + static_cast<int>(random() % 5);
        auto f = withStates(n);
        for (int q = 0; q < n; ++q) {
            if (random() % 3 == 0) f.states[static_cast<std::size_t>(q)].finalWeight = weight(random);
            const int arcs = static_cast<int>(random() % 4);
            for (int a = 0; a < arcs; ++a) {
                // One arc in three reads nothing, and such arcs carry 1 plus a random weight, so
                // any input-free cycle has positive cost. The other arcs read a or b, and every
                // arc writes p to s.
                const int il = random() % 3 == 0 ? 0 : label(static_cast<char>('a' + random() % 2));
                f.states[static_cast<std::size_t>(q)].arcs.push_back({il, label(static_cast<char>('p' + random() % 4)),
                                                                      (il == 0 ? 1.0f : 0.0f) + weight(random),
                                                                      static_cast<int>(random() % n)});
            }
        }
        const auto grammar = loadFst(f);
        // The inputs include the empty string and strings with b, so paths made only of epsilons
        // and failures on missing arcs are both compared.
        for (const char* input : {"", "a", "b", "ab", "ba", "aab", "abba"}) {
            SCOPED_TRACE(std::to_string(round) + " " + input);
            EXPECT_EQ(textnorm::fst::engine::apply(grammar, input), applyWithLibraryComposition(grammar, input));
        }
    }
}

}  // namespace
