/*
 * Turns a URL reference into its parts in one pass. Characters and percent escapes are checked
 * first. Then the fragment and query are cut from the end, and a scheme is taken from the front
 * when the text before the first colon has scheme shape. A leading "//" starts an authority, from
 * which host and port are read, and what remains is the path. Any failure returns no value rather
 * than a partial Url, and the full text is kept as given.
 */
#include "Platform/Net/Url.hpp"

#include <cctype>

namespace platform::net {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a URL reference may contain literally (unreserved, reserved and '%').
bool isUrlCharacter(char c) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which it does not
    // accept.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case ':': case '/': case '?': case '#': case '[': case ']': case '@':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case '%':
            return true;
        default:
            return false;
    }
}

bool validCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!isUrlCharacter(c)) return false;
        if (c == '%') {
            // A '%' needs two more characters: for "a%4" at i = 1 the size is 3, so i + 2 = 3
            // fails the check, while "a%41" passes and both digits are tested.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Skips the two hex digits so they are not read again as ordinary characters.
            i += 2;
        }
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (!validCharacters(text)) return std::nullopt;
    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // The fragment is cut first so that a '?' inside it is not taken as the query; the query is
    // what follows the first '?' before any '#', and may be empty.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view candidate = rest.substr(0, colon);
        // A candidate counts as a scheme only if it starts with a letter, so "1a:b" keeps its
        // colon and stays whole in the path.
        bool isScheme = std::isalpha(static_cast<unsigned char>(candidate[0])) != 0;
        for (char c : candidate) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) isScheme = false;
        }
        if (isScheme && candidate.find('/') == std::string_view::npos) {
            url.scheme_ = std::string(candidate);
            rest = rest.substr(colon + 1);
        }
    }

    // This is checked whether or not a scheme was found, so "//host/x" also reads an authority.
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // User information before the last '@' is dropped; none of it is stored.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view hostPart = authority;
        std::string_view portPart;
        bool hasPort = false;
        // An IPv6 literal: the host is what lies between the brackets, and after ']' only ':' and
        // a port may follow, so "[::1]x" fails.
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                portPart = after.substr(1);
                hasPort = true;
            }
        } else {
            if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
            // The last colon splits host from port, so "h:80" gives host "h" and port 80.
            if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
                hostPart = authority.substr(0, colon);
                portPart = authority.substr(colon + 1);
                hasPort = true;
            }
        }
        // An empty port, as in "h:", leaves the port unset but is not an error. The five-digit
        // limit keeps the sum small enough for int, so "99999" is read in full and then refused.
        if (hasPort && !portPart.empty()) {
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
        if (!hostPart.empty()) url.host_ = std::string(hostPart);
    } else if (rest.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;  // brackets belong to an authority only
    }
    url.path_ = std::string(rest);
    return url;
}

}  // namespace platform::net
