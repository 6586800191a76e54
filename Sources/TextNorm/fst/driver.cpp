#include "TextNorm/fst/driver.hpp"

#include <algorithm>
#include <array>

#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/fst/engine.hpp"
#include "TextNorm/lib/text.hpp"
#include "TextNorm/lib/utf8.hpp"

namespace textnorm::fst::driver {
namespace {

bool isKeyChar(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool isAsciiLetter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (true) {
        const std::size_t found = s.find(from, i);
        if (found == std::string::npos) break;
        out.append(s, i, found - i);
        out += to;
        i = found + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

std::string collapseSpaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::string unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// What a token said before verbalizing: its string values, in order.
void collectText(const std::vector<Field>& fields, std::string& out) {
    for (const auto& f : fields) {
        if (const auto* s = std::get_if<std::string>(&f.value)) {
            if (!out.empty()) out += ' ';
            out += unescape(*s);
        } else if (const auto* nested = std::get_if<std::vector<Field>>(&f.value)) {
            collectText(*nested, out);
        }
    }
}

}  // namespace

TagParser::TagParser(std::string_view text) : chars_(text::decode(text)) {}

void TagParser::skipWhiteSpace() {
    while (more() && text::isWhiteSpace(chars_[position_])) ++position_;
}

bool TagParser::atEnd() {
    skipWhiteSpace();
    return !more();
}

std::vector<Field> TagParser::fields() {
    return fieldsAt(0);
}

std::vector<Field> TagParser::fieldsAt(int depth) {
    std::vector<Field> out;
    if (depth > kMaxNesting) {
        tooDeep_ = true;
        return out;
    }
    while (true) {
        skipWhiteSpace();
        if (!more() || chars_[position_] == U'}') return out;
        const std::size_t keyStart = position_;
        while (more() && isKeyChar(chars_[position_])) ++position_;
        if (position_ == keyStart) return out;
        const std::string key =
            text::encode(std::u32string_view(chars_).substr(keyStart, position_ - keyStart));
        skipWhiteSpace();
        if (key == "preserve_order") {
            if (more() && chars_[position_] == U':') ++position_;
            skipWhiteSpace();
            while (more() && isAsciiLetter(chars_[position_])) ++position_;
            out.push_back({key, OrderMarker{}});
            continue;
        }
        if (more() && chars_[position_] == U':') {
            ++position_;
            skipWhiteSpace();
            if (more() && chars_[position_] == U'"') ++position_;
            // The value ends at the first unescaped quote followed by a space or by the end of the text.
            std::u32string value;
            bool closed = false;
            while (more()) {
                const char32_t c = chars_[position_];
                if (c == U'\\' && position_ + 1 < chars_.size()) {
                    value.push_back(c);
                    value.push_back(chars_[position_ + 1]);
                    position_ += 2;
                    continue;
                }
                if (c == U'"' && (position_ + 1 == chars_.size() || chars_[position_ + 1] == U' ')) {
                    ++position_;
                    closed = true;
                    break;
                }
                value.push_back(c);
                ++position_;
            }
            (void)closed;
            out.push_back({key, text::encode(value)});
            continue;
        }
        if (more() && chars_[position_] == U'{') ++position_;
        std::vector<Field> nested = fieldsAt(depth + 1);
        if (tooDeep_) return out;
        skipWhiteSpace();
        if (more() && chars_[position_] == U'}') ++position_;
        out.push_back({key, std::move(nested)});
    }
}

std::vector<std::vector<Field>> perms(const std::vector<Field>& fields) {
    if (fields.size() < 2 || fields.size() > kMaxPermutedFields) return {fields};
    std::vector<std::vector<Field>> out;
    for (std::size_t p = 0; p < fields.size(); ++p) {
        std::vector<Field> rest;
        rest.reserve(fields.size() - 1);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i != p) rest.push_back(fields[i]);
        }
        for (auto& order : perms(rest)) {
            order.insert(order.begin(), fields[p]);
            out.push_back(std::move(order));
        }
    }
    return out;
}

std::vector<std::string> permute(const std::vector<Field>& fields) {
    const bool keepOrder =
        std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.key == "preserve_order"; });
    const std::vector<std::vector<Field>> orders =
        keepOrder ? std::vector<std::vector<Field>>{fields} : perms(fields);
    std::vector<std::string> result;
    for (const auto& order : orders) {
        std::vector<std::string> candidates{""};
        for (const auto& field : order) {
            std::vector<std::string> next;
            if (const auto* s = std::get_if<std::string>(&field.value)) {
                for (auto& c : candidates) next.push_back(c + field.key + ": \"" + *s + "\" ");
            } else if (std::holds_alternative<OrderMarker>(field.value)) {
                for (auto& c : candidates) next.push_back(c + field.key + ": true ");
            } else {
                const auto inner = permute(std::get<std::vector<Field>>(field.value));
                for (const auto& c : candidates) {
                    for (const auto& t : inner) {
                        if (next.size() >= kMaxSerialisations) break;
                        next.push_back(c + " " + field.key + " { " + t + " } ");
                    }
                }
            }
            candidates = std::move(next);
        }
        for (auto& c : candidates) {
            if (result.size() >= kMaxSerialisations) return result;
            result.push_back(std::move(c));
        }
    }
    return result;
}

