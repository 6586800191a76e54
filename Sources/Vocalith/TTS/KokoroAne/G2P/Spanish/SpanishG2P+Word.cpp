// The word level of the Spanish rules: letters to segments, syllables, stress and the rendering of
// each syllable with its mark.

#include <unordered_map>
#include <unordered_set>

#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

using namespace std::string_view_literals;

namespace {

using Kind = SpanishG2P::SegmentKind;

// Letters that foldForeign keeps as written; every other character is decomposed or dropped.
constexpr std::u32string_view spanishLetters = U"abcdefghijklmnopqrstuvwxyzáéíóúüñ";
// The vowels that make c read as θ and g read as x; the accented forms count too.
constexpr std::u32string_view frontVowels = U"eiéí";

bool isSpanishLetter(char32_t c) { return spanishLetters.find(c) != std::u32string_view::npos; }

// Pairs of consonant phones, concatenated, that may open a syllable together. The keys are phones,
// not letters, so r appears as the tap ɾ. syllabify consults them only for the last two consonants
// between two nuclei.
const std::unordered_set<std::string>& onsetClusters() {
    static const std::unordered_set<std::string> set{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                     "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return set;
}

// Keyed by a vowel phone followed by a glide phone. The value replaces both segments as one
// rendering, and nucleus puts all of it after the stress mark.
const std::unordered_map<std::string, std::string>& fallingDiphthongs() {
    static const std::unordered_map<std::string, std::string> table{
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    return table;
}

// Glides from segment only ever have the phones "i" or "u", so they print as "j" or "w".
std::string rendered(const SpanishG2P::Segment& segment) {
    if (segment.kind != Kind::glide) return segment.phone;
    return segment.phone == "i" ? "j" : "w";
}

// The part of the nucleus before the stress mark and the part from it on.
std::pair<std::string, std::string> nucleus(const SpanishG2P::Syllable& syllable,
                                            const std::vector<SpanishG2P::Segment>& segments) {
    // A falling diphthong at the end of the nucleus is rendered whole from the table, with any
    // glides before it as the first part. For example, the nucleus a+i gives {"", table value}.
    // Otherwise the nucleus splits before its first vowel: glide i + vowel e gives {"j", "e"}, so
    // the stress mark lands as "jˈe".
    const auto& indices = syllable.nucleus;
    const size_t n = indices.size();
    if (n >= 2 && segments[indices[n - 1]].kind == Kind::glide && segments[indices[n - 2]].kind == Kind::vowel) {
        const auto symbol = fallingDiphthongs().find(segments[indices[n - 2]].phone + segments[indices[n - 1]].phone);
        if (symbol != fallingDiphthongs().end()) {
            std::string first;
            for (size_t k = 0; k + 2 < n; ++k) first += rendered(segments[indices[k]]);
            return {first, symbol->second};
        }
    }
    // With no vowel in the nucleus, the split falls before the last glide. An empty nucleus yields
    // two empty parts.
    size_t v = n == 0 ? 0 : n - 1;
    for (size_t k = 0; k < n; ++k) {
        if (segments[indices[k]].kind == Kind::vowel) {
            v = k;
            break;
        }
    }
    std::pair<std::string, std::string> parts;
    for (size_t k = 0; k < n; ++k) (k < v ? parts.first : parts.second) += rendered(segments[indices[k]]);
    return parts;
}

// Onsets and codas are joined from their raw phones; no glide rendering is applied here.
std::string phones(const std::vector<size_t>& indices, const std::vector<SpanishG2P::Segment>& segments) {
    std::string out;
    for (size_t index : indices) out += segments[index].phone;
    return out;
}

}  // namespace

// Builds the folded word one grapheme cluster at a time. A cluster that is a single Spanish letter
// is kept as it is. Any other cluster is decomposed and its diacritics are dropped, and the rest
// is kept only if every remaining scalar is a Spanish letter; otherwise the whole cluster
// vanishes. So "à" becomes "a", while digits and punctuation disappear. The letter list is lower
// case only, so callers lower-case the word first.
std::string SpanishG2P::foldForeign(std::string_view word) {
    std::u32string out;
    for (std::string_view character : TtsText::characters(word)) {
        const std::u32string scalars = TtsText::scalars(character);
        if (scalars.size() == 1 && isSpanishLetter(scalars[0])) {
            out += scalars;
            continue;
        }
        std::u32string remainder;
        for (char32_t c : TtsText::scalars(TtsText::decomposed(character)))
            if (!TtsText::isDiacritic(c)) remainder.push_back(c);
        bool usable = !remainder.empty();
        for (char32_t c : remainder) usable = usable && isSpanishLetter(c);
        if (usable) out += remainder;
    }
    return TtsText::utf8(out);
}

// Reads the letters left to right. Each letter is mapped to zero or more segments, and `move` says
// how many letters were consumed. Plain i, u and ü start out as glides; syllabify later decides
// which of them are really vowels. Accented vowels are flagged so that stressedSyllable can find
// the written accent.
std::vector<SpanishG2P::Segment> SpanishG2P::segment(std::u32string_view letters) {
    std::vector<Segment> out;
    const size_t n = letters.size();
    // Returns 0 past the end, so the look-ahead at i + 1 and i + 2 never reads outside the string.
    const auto at = [&](size_t i) -> char32_t { return i < n ? letters[i] : 0; };
    const auto isFront = [](char32_t c) { return c != 0 && frontVowels.find(c) != std::u32string_view::npos; };
    const auto previousPhone = [&]() -> std::string { return out.empty() ? std::string() : out.back().phone; };
    const auto add = [&](const char* phone, Kind kind, bool accented = false) { out.push_back({phone, kind, accented}); };
    size_t i = 0;
    while (i < n) {
        const char32_t c = letters[i];
        const char32_t next = at(i + 1);
        size_t move = 1;
        switch (c) {
            case U'a': add("a", Kind::vowel); break;
            case U'e': add("e", Kind::vowel); break;
            case U'o': add("o", Kind::vowel); break;
            case U'á': add("a", Kind::vowel, true); break;
            case U'é': add("e", Kind::vowel, true); break;
            case U'ó': add("o", Kind::vowel, true); break;
            case U'í': add("i", Kind::vowel, true); break;
            case U'ú': add("u", Kind::vowel, true); break;
            case U'i': add("i", Kind::glide); break;
            case U'u': case U'ü': add("u", Kind::glide); break;
            // Before a vowel, y is the consonant ʝ. At the very end after u, as in "muy", the u
            // turns into a vowel and y becomes the consonant "j". Anywhere else it is the glide i,
            // as in "hoy".
            case U'y':
                if (next != 0 && U"aeiouáéíóúü"sv.find(next) != std::u32string_view::npos) {
                    add("ʝ", Kind::consonant);
                } else if (i + 1 == n && previousPhone() == "u") {
                    out.back().kind = Kind::vowel;
                    add("j", Kind::consonant);
                } else {
                    add("i", Kind::glide);
                }
                break;
            // ch gives ʧ and consumes both letters. Otherwise c reads θ before e or i and k before
            // anything else.
            case U'c':
                if (next == U'h') {
                    add("ʧ", Kind::consonant);
                    move = 2;
                } else {
                    add(isFront(next) ? "θ" : "k", Kind::consonant);
                }
                break;
            // q is k, and the u after it is swallowed, so "que" gives k e.
            case U'q':
                add("k", Kind::consonant);
                if (next == U'u') move = 2;
                break;
            // A word-final g after n adds no segment; it only turns that n into ŋ. ge and gi give
            // x. gue and gui give ɡ and skip the silent u. Because the check is for u, "güe" keeps
            // its ü as the glide u.
            case U'g':
                if (i + 1 == n && previousPhone() == "n") {
                    out.back().phone = "ŋ";
                } else if (isFront(next)) {
                    add("x", Kind::consonant);
                } else if (next == U'u' && isFront(at(i + 2))) {
                    add("ɡ", Kind::consonant);
                    move = 2;
                } else {
                    add("ɡ", Kind::consonant);
                }
                break;
            case U'j': add("x", Kind::consonant); break;
            // h at the start or end adds nothing. Inside a word it adds a consonant with an empty
            // phone: syllabify treats it as a consonant, so it breaks a vowel run into separate
            // nuclei, yet it prints nothing.
            case U'h':
                if (i != 0 && i + 1 != n) add("", Kind::consonant);
                break;
            case U'l':
                if (next == U'l') {
                    add("ʎ", Kind::consonant);
                    move = 2;
                } else {
                    add("l", Kind::consonant);
                }
                break;
            // rr is the trill and consumes both letters. A single r is trilled at the start of a
            // word or after n, l or s, and is a tap everywhere else.
            case U'r':
                if (next == U'r') {
                    add("r", Kind::consonant);
                    move = 2;
                } else {
                    const std::string before = previousPhone();
                    add(i == 0 || before == "n" || before == "l" || before == "s" ? "r" : "ɾ", Kind::consonant);
                }
                break;
            case U'ñ': add("ɲ", Kind::consonant); break;
            case U'v': add("b", Kind::consonant); break;
            case U'z': add("θ", Kind::consonant); break;
            // x becomes two consonant segments, k then s.
            case U'x':
                add("k", Kind::consonant);
                add("s", Kind::consonant);
                break;
            // The remaining consonant letters keep their own letter as the phone. A letter matched
            // by no case adds no segment.
            default:
                if (U"bdfkmnpstw"sv.find(c) != std::u32string_view::npos) out.push_back({TtsText::utf8(c), Kind::consonant, false});
                break;
        }
        i += move;
    }
    return out;
}

// Turns glides into vowels in several passes, then groups the non-consonants into nuclei and
// shares out the consonants between them. The kinds are changed in place, and nucleus later relies
// on these promoted kinds. The result is nullopt for an empty word or for one made only of
// consonants.
std::optional<std::vector<SpanishG2P::Syllable>> SpanishG2P::syllabify(std::vector<Segment>& s) {
    const size_t n = s.size();
    if (n == 0) return std::nullopt;
    const auto isConsonant = [&](size_t k) { return s[k].kind == Kind::consonant; };
    // A word-initial glide standing alone or before a consonant is a vowel, as in "y" or "un".
    if (s[0].kind == Kind::glide && (n == 1 || isConsonant(1))) s[0].kind = Kind::vowel;
    // A glide between two consonants, or at the end after a consonant, is a vowel. For example, i
    // in "sin" and the final u in "tribu".
    for (size_t k = 1; k < n; ++k) {
        if (s[k].kind != Kind::glide) continue;
        if (k + 1 < n) {
            if (isConsonant(k - 1) && isConsonant(k + 1)) s[k].kind = Kind::vowel;
        } else if (isConsonant(k - 1)) {
            s[k].kind = Kind::vowel;
        }
    }
    // Hiatus after a consonant-liquid cluster, a word-initial liquid or a trill (cli-en-te, ri-en-do).
    for (size_t k = 1; k + 1 < n; ++k) {
        const std::string& before = s[k - 1].phone;
        if (s[k].kind == Kind::glide && s[k + 1].kind == Kind::vowel && (before == "l" || before == "r" || before == "ɾ") &&
            (k == 1 || isConsonant(k - 2) || before == "r"))
            s[k].kind = Kind::vowel;
    }
    // When two glides touch, the second becomes the vowel: in "cuidado", the i carries the nucleus
    // and u stays a glide.
    for (size_t k = 1; k < n; ++k)
        if (s[k - 1].kind == Kind::glide && s[k].kind == Kind::glide) s[k].kind = Kind::vowel;

    // A nucleus is a maximal run of non-consonants, but a second vowel in the run opens a new
    // nucleus (hiatus, as in "leer"). Glides join whichever nucleus is open.
    std::vector<std::vector<size_t>> nuclei;
    bool inNucleus = false, hasVowel = false;
    for (size_t k = 0; k < n; ++k) {
        if (isConsonant(k)) {
            inNucleus = false;
            continue;
        }
        const bool vowel = s[k].kind == Kind::vowel;
        if (!inNucleus || (vowel && hasVowel)) {
            nuclei.emplace_back();
            inNucleus = true;
            hasVowel = false;
        }
        nuclei.back().push_back(k);
        hasVowel = hasVowel || vowel;
    }
    if (nuclei.empty()) return std::nullopt;

    std::vector<Syllable> syllables(nuclei.size());
    for (size_t k = 0; k < nuclei.size(); ++k) syllables[k].nucleus = nuclei[k];
    // Every consonant before the first nucleus goes to the first onset.
    for (size_t k = 0; k < nuclei.front().front(); ++k) syllables.front().onset.push_back(k);
    // A single consonant between nuclei goes to the next onset. With two or more, the last two go
    // there if they form a cluster, and otherwise only the last one does. In "hombre", m|bɾ splits
    // as coda m, onset bɾ; in "pasta", s|t splits as coda s, onset t.
    for (size_t k = 0; k + 1 < nuclei.size(); ++k) {
        std::vector<size_t> between;
        for (size_t j = nuclei[k].back() + 1; j < nuclei[k + 1].front(); ++j) between.push_back(j);
        size_t toOnset = between.size();
        if (between.size() >= 2)
            toOnset = onsetClusters().count(s[between[between.size() - 2]].phone + s[between.back()].phone) != 0 ? 2 : 1;
        const size_t split = between.size() - toOnset;
        syllables[k].coda.assign(between.begin(), between.begin() + static_cast<std::ptrdiff_t>(split));
        syllables[k + 1].onset.assign(between.begin() + static_cast<std::ptrdiff_t>(split), between.end());
    }
    // Consonants after the last nucleus form the last coda.
    for (size_t k = nuclei.back().back() + 1; k < n; ++k) syllables.back().coda.push_back(k);
    return syllables;
}

// The first syllable whose nucleus holds a written accent wins. Otherwise a one-syllable word
// takes syllable 0, and a longer one is stressed on the next-to-last syllable if the last
// character is a, e, i, o, u, n or s, and on the last syllable if not. So "casa" takes the
// next-to-last and "reloj" the last.
size_t SpanishG2P::stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                    const std::vector<Syllable>& syllables) {
    if (syllables.empty()) return 0;
    for (size_t k = 0; k < syllables.size(); ++k)
        for (size_t index : syllables[k].nucleus)
            if (segments[index].accented) return k;
    if (syllables.size() == 1) return 0;
    const auto characters = TtsText::characters(word);
    if (characters.empty()) return syllables.size() - 1;
    const std::string_view last = characters.back();
    const bool paroxytone = last.size() == 1 && std::string_view("aeiouns").find(last[0]) != std::string_view::npos;
    return paroxytone ? syllables.size() - 2 : syllables.size() - 1;
}

// Lower-cases the word, strips any "-mente" suffixes, then runs segment, syllabify and
// stressedSyllable. Each syllable is rendered as onset, first nucleus part, mark, second part and
// coda.
std::string SpanishG2P::phonemizeWord(std::string_view word, Stress stress) {
    std::string w = TtsText::lowercased(TtsText::composed(word));
    // Adverbs: the stem keeps its own stress, so the adverb carries two primary marks. The suffix is
    // taken off in a loop: a word may repeat it without end.
    size_t adverbs = 0;
    // The word needs at least 7 characters, so the stem keeps at least 2. For example,
    // "rápidamente" becomes "rápida" with adverbs = 1. The recursive call below then renders the
    // stem with its own primary stress.
    if (stress == Stress::primary) {
        std::vector<std::string_view> characters = TtsText::characters(w);
        while (characters.size() >= 7 && w.size() >= 5 && w.compare(w.size() - 5, 5, "mente") == 0) {
            w.resize(w.size() - 5);
            characters.resize(characters.size() - 5);
            // The cut is a character boundary unless the "m" had joined the character before it.
            if (characters.back().data() + characters.back().size() != w.data() + w.size()) characters = TtsText::characters(w);
            ++adverbs;
        }
    }
    // This path is reached only for primary-stressed words, since the loop above runs only then.
    if (adverbs > 0) {
        std::string out = phonemizeWord(w, Stress::primary);
        for (size_t k = 0; k < adverbs; ++k) out += "mˈente";
        return out;
    }
    std::vector<Segment> segments = segment(TtsText::scalars(foldForeign(w)));
    const auto syllables = syllabify(segments);
    // A word with no nucleus, such as one made only of consonants, prints its bare phones with no
    // mark. An empty word gives "".
    if (!syllables) {
        std::string out;
        for (const Segment& segment : segments) out += segment.phone;
        return out;
    }
    const size_t stressed = stressedSyllable(w, segments, *syllables);
    std::string out;
    for (size_t k = 0; k < syllables->size(); ++k) {
        const Syllable& syllable = (*syllables)[k];
        // The mark goes between the two parts, so it falls after the onset and any leading glide,
        // just before the vowel.
        auto [first, second] = nucleus(syllable, segments);
        std::string mark;
        // Primary words put ˈ on the stressed syllable, secondary words put ˌ there, and
        // Stress::none words get no mark at all.
        if (k == stressed) {
            if (stress == Stress::primary) {
                mark = "ˈ";
                // e closed by n before another consonant is open (cuento, but bien).
                if (second == "e" && !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n" &&
                    (syllable.coda.size() > 1 || (k + 1 < syllables->size() && !(*syllables)[k + 1].onset.empty())))
                    second = "ɛ";
            } else if (stress == Stress::secondary) {
                mark = "ˌ";
            }
        } else if (stress == Stress::primary && k % 2 == 0 && k + 1 < stressed) {
            mark = "ˌ";
        }
        out += phones(syllable.onset, segments) + first + mark + second + phones(syllable.coda, segments);
    }
    return out;
}

}  // namespace vocalith
