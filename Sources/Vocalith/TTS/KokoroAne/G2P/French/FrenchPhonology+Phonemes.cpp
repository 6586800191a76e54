// The phoneme level of the French rules: stress marks, the mapping of citation and fallback
// pronunciations into the Kokoro notation, and liaison consonants.

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"
#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

constexpr char32_t primaryMark = U'ˈ';
constexpr char32_t secondaryMark = U'ˌ';
// The combining tilde follows a vowel scalar to make it nasal, so the code below checks the scalar
// after œ or ɔ, or the last scalar of a word, for it rather than treating œ̃ as one unit.
constexpr char32_t combiningTilde = U'\u0303';

bool isStressMark(char32_t c) { return c == primaryMark || c == secondaryMark; }
// Consonants that can stand second in an onset cluster; a consonant pair ending in one of these is
// not taken as closing a syllable and gets no schwa inserted between its members.
bool isOnsetSecond(char32_t c) { return c == U'ʁ' || c == U'l' || c == U'j'; }
bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// Words ending in n whose nasal vowel gains an n before a vowel; applyLiaison uses the list only
// when the phonemes end in the combining tilde.
const std::unordered_set<std::string>& nasalLiaisonWords() {
    static const std::unordered_set<std::string> words{"en",  "on",  "un",      "bien",    "son",   "mon", "ton",
                                                       "aucun", "rien", "bon", "certain", "plein", "lun"};
    return words;
}

// Words ending in t or d that always link with t; other words get a t only through the suffix
// rules in applyLiaison.
const std::unordered_set<std::string>& tLiaisonWords() {
    static const std::unordered_set<std::string> words{
        "tout", "sont",   "ont",     "fait",   "peut",  "doit", "vont",  "font", "dont", "quand", "grand", "petit",
        "avant", "pendant", "devant", "était", "est",  "soit", "furent", "sept", "huit", "vingt", "fort",  "trop"};
    return words;
}

// Words ending in s, x or z that link with z even when their endings (is, us) would otherwise
// block the liaison.
const std::unordered_set<std::string>& sLiaisonWords() {
    static const std::unordered_set<std::string> words{"plus",  "nous",   "vous",   "sous",  "dans",     "pas",  "mais",
                                                       "très",  "jamais", "trois",  "moins", "puis",     "depuis",
                                                       "alors", "toujours", "après", "dès",  "chez",     "assez"};
    return words;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text without its last character (grapheme cluster).
std::string dropLastCharacter(std::string_view text) {
    const auto characters = TtsText::characters(text);
    if (characters.empty()) return {};
    // Cuts at the byte offset where the last cluster starts, which relies on the views from
    // TtsText::characters pointing into text; an empty text gives an empty string.
    return std::string(text.substr(0, static_cast<size_t>(characters.back().data() - text.data())));
}

// The constant patterns of the mapping, compiled once.
struct Patterns {
    // Matched against the spelling, not the phonemes: an o before a doubled consonant keeps its ɔ
    // open in the vowel pass of mapToEspeak.
    TtsRegex oDouble{"o(mm|nn|pp|ll|tt|rr|ff|cc)"};
    // Every ɲ except a final one becomes nj; the next pattern rewrites a final ɲ only after a, e
    // or ɛ, so a final ɲ after any other vowel stays.
    TtsRegex innerPalatal{"ɲ(?!$)"};
    TtsRegex finalPalatal{"(?<=[aeɛ])ɲ$"};
    // ij after a plosive or fricative followed by l or ʁ, and before a vowel, is rewritten to
    // plain i.
    TtsRegex clusterGlide{"(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])"};
    // A spelling ending in ô or û, then only non-vowel letters, then at most a final e and s; on a
    // match mapToEspeak lengthens the last o or y.
    TtsRegex circumflex{"[ôû][^aeiouyéèêàâîôû]*e?s?$"};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The callback ignores the captured groups and always returns the same text, so every match is
// replaced by the constant replacement.
std::string replaceAll(std::string_view text, const TtsRegex& pattern, const std::string& replacement) {
    return pattern.apply(text, [&](const std::vector<std::string>&) { return std::optional<std::string>(replacement); });
}

}  // namespace

bool FrenchPhonology::isVowel(char32_t c) { return contains(U"aeiouyøœɛɔɑəɜ", c); }
// j, w, ɲ and ŋ count as consonants here, so the schwa and closed-syllable rules treat glides like
// other consonants, while startsWithVowel lets j and w open a liaison.
bool FrenchPhonology::isConsonant(char32_t c) { return contains(U"bdfɡklmnpstvzʃʒʁjwɲŋ", c); }

std::string FrenchPhonology::stripStress(std::string_view phonemes) {
    std::u32string out;
    for (char32_t c : TtsText::scalars(phonemes))
        if (!isStressMark(c)) out.push_back(c);
    return TtsText::utf8(out);
}

// Index in scalars of the vowel that takes the stress, or -1 when there is none; kɔʁdə gives 1,
// the ɔ, because a final schwa yields to any earlier vowel, while lə gives 1 because its schwa
// stands alone.
int FrenchPhonology::lastVowelIndex(std::u32string_view s) {
    int last = -1;
    for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i) {
        if (isVowel(s[static_cast<size_t>(i)])) {
            last = i;
            break;
        }
    }
    if (last < 0 || s[static_cast<size_t>(last)] != U'ə') return last;
    // A final schwa takes the stress only when no other vowel can.
    for (int i = last - 1; i >= 0; --i)
        if (isVowel(s[static_cast<size_t>(i)])) return i;
    return last;
}