std::string post_process_punct(std::string_view inputText, std::string_view normalised) {
    std::string input(inputText);
    if (input.find("``") != std::string::npos && normalised.find("``") == std::string_view::npos) {
        replaceAll(input, "``", "\"");
    }
    const std::u32string in = text::decode(input);
    std::vector<std::string> entries;
    for (const char32_t c : text::decode(normalised)) {
        std::string e;
        text::appendUtf8(e, c);
        entries.push_back(std::move(e));
    }
    const auto entryIs = [&](std::size_t o, char32_t c) {
        std::string s;
        text::appendUtf8(s, c);
        return entries[o] == s;
    };

    for (char32_t mark = 0x21; mark <= 0x7E; ++mark) {
        if (isKeyChar(mark) && mark != U'_') continue;  // letters and digits
        const std::string markText(1, static_cast<char>(mark));
        const auto inputCount = static_cast<std::size_t>(std::count(in.begin(), in.end(), mark));
        if (inputCount == 0) continue;
        const auto entryCount =
            static_cast<std::size_t>(std::count(entries.begin(), entries.end(), markText));
        const bool equal = inputCount == entryCount;
        std::size_t i = 0;
        std::size_t o = 0;
        while (true) {
            const auto nextInput =
                std::find(in.begin() + static_cast<std::ptrdiff_t>(std::min(i, in.size())), in.end(), mark);
            if (nextInput == in.end()) break;
            const auto nextEntry =
                std::find(entries.begin() + static_cast<std::ptrdiff_t>(std::min(o, entries.size())),
                          entries.end(), markText);
            if (nextEntry == entries.end()) break;
            o = static_cast<std::size_t>(nextEntry - entries.begin());
            i = static_cast<std::size_t>(nextInput - in.begin());
            const bool valid = (o > 0 && i > 0 && entryIs(o - 1, in[i - 1])) ||
                               (o + 1 < entries.size() && i + 1 < in.size() && entryIs(o + 1, in[i + 1]));
            if (!equal && !valid) {
                ++i;
                continue;
            }
            if (o > 0 && i > 0) {
                if (entries[o - 1] == " " && in[i - 1] != U' ') {
                    entries[o - 1].clear();
                } else if (in[i - 1] == U' ' && entries[o - 1] != " ") {
                    entries[o - 1] += ' ';
                }
            }
            if (o + 1 < entries.size() && i + 1 < in.size()) {
                if (entries[o + 1] == " " && in[i + 1] != U' ') {
                    entries[o + 1].clear();
                } else if (in[i + 1] == U' ') {
                    entries[o] += ' ';
                }
            }
            ++o;
            ++i;
        }
    }
    std::string joined;
    for (const auto& e : entries) joined += e;
    return collapseSpaces(joined);
}

