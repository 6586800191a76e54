#include "TextNorm/tn/en/electronic.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::electronic {
namespace {

using namespace support;
using WordSet = std::unordered_set<std::string_view>;

const WordSet& protocolUpper() {
    static const WordSet PROTOCOL_UPPER = {"http", "https", "www", "ftp"};
    return PROTOCOL_UPPER;
}
const WordSet& gtld() {
    static const WordSet GTLD = {"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
    return GTLD;
}
const WordSet& cctld() {
    static const WordSet CCTLD = {"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                                  "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                                  "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
    return CCTLD;
}
const WordSet& brand() {
    static const WordSet BRAND = {"nvidia", "cuda", "dgx", "rtx", "basepod"};
    return BRAND;
}
const WordSet& extUpper() {
    static const WordSet EXT_UPPER = {"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
    return EXT_UPPER;
}
// The vocabulary that compoundSplit may cut address labels into; its longest entry sets
// kLongestWord below.
const WordSet& words() {
    static const WordSet WORDS = {"drive", "sim",       "early",      "access",   "program", "rtx", "developer", "basepod",
                                  "cuda",  "cv",        "enterprise", "services", "nvidia",  "dgx", "pro",       "help"};
    return WORDS;
}

bool contains(const WordSet& set, std::string_view word) { return set.find(word) != set.end(); }

// Other characters get an empty word, which append then drops, so they vanish from the reading.
std::string_view symbolWord(char c) {
    switch (c) {
        case '&': return "ampersand";
        case '+': return "plus";
        case '-': return "dash";
        case '_': return "underscore";
        case '~': return "tilde";
        default: return "";
    }
}

void append(std::string& out, std::string_view piece, std::string_view joiner = " ") {
    if (piece.empty()) return;
    if (!out.empty()) out += joiner;
    out += piece;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", so is_bare_domain can refuse empty labels.
std::vector<std::string_view> splitAt(std::string_view s, char c) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != c) continue;
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

// Greedy longest-prefix split into WORDS; empty when the word does not split into two or more.
std::vector<std::string_view> compoundSplit(std::string_view word) {
    // No prefix longer than the longest entry can match; trying them all made long labels quadratic.
    constexpr std::size_t kLongestWord = std::string_view("enterprise").size();
    std::vector<std::string_view> pieces;
    while (!word.empty()) {
        std::size_t take = 0;
        // Takes the longest prefix first and never backtracks: "earlyaccess" gives "early" and
        // "access", but a word whose greedy first piece leaves an unsplittable rest gets no split
        // at all.
        for (std::size_t len = std::min(word.size(), kLongestWord); len >= 1; --len) {
            if (contains(words(), word.substr(0, len))) {
                take = len;
                break;
            }
        }
        if (take == 0) return {};
        pieces.push_back(word.substr(0, take));
        word.remove_prefix(take);
    }
    return pieces.size() >= 2 ? pieces : std::vector<std::string_view>{};
}

}  // namespace

std::string digit_word(char c) {
    if (!isDigit(c)) return "";
    return spell_digits(std::string_view(&c, 1));
}

std::string case_word(std::string_view word, bool address, bool lastLabel) {
    const std::string w = lower(word);
    // Only address labels that do not end a host are split, and pieces in the brand table are
    // upper-cased: "developerservices" reads "developer services".
    if (address && !lastLabel) {
        const auto pieces = compoundSplit(w);
        if (!pieces.empty()) {
            std::string out;
            for (const std::string_view piece : pieces) append(out, contains(brand(), piece) ? upper(piece) : std::string(piece));
            return out;
        }
    }
    if (w == "jpg") return "jpeg";
    if (contains(protocolUpper(), w)) return upper(w);
    if (address && contains(brand(), w)) return upper(w);
    // Country codes read in capitals in addresses and as a last label; any other last label stays
    // lower when it is a generic top-level name or outside an address, and is capitalised
    // otherwise.
    if (contains(cctld(), w)) return address || lastLabel ? upper(w) : w;
    if (lastLabel) return contains(gtld(), w) || !address ? w : upper(w);
    return w;
}

std::string render_label(std::string_view label, bool address, bool lastLabel) {
    if (label.empty()) return "";
    // Mixed labels are read piece by piece: letter runs through case_word, never as a last label,
    // each digit alone, and known symbols by name, so "abc-2" gives "abc", "dash" and the digit's
    // word.
    if (allLetters(label)) return case_word(label, address, lastLabel);
    std::string out;
    for (std::size_t i = 0; i < label.size();) {
        if (isLetter(label[i])) {
            std::size_t end = i;
            while (end < label.size() && isLetter(label[end])) ++end;
            append(out, case_word(label.substr(i, end - i), address, false));
            i = end;
        } else {
            append(out, isDigit(label[i]) ? digit_word(label[i]) : std::string(symbolWord(label[i])));
            ++i;
        }
    }
    return out;
}

std::string render_remainder(std::string_view text, bool address) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    const auto close = [&](std::size_t end) {
        if (end > start) {
            std::string said = render_label(text.substr(start, end - start), address, false);
            if (!said.empty()) pieces.push_back(std::move(said));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only '.', '/' and ':' split the text; each becomes its word, and an empty stretch
        // between two of them adds nothing, so "//" reads "slash slash".
        if (c != '.' && c != '/' && c != ':') continue;
        close(i);
        pieces.emplace_back(c == '.' ? "dot" : c == '/' ? "slash" : "colon");
        start = i + 1;
    }
    close(text.size());
    // A last piece after "dot" that is a web file extension is read in capitals: "index.html"
    // gives "index dot HTML".
    if (pieces.size() >= 2 && pieces[pieces.size() - 2] == "dot" && contains(extUpper(), lower(pieces.back())))
        pieces.back() = upper(pieces.back());
    std::string out;
    for (const std::string& piece : pieces) append(out, piece);
    return out;
}

std::string render_domain_path(std::string_view text, bool address) {
    const std::size_t slash = text.find('/');
    const std::string_view host = text.substr(0, slash);
    const std::vector<std::string_view> labels = splitAt(host, '.');
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += " dot ";
        out += render_label(labels[i], address, i + 1 == labels.size());
    }
    if (slash == std::string_view::npos) return out;
    // Everything after the first slash is a path, rendered with the address flag but with no label
    // treated as last.
    return out + " slash " + render_remainder(text.substr(slash + 1), address);
}

bool is_bare_domain(std::string_view token) {
    const std::vector<std::string_view> labels = splitAt(token.substr(0, token.find('/')), '.');
    // A bare domain needs at least two non-empty labels, a last label of two to four letters and a
    // letter in some earlier label, which keeps "1.5" and "3.14" out.
    if (labels.size() < 2) return false;
    for (const std::string_view label : labels)
        if (label.empty()) return false;
    const std::string_view last = labels.back();
    if (last.size() < 2 || last.size() > 4 || !allLetters(last)) return false;
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        for (const char c : labels[i])
            if (isLetter(c)) return true;
    }
    return false;
}

std::optional<std::string> parse_email(std::string_view token) {
    const std::size_t at = token.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view domain = token.substr(at + 1);
    // Exactly one '@' is allowed, with something before it and a domain after it; each
    // dot-separated local part is rendered as an address label that is not last.
    if (domain.empty() || domain.find('@') != std::string_view::npos) return std::nullopt;
    std::string local;
    for (const std::string_view piece : splitAt(token.substr(0, at), '.')) {
        if (!local.empty()) local += " dot ";
        local += render_label(piece, true, false);
    }
    return local + " at " + render_domain_path(domain, true);
}

std::optional<std::string> parse_slash_words(std::string_view token) {
    // Slash words must have no point and no '@', and "and/or" is left alone; each piece must be
    // all letters and is read in lower case, so "yes/No" gives "yes slash no".
    if (token.find('/') == std::string_view::npos || token.find('.') != std::string_view::npos ||
        token.find('@') != std::string_view::npos || lower(token) == "and/or")
        return std::nullopt;
    const std::vector<std::string_view> pieces = splitAt(token, '/');
    if (pieces.size() < 2) return std::nullopt;
    std::string out;
    for (const std::string_view piece : pieces) {
        if (!allLetters(piece)) return std::nullopt;
        append(out, lower(piece), " slash ");
    }
    return out;
}

std::optional<std::string> parse_ipv4(std::string_view token) {
    const std::vector<std::string_view> pieces = splitAt(token, '.');
    if (pieces.size() != 4) return std::nullopt;
    std::string out;
    for (const std::string_view piece : pieces) {
        if (piece.size() > 3 || !allDigits(piece)) return std::nullopt;
        append(out, spell_digits(piece), " dot ");
    }
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    const auto alnum = [](char c) { return isLetter(c) || isDigit(c); };
    // The token must begin with a letter or digit and end with one or with a slash.
    if (!alnum(t.front()) || !(alnum(t.back()) || t.back() == '/')) return std::nullopt;
    if (auto said = parse_slash_words(t)) return said;
    if (containsWhiteSpace(t)) return std::nullopt;
    if (auto said = parse_ipv4(t)) return said;
    if (t.find('@') != std::string_view::npos) return parse_email(t);
    const std::string lowered = lower(t);
    for (const std::string_view scheme : {"https", "http", "ftp", "file"}) {
        if (!startsWith(lowered, scheme) || lowered.size() <= scheme.size() || lowered[scheme.size()] != ':') continue;
        const std::string spoken = scheme == "file" ? std::string("file") : upper(scheme);
        return spoken + " " + render_remainder(t.substr(scheme.size()), true);
    }
    if (startsWith(lowered, "www.")) return render_remainder(t, true);
    if (is_bare_domain(t)) return render_domain_path(t, false);
    return std::nullopt;
}

}  // namespace textnorm::tn::en::electronic