// Puts the mark straight before the chosen vowel rather than before its syllable: paʁi with
// primary stress becomes paʁˈi, and a string without a vowel comes back unchanged.
std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    std::u32string s = TtsText::scalars(phonemes);
    const int index = lastVowelIndex(s);
    if (index < 0) return std::string(phonemes);
    s.insert(s.begin() + index, stress == Stress::primary ? primaryMark : secondaryMark);
    return TtsText::utf8(s);
}

// Only the first scalar that is not a stress mark decides; j and w count so a glide-initial word
// can receive a liaison, and an empty string gives false.
bool FrenchPhonology::startsWithVowel(std::string_view phonemes) {
    for (char32_t c : TtsText::scalars(phonemes)) {
        if (isStressMark(c)) continue;
        return isVowel(c) || c == U'j' || c == U'w';
    }
    return false;
}

// Compiles the pattern on every call, and a pattern whose construction throws std::logic_error
// yields no matches; only capture group 1 of each match is collected, skipping matches where it
// did not take part.
std::vector<std::string> FrenchPhonology::allMatches(std::string_view text, std::string_view pattern) {
    std::optional<TtsRegex> compiled;
    try {
        compiled.emplace(pattern);
    } catch (const std::logic_error&) {
        return {};
    }
    std::vector<std::string> out;
    for (const TtsRegex::Match& match : compiled->matches(text))
        if (match.groups.size() > 1 && match.groups[1]) out.push_back(match.group(text, 1));
    return out;
}