namespace detail {

std::optional<std::vector<Field>> tokensOf(std::string_view tagged) {
    TagParser parser(tagged);
    std::vector<Field> tokens = parser.fields();
    // Output that is not wholly a list of tokens is a grammar fault; the input is better than a guess.
    const bool readable = !parser.tooDeep() && parser.atEnd() && !tokens.empty() &&
                          std::all_of(tokens.begin(), tokens.end(), [](const Field& f) {
                              return std::holds_alternative<std::vector<Field>>(f.value);
                          });
    if (!readable) return std::nullopt;
    return tokens;
}

std::string textOf(const Field& token) {
    std::string original;
    collectText(std::get<std::vector<Field>>(token.value), original);
    return original;
}

std::string joinedText(std::string_view joined) {
    return std::string(text::trim(collapseSpaces(joined)));
}

namespace {

bool isDigitByte(char c) {
    return c >= '0' && c <= '9';
}
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Marks that end a sentence, or a clause, in scripts written without spaces before the next one.
constexpr std::string_view kSentenceEnds[] = {"\u3002", "\uFF01", "\uFF1F", "\u0964", "\u0965"};
constexpr std::string_view kClauseEnds[] = {"\u3001", "\uFF0C", "\uFF1B", "\uFF1A"};

bool endsWithAny(std::string_view s, const std::string_view* marks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (s.ends_with(marks[i])) return true;
    return false;
}

// The word before a full stop at `mark` is an abbreviation's or an initial ("Dr.", "U.S.", "p.m.", "J."),
// whose stop need not end the sentence.
bool abbreviationBefore(std::string_view text, std::size_t mark) {
    std::size_t begin = mark;
    while (begin > 0 && !isSpaceByte(text[begin - 1])) --begin;
    const std::string_view word = text.substr(begin, mark - begin);
    if (word.empty() || word.find('.') != std::string_view::npos) return true;
    const bool capital = word.front() >= 'A' && word.front() <= 'Z';
    return word.size() == 1 || (capital && word.size() <= 3);
}

enum Cut { kNoCut, kCharacter, kSpace, kClause, kSentence };

bool isGroupMark(char c) {
    return c == ',' || c == '.' || c == '\'';
}

// Whether `p` falls inside a number: between two digits, with white space before a group of three
// ("12 345") or nothing or one group mark between them ("12345", "1,234", "3.5"). Each half of a number
// cut there would read as a number of its own, with another value.
bool insideNumber(std::string_view text, std::size_t p) {
    const auto digitAt = [&](std::size_t i) { return i < text.size() && isDigitByte(text[i]); };
    if (p == 0 || p >= text.size()) return false;
    if (isSpaceByte(text[p]) || isSpaceByte(text[p - 1])) {
        // Groups stand a space or two apart; a longer gap joins nothing and is not walked.
        constexpr std::size_t kGap = 4;
        std::size_t before = p;
        while (before > 0 && p - before < kGap && isSpaceByte(text[before - 1])) --before;
        std::size_t after = p;
        while (after < text.size() && after - p < kGap && isSpaceByte(text[after])) ++after;
        // As in the grammars, a space joins only a group of three digits or more ("2 3" is two numbers).
        return before > 0 && digitAt(before - 1) && digitAt(after) && digitAt(after + 1) &&
               digitAt(after + 2);
    }
    if (digitAt(p - 1) && digitAt(p)) return true;
    if (isGroupMark(text[p - 1])) return p >= 2 && digitAt(p - 2) && digitAt(p);
    return isGroupMark(text[p]) && digitAt(p - 1) && digitAt(p + 1);
}

// How good a place `p` is to end a piece that started at `start`: text[start, p) is the piece.
Cut cutAt(std::string_view text, std::size_t p) {
    if (p >= text.size() || isContinuationByte(text[p]) || insideNumber(text, p)) return kNoCut;
    const std::string_view before = text.substr(0, p);
    if (isSpaceByte(text[p])) {
        const char last = before.back();
        if (text[p] == '\n' || last == '!' || last == '?') return kSentence;
        if (last == '.') {
            std::size_t next = p;
            while (next < text.size() && isSpaceByte(text[next])) ++next;
            const bool lowerNext = next < text.size() && text[next] >= 'a' && text[next] <= 'z';
            return !lowerNext && !abbreviationBefore(text, p - 1) ? kSentence : kSpace;
        }
        if (last == ',' || last == ';' || last == ':') return kClause;
        return kSpace;
    }
    if (endsWithAny(before, kSentenceEnds, std::size(kSentenceEnds))) return kSentence;
    if (endsWithAny(before, kClauseEnds, std::size(kClauseEnds))) return kClause;
    return kCharacter;
}

}  // namespace

std::vector<Piece> piecesOf(std::string_view text, const CutCheck& keepsReadings) {
    // Places within reach tried for a cut that splits no reading, before the best one is taken anyway:
    // word and clause ends together, nearest the reach first, then places between two characters; a
    // budget per kind, so that a text where no place keeps its readings costs no more calls than one kind
    // after another did. A clause end that keeps every reading whole serves no better than a word end
    // that does, and in a run of readings with a comma inside ("March 25, 2008") trying the clause ends
    // first would buy a few grammar calls for each comma that splits a date before the word end beside it.
    constexpr int kCutsTriedPerKind = 8;
    std::vector<Piece> pieces;
    std::string_view gap;
    std::size_t start = 0;
    while (text.size() - start > kMaxInputBytes) {
        // The best kind of cut within reach, and the last place of that kind.
        Cut best = kNoCut;
        std::size_t end = start + kMaxInputBytes;
        for (std::size_t p = start + kMaxInputBytes; p > start; --p) {
            const Cut cut = cutAt(text, p);
            if (cut > best) {
                best = cut;
                end = p;
                if (best == kSentence) break;
            }
        }
        // Inside a sentence, the last place that keeps every reading whole.
        if (best != kSentence && best != kNoCut && keepsReadings) {
            const auto keeping = [&](Cut lowest, Cut highest) {
                std::array<int, kSentence + 1> tried{};
                const int budget = kCutsTriedPerKind * (highest - lowest + 1);
                int all = 0;
                for (std::size_t p = start + kMaxInputBytes; p > start && all < budget; --p) {
                    const Cut cut = cutAt(text, p);
                    if (cut < lowest || cut > highest || tried[cut] == kCutsTriedPerKind) continue;
                    ++tried[cut];
                    ++all;
                    if (keepsReadings(text.substr(start), p - start)) {
                        end = p;
                        best = cut;
                        return true;
                    }
                }
                return false;
            };
            if (!keeping(kSpace, kClause)) keeping(kCharacter, kCharacter);
        }
        // Nothing but one number within reach: a number too long for any reading, kept whole as written.
        const bool tooLong = best == kNoCut;
        if (tooLong) {
            while (end < text.size() && cutAt(text, end) == kNoCut) ++end;
        }
        pieces.push_back({gap, text.substr(start, end - start), tooLong, best == kSentence});
        std::size_t next = end;
        while (next < text.size() && isSpaceByte(text[next])) ++next;
        gap = text.substr(end, next - end);
        start = next;
    }
    if (start < text.size()) pieces.push_back({gap, text.substr(start)});
    return pieces;
}

namespace {
constexpr std::string_view kClosers[] = {")", "]", "\"", "'", "\u201D", "\u2019", "\u00BB"};
}  // namespace

std::size_t pastClosers(std::string_view text, std::size_t p) {
    for (bool found = true; found && p < text.size();) {
        found = false;
        for (const std::string_view closer : kClosers) {
            if (text.substr(p).starts_with(closer)) {
                p += closer.size();
                found = true;
                break;
            }
        }
    }
    return p;
}

std::size_t beforeClosers(std::string_view text, std::size_t end) {
    for (bool found = true; found && end > 0;) {
        found = false;
        for (const std::string_view closer : kClosers) {
            if (text.substr(0, end).ends_with(closer)) {
                end -= closer.size();
                found = true;
                break;
            }
        }
    }
    return end;
}

void keepFinalStop(std::string_view input, std::string& result) {
    const std::string_view trimmed = text::trim(input);
    const std::size_t closed = beforeClosers(trimmed, trimmed.size());
    const std::string_view in = trimmed.substr(0, closed);
    const std::string_view closers = trimmed.substr(closed);
    if (!in.ends_with('.')) return;
    std::size_t end = result.size();
    while (end > 0 && isSpaceByte(result[end - 1])) --end;
    // The reading keeps the closers as written, or the stop has no place to go.
    if (!std::string_view(result).substr(0, end).ends_with(closers)) return;
    end -= closers.size();
    if (end == 0) return;
    const char last = result[end - 1];
    const bool ellipsis = std::string_view(result).substr(0, end).ends_with("\u2026");
    if (last == '.' || last == '!' || last == '?' || ellipsis) return;
    result.insert(end, ".");
}

std::string finished(std::string_view input, std::string text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTight = {
        {{" .", "."}, {" ,", ","}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}}};
    for (const auto& [from, to] : kTight) replaceAll(text, from, to);
    return post_process_punct(input, text);
}

}  // namespace detail

