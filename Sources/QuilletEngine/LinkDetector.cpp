#include "QuilletEngine/LinkDetector.hpp"

namespace quillet {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isLabelChar(char c) { return isAlpha(c) || isDigit(c) || c == '-'; }
bool isDelimiter(char c) { return isSpace(c) || c == '<' || c == '>' || c == '"'; }

// Punctuation that ends a sentence or closes a bracket is not part of a link written before it.
std::string_view withoutTrailingPunctuation(std::string_view word) {
    // Strips repeatedly, so "(see zoom.us)." ends as "(see zoom.us".
    while (!word.empty()) {
        const char c = word.back();
        if (c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' || c == ')' ||
            c == ']' || c == '}') {
            word.remove_suffix(1);
        } else {
            break;
        }
    }
    return word;
}

// "zoom.us", "www.example.org": dot-separated labels ending in an alphabetic top-level label.
bool isDomain(std::string_view domain) {
    std::size_t labels = 0;
    std::string_view last;
    while (!domain.empty()) {
        const auto dot = domain.find('.');
        const std::string_view label = domain.substr(0, dot);
        if (label.empty()) return false;
        for (char c : label) {
            if (!isLabelChar(c)) return false;
        }
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
        // A trailing dot leaves an empty rest and fails here, so "example.com." is not a domain on
        // its own.
        if (domain.empty()) return false;
    }
    // Needs at least two labels and a top-level label of two or more letters: "localhost" and
    // "a.b1" fail, while "zoom.us" passes.
    if (labels < 2 || last.size() < 2) return false;
    for (char c : last) {
        if (!isAlpha(c)) return false;
    }
    return true;
}

std::optional<LinkDetector::Match> linkIn(std::string_view word) {
    const auto separator = word.find("://");
    if (separator != std::string_view::npos && separator > 0) {
        std::size_t start = separator;
        while (start > 0 && isSchemeChar(word[start - 1])) --start;
        while (start < separator && !isAlpha(word[start])) ++start;
        if (start < separator) {
            const std::string_view url = withoutTrailingPunctuation(word.substr(start));
            if (url.size() > separator - start + 3) return LinkDetector::Match{std::string(url), LinkDetector::host(url)};
        }
        return std::nullopt;
    }
    // Opening brackets and quotes before a bare domain are dropped.
    while (!word.empty() && (word.front() == '(' || word.front() == '[' || word.front() == '{' || word.front() == '\'')) {
        word.remove_prefix(1);
    }
    word = withoutTrailingPunctuation(word);
    const std::string_view domain = word.substr(0, word.find_first_of("/?#:"));
    if (word.find('@') < domain.size() + 1 || !isDomain(domain)) return std::nullopt;
    const std::string url = "http://" + std::string(word);
    return LinkDetector::Match{url, LinkDetector::host(url)};
}

}  // namespace

std::optional<std::string> LinkDetector::host(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        authority = authority.substr(0, close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    return std::string(authority);
}

std::vector<LinkDetector::Match> LinkDetector::matches(std::string_view text) {
    std::vector<Match> found;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(text[i])) ++i;
        std::size_t end = i;
        while (end < text.size() && !isDelimiter(text[end])) ++end;
        // Each word is tested as a whole, so it gives at most one link.
        if (end > i) {
            if (auto match = linkIn(text.substr(i, end - i))) found.push_back(std::move(*match));
        }
        i = end;
    }
    return found;
}

}  // namespace quillet