// With an empty word, the schwa insertion, open e, open o and circumflex rules cannot fire, but
// the œ and ɔ, schwa deletion and palatal rewrites still run.
std::string FrenchPhonology::mapToEspeak(std::string_view phonemes, std::string_view word) {
    std::u32string s;
    for (char32_t c : TtsText::scalars(phonemes)) {
        // ʼ, which wordPhonemes reads as the h-aspiré marker before this call, and ‿ are dropped;
        // g becomes the IPA ɡ and ɥ becomes y.
        if (c == U'ʼ' || c == U'‿') continue;
        s.push_back(c == U'g' ? U'ɡ' : c == U'ɥ' ? U'y' : c);
    }

    // A spelled b before t, s or c is heard as p; the Kokoro voices want it written b.
    const std::string w(word);
    if (w.find("bt") != std::string::npos || w.find("bs") != std::string::npos || w.find("bc") != std::string::npos) {
        // Only the first p followed by t, s or k turns back into b, even if the spelling has
        // several such clusters.
        for (size_t i = 0; i + 1 < s.size(); ++i) {
            if (s[i] == U'p' && contains(U"tsk", s[i + 1])) {
                s[i] = U'b';
                break;
            }
        }
    }

    // A first-syllable schwa that the source dropped ("pti" for "petit").
    const auto c = TtsText::characters(word);
    // For petit with pti: the second letter is e, p is not a vowel, t is not a vowel, s, x or z
    // and differs from the following i, and p and t are consonants with t not an onset second, so
    // a schwa goes after the first scalar, giving pəti.
    if (s.size() >= 2 && c.size() >= 3 && c[1] == "e" &&
        !(c[0].size() == 1 && std::string_view("aeiouy").find(c[0][0]) != std::string_view::npos) &&
        !(c[2].size() == 1 && std::string_view("aeiouysxz").find(c[2][0]) != std::string_view::npos) &&
        (c.size() == 3 || c[2] != c[3]) && isConsonant(s[0]) && isConsonant(s[1]) && !isOnsetSecond(s[1]))
        s.insert(s.begin() + 1, U'ə');

    // e before a doubled consonant is open.
    std::string p = TtsText::utf8(s);
    // For each doubled consonant after e in the spelling, the first e followed by that consonant
    // in the phonemes becomes ɛ, with rr looked up as ʁ; belle with bel gives bɛl.
    for (const std::string& doubled : allMatches(word, "e(ll|ss|tt|nn|mm|rr)")) {
        const std::string consonant = doubled == "rr" ? "ʁ" : doubled.substr(0, 1);
        const size_t at = p.find("e" + consonant);
        if (at != std::string::npos) p.replace(at, 1, "ɛ");
    }

    s = TtsText::scalars(p);
    // The stressed index is taken once before the loop, which changes scalars but never the
    // length, so the comparisons with index stay aligned.
    const int stressed = lastVowelIndex(s);
    const bool keepOpen = patterns().oDouble.firstMatch(word).has_value();
    const bool spelledWithOe = w.find("œ") != std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool hasNext = i + 1 < s.size();
        const int index = static_cast<int>(i);
        // Oral œ before the stressed vowel closes to ø; at or after it, œ closes only before v, p,
        // t or b and only when the spelling has no œ. A nasal œ̃ is left alone.
        if (s[i] == U'œ') {
            if (hasNext && s[i + 1] == combiningTilde) continue;
            if (index < stressed) s[i] = U'ø';
            else if (hasNext && contains(U"vptb", s[i + 1]) && !spelledWithOe) s[i] = U'ø';
        } else if (s[i] == U'ɔ' && !(hasNext && s[i + 1] == combiningTilde) && index < stressed) {
            // ɔ before the stress stays open in a closed syllable (two consonants follow and the
            // second is not ʁ, l or j), and whenever the spelling has o before a doubled
            // consonant.
            const bool closedSyllable = i + 2 < s.size() && isConsonant(s[i + 1]) && isConsonant(s[i + 2]) &&
                                        !isOnsetSecond(s[i + 2]);
            if (!closedSyllable && !keepOpen) s[i] = U'o';
        }
    }

    // A schwa between single consonants inside the word is not pronounced ("samedi").
    if (s.size() > 4) {
        for (size_t i = 2; i + 2 < s.size(); ++i) {
            if (s[i] == U'ə' && isConsonant(s[i - 1]) && isConsonant(s[i + 1]) && isVowel(s[i - 2]) && isVowel(s[i + 2]))
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    p = TtsText::utf8(s);

    // innerPalatal runs first and rewrites every non-final ɲ, so finalPalatal can only meet the
    // last one.
    p = replaceAll(p, patterns().innerPalatal, "nj");
    p = replaceAll(p, patterns().finalPalatal, "nj");
    p = replaceAll(p, patterns().clusterGlide, "i");

    // côte with kot: the spelling ends in ô, t, e, so ː goes after the last vowel o, giving koːt;
    // through lastVowelIndex a final schwa is passed over.
    if (patterns().circumflex.firstMatch(word)) {
        s = TtsText::scalars(p);
        const int v = lastVowelIndex(s);
        if (v >= 0 && (s[static_cast<size_t>(v)] == U'o' || s[static_cast<size_t>(v)] == U'y')) {
            s.insert(s.begin() + v + 1, U'ː');
            p = TtsText::utf8(s);
        }
    }
    return p;
}

// Decides by the spelling's last letter and the last phoneme that is not a stress mark, and
// returns the phonemes with a liaison consonant appended, swapped in, or unchanged; apostrophes
// are removed from the spelling first, and an empty spelling or empty phonemes come back as they
// are.
std::string FrenchPhonology::applyLiaison(std::string_view word, std::string_view phonemes) {
    std::string w;
    for (char ch : word)
        if (ch != '\'') w.push_back(ch);
    const std::string p(phonemes);
    if (w.empty()) return p;
    const std::u32string s = TtsText::scalars(phonemes);
    char32_t l = 0;
    for (size_t i = s.size(); i-- > 0;) {
        if (!isStressMark(s[i])) {
            l = s[i];
            break;
        }
    }
    if (l == 0) return p;
    const auto characters = TtsText::characters(w);
    const std::string_view last = characters.back();

    // les with le: it ends in s, the phonemes end in e, and les is not in the s list and does not
    // end in is, us or és, so z is appended, giving lez; if the phonemes already end in s or z,
    // only six and dix (s swapped for z) and words in es change.
    if (last == "s" || last == "x" || last == "z") {
        if (l == U's' || l == U'z') {
            if (w == "six" || w == "dix") return dropLastCharacter(p) + "z";
            if (endsWith(w, "es")) return p + "z";
            return p;
        }
        if (sLiaisonWords().count(w) != 0) return p + "z";
        if (endsWith(w, "is") || endsWith(w, "us") || endsWith(w, "és")) return p;
        return p + "z";
    }
    // on with ɔ̃ ends in the combining tilde and is listed, so n is appended, giving ɔ̃n.
    if (last == "n") return nasalLiaisonWords().count(w) != 0 && l == combiningTilde ? p + "n" : p;
    if (last == "t" || last == "d") {
        // A word in ent whose phonemes end in a consonant gets t; this is checked before the test
        // for an existing t or d.
        if (endsWith(w, "ent") && isConsonant(l)) return p + "t";
        if (l == U't' || l == U'd') return p;
        if (tLiaisonWords().count(w) != 0) return p + "t";
        if (endsWith(w, "ait") || endsWith(w, "aient") || endsWith(w, "eut") || endsWith(w, "ont")) return p + "t";
        return p;
    }
    // neuf swaps its final f for v, and trop and beaucoup add p unless it is already there; any
    // other last letter leaves the phonemes unchanged.
    if (last == "f") return w == "neuf" && l == U'f' ? dropLastCharacter(p) + "v" : p;
    if (last == "p") return (w == "trop" || w == "beaucoup") && l != U'p' ? p + "p" : p;
    return p;
}

}  // namespace vocalith