namespace {

bool driverIsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A capital letter at `p`: ASCII, or one of the Latin, Greek and Cyrillic capitals names and borrowed
// words start with ("Émile", "Łódź").
bool isCapitalAt(std::string_view text, std::size_t p) {
    bool wellFormed = false;
    const std::size_t end = text::scanUtf8Sequence(text, p, wellFormed);
    if (!wellFormed) return false;
    const char32_t c = text::decodeUtf8Sequence(text, p, end);
    if (c >= U'A' && c <= U'Z') return true;
    if (c >= 0xC0 && c <= 0xDE) return c != 0xD7;
    if (c >= 0x100 && c <= 0x137) return c % 2 == 0;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0;
    if (c >= 0x178 && c <= 0x17E) return c == 0x178 || c % 2 == 1;
    if (c >= 0x391 && c <= 0x3AB) return c != 0x3A2;
    return c >= 0x400 && c <= 0x42F;
}

constexpr std::string_view kOpeners[] = {"\"", "'", "(", "\u201C", "\u2018", "\u00AB", "\u00BF", "\u00A1"};

// The length of the opening quote or bracket at `p`, or 0.
std::size_t openerAt(std::string_view text, std::size_t p) {
    for (const std::string_view open : kOpeners) {
        if (text.substr(p).starts_with(open)) return open.size();
    }
    return 0;
}

bool endsWithOpener(std::string_view text) {
    return std::any_of(std::begin(kOpeners), std::end(kOpeners),
                       [&](std::string_view open) { return text.ends_with(open); });
}

// The word at `p`, without the punctuation after it.
std::string_view driverWordAt(std::string_view text, std::size_t p) {
    p = std::min(p, text.size());
    std::size_t end = p;
    while (end < text.size() && !detail::isSpaceByte(text[end])) ++end;
    std::string_view word = text.substr(p, end - p);
    while (!word.empty() && std::string_view(",.;:!?)\"'").find(word.back()) != std::string_view::npos) {
        word.remove_suffix(1);
    }
    return word;
}

// Whether the word at `p` starts a sentence: a capital, after an opening quote or bracket if any, that
// is neither a word that goes on with what came before nor an initial ("B." of "z. B.").
bool startsSentence(std::string_view text, std::size_t p, const bundled::SentenceWords& words) {
    if (p < text.size()) p += openerAt(text, p);
    if (p >= text.size() || !isCapitalAt(text, p)) return false;
    std::size_t end = p;
    while (end < text.size() && !detail::isSpaceByte(text[end])) ++end;
    const std::string_view written = text.substr(p, end - p);
    std::size_t capitals = 0;
    while (capitals < written.size() && written[capitals] >= 'A' && written[capitals] <= 'Z') ++capitals;
    if (capitals <= 3 && capitals + 1 == written.size() && written.back() == '.') return false;
    const std::string_view word = driverWordAt(text, p);
    for (std::size_t i = 0; i < words.continuingCount; ++i) {
        if (word == words.continuing[i]) return false;
    }
    return true;
}

bool listed(std::string_view word, const std::string_view* list, std::size_t count) {
    return std::find(list, list + count, word) != list + count;
}

// Whether the word at `p` opens a sentence after an abbreviation's stop: a quotation or a question that
// starts with a capital, a word the language opens sentences with, or one of those that also go on with
// what came before ("Los Leones", "z. B. Sie") before a word without a capital. Elided words ("L'équipe")
// are looked up by their first part ("L'"), and a bracket by the word inside it. After an abbreviation
// that comes before what it names ("z. B. Sie", "M. Le maire") only a word that always opens one does, or
// an elided one.
bool opensSentence(std::string_view text, std::size_t p, const bundled::SentenceWords& words,
                   bool afterLeading) {
    const std::size_t opener = p < text.size() ? openerAt(text, p) : 0;
    if (opener > 0 && text[p] != '(') return true;
    p += opener;
    std::string_view word = driverWordAt(text, p);
    if (listed(word, words.opening, words.openingCount)) return true;
    // The rest of an elided word, or the word after the article.
    std::string_view after;
    std::string elided;
    for (const std::string_view apostrophe : {std::string_view("'"), std::string_view("\u2019")}) {
        const std::size_t at = word.find(apostrophe);
        if (at == std::string_view::npos) continue;
        elided = std::string(word.substr(0, at)) + "'";  // as the lists write it
        after = word.substr(at + apostrophe.size());
        if (listed(elided, words.opening, words.openingCount)) return true;
        word = elided;
        break;
    }
    // An elided article before a word in lower case names nothing ("le Dr. L'équipe").
    if ((afterLeading && elided.empty()) ||
        !listed(word, words.openingBeforeLowerCase, words.openingBeforeLowerCaseCount))
        return false;
    if (elided.empty()) {
        std::size_t next = p;
        while (next < text.size() && !detail::isSpaceByte(text[next])) ++next;
        while (next < text.size() && detail::isSpaceByte(text[next])) ++next;
        after = text.substr(next);
    }
    return !after.empty() && !isCapitalAt(after, 0);
}

// Whether the stop at `stop` ends one of the written forms of `list` ("Jan.", "z. B."), standing as a word
// of its own.
bool endsAbbreviation(std::string_view text, std::size_t stop, const std::string_view* list,
                      std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view written = list[i];
        if (written.empty() || written.back() != '.' || stop + 1 < written.size()) continue;
        const std::size_t begin = stop + 1 - written.size();
        if (text.substr(begin, written.size()) != written) continue;
        if (begin == 0 || detail::isSpaceByte(text[begin - 1]) || endsWithOpener(text.substr(0, begin)))
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::size_t> sentenceEnds(std::string_view text, const bundled::SentenceWords& words) {
    std::vector<std::size_t> ends;
    for (std::size_t stop = text.find('.'); stop != std::string_view::npos; stop = text.find('.', stop + 1)) {
        if (stop == 0 || detail::isSpaceByte(text[stop - 1]) || driverIsDigit(text[stop - 1])) continue;
        // The sentence ends past the brackets and quotes that close it ("(at 5 p.m.) Then").
        const std::size_t after = detail::pastClosers(text, stop + 1);
        if (after >= text.size() || !detail::isSpaceByte(text[after])) continue;
        std::size_t next = after;
        while (next < text.size() && detail::isSpaceByte(text[next])) ++next;
        if (!startsSentence(text, next, words)) continue;
        // After an abbreviation nouns and names go on with a capital ("2 Std. Verspätung", "Jr. Day").
        if (endsAbbreviation(text, stop, words.abbreviations, words.abbreviationCount) &&
            !opensSentence(text, next, words,
                           endsAbbreviation(text, stop, words.leading, words.leadingCount)))
            continue;
        ends.push_back(after);
    }
    return ends;
}

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                      std::string_view text, std::string_view separator,
                      const bundled::SentenceWords* words) {
    // A closure of its own, so the library holds no driver that takes another application.
    const auto apply = [](const Grammar& grammar, std::string_view input) {
        return engine::apply(grammar, input);
    };
    return detail::normalizeWith(apply, classify, verbalize, post, text, separator, words);
}

}  // namespace textnorm::fst::driver
