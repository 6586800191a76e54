/*
 * Shared helpers for talking to the hub: one process-wide session built with the registry's proxy
 * settings, a process-wide offline switch, and a token from the environment attached only to
 * requests whose origin matches the registry's base URL. nextPageURL walks a Link header for the
 * entry whose rel includes "next"; retryAfter turns Retry-After, given as seconds or an HTTP date,
 * into seconds from now. looksLikeHTML and validateJSONResponse inspect at most the first 512
 * bytes to catch error pages served in place of content.
 */
#include "Vocalith/Shared/Download/HFClient.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <vector>

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/Utf8Text.hpp"

namespace vocalith {

namespace {

// Relaxed ordering suffices: the flag is read once per attempt and orders no other data.
std::atomic<bool> offline{false};

constexpr std::size_t kSniffBytes = 512;

// Zs and the tab: the blanks trimmed around a rel value.
bool isBlank(char32_t c) { return c == 0x09 || (c != 0x0A && c != 0x0B && c != 0x0C && c != 0x0D && c != 0x85 && c != 0x2028 && c != 0x2029 && Utf8Text::isWhitespaceOrNewline(c)); }

// Lowers ASCII letters only; every prefix compared against is already lowercase ASCII.
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool startsWithIgnoringCase(const std::u32string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != static_cast<char32_t>(prefix[i])) return false;
    }
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// std::from_chars rejects a leading '+', so one is stripped by hand and "+-5" or "++5" refused;
// the whole text must be consumed, so "30s" gives nullopt and falls through to date parsing.
std::optional<double> parseNumber(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool twoDigits(std::string_view text, std::size_t at, int& value) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
        return false;
    }
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Positions are fixed: in "Sun, 06 Nov 1994 08:49:37 GMT" the day is at 5, month at 8, year at
    // 12, time at 17 and zone from 26, which makes 29 the shortest accepted length.
    if (text.size() < 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text[25] != ' ') {
        return std::nullopt;
    }
    if (std::find(std::begin(days), std::end(days), text.substr(0, 3)) == std::end(days)) return std::nullopt;
    auto month = std::find(std::begin(months), std::end(months), text.substr(8, 3));
    if (month == std::end(months)) return std::nullopt;
    std::string_view zone = text.substr(26);
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    int dd = 0, century = 0, year = 0, hh = 0, mm = 0, ss = 0;
    if (!twoDigits(text, 5, dd) || !twoDigits(text, 12, century) || !twoDigits(text, 14, year) || !twoDigits(text, 17, hh) ||
        !twoDigits(text, 20, mm) || !twoDigits(text, 23, ss)) {
        return std::nullopt;
    }
    // A second of 60 allows a leap second; the weekday name is not checked against the date.
    if (dd < 1 || dd > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    std::tm tm{};
    // The year is read as two pairs, e.g. 19 and 94 give tm_year 19*100 + 94 - 1900 = 94.
    tm.tm_year = century * 100 + year - 1900;
    tm.tm_mon = static_cast<int>(month - std::begin(months));
    tm.tm_mday = dd;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, matching the GMT or UTC zone required above.
    return timegm(&tm);
}

}  // namespace

platform::net::Session& HFClient::session() {
    // A function-local static, built once on first use, with initialization the language makes
    // thread-safe.
    static platform::net::Session shared(platform::net::SessionConfiguration{ModelRegistry::configureProxySettings()});
    return shared;
}

bool HFClient::offlineMode() { return offline.load(std::memory_order_relaxed); }
void HFClient::setOfflineMode(bool value) { offline.store(value, std::memory_order_relaxed); }

std::optional<std::string> HFClient::huggingFaceToken() {
    // The first variable set, in this order, wins; one set to an empty value still yields an empty
    // token.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

namespace {

// Scheme, host and port, compared without regard to case and with the scheme's default port filled in.
std::optional<std::tuple<std::string, std::string, int>> origin(std::string_view address) {
    auto url = platform::net::Url::parse(address);
    if (!url || url->scheme().empty() || !url->host() || url->host()->empty()) return std::nullopt;
    std::string scheme = lowerAscii(url->scheme());
    int port = url->port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
    return std::make_tuple(std::move(scheme), lowerAscii(*url->host()), port);
}

}  // namespace

bool HFClient::isHubOrigin(std::string_view address) {
    auto target = origin(address);
    // An address that cannot be parsed never matches, even if the base URL cannot be parsed
    // either.
    return target && target == origin(ModelRegistry::baseURL());
}

void HFClient::authorize(platform::net::Request& request) {
    // A listing's next page may name any address; the token is for the hub alone.
    if (!isHubOrigin(request.url)) return;
    if (auto token = huggingFaceToken()) request.setValue("Bearer " + *token, "Authorization");
}

std::optional<platform::net::Url> HFClient::nextPageURL(const platform::net::Response& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    // Each entry consumes at least its "<...>", so the walk ends.
    for (;;) {
        auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        // Commas are searched only after '>', so a comma inside the address does not split an
        // entry.
        auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string address(rest.substr(open + 1, close - open - 1));
        std::string_view afterAddress = rest.substr(close + 1);
        auto comma = afterAddress.find(',');
        std::string parameters = lowerAscii(afterAddress.substr(0, comma));
        if (auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string value = parameters.substr(rel + 4);
            if (auto semicolon = value.find(';'); semicolon != std::string::npos) value.resize(semicolon);
            // A value that is not valid UTF-8 decodes to empty and matches nothing.
            auto decoded = Utf8Text::decode(value, false).value_or(std::u32string{});
            decoded = Utf8Text::trimmed(decoded, &isBlank);
            decoded = Utf8Text::trimmed(decoded, [](char32_t c) { return c == U'"'; });
            std::u32string piece;
            bool next = false;
            for (std::size_t i = 0; i <= decoded.size(); ++i) {
                if (i == decoded.size() || decoded[i] == U' ') {
                    if (piece == U"next") next = true;
                    piece.clear();
                } else {
                    piece.push_back(decoded[i]);
                }
            }
            if (next) return platform::net::Url::parse(address);
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = afterAddress.substr(comma + 1);
    }
}

bool HFClient::looksLikeHTML(std::string_view body) {
    auto text = *Utf8Text::decode(body.substr(0, kSniffBytes), false);
    // Leading blanks are trimmed before matching, and an XML declaration counts as markup too.
    text = Utf8Text::trimmed(text, &Utf8Text::isWhitespaceOrNewline);
    return startsWithIgnoringCase(text, "<!doctype html") || startsWithIgnoringCase(text, "<html") ||
           startsWithIgnoringCase(text, "<?xml");
}

void HFClient::validateJSONResponse(std::string_view body, const std::string& path) {
    // Strict decoding; if the first 512 bytes are not valid text the body is only sniffed for HTML
    // markup.
    auto text = Utf8Text::decode(body.substr(0, kSniffBytes), true);
    if (!text) {
        if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
        return;
    }
    auto content = Utf8Text::trimmed(*text, &Utf8Text::isWhitespaceOrNewline);
    // Any body whose first non-blank character is '<' is taken as an error page, quoting up to 100
    // characters of it.
    if (!content.empty() && content.front() == U'<') {
        throw DownloadError::htmlErrorResponse(path, Utf8Text::encode(content.substr(0, 100)));
    }
}

std::optional<double> HFClient::retryAfter(const platform::net::Response& response) {
    auto header = response.value("Retry-After");
    if (!header) return std::nullopt;
    if (auto number = parseNumber(*header)) {
        // A negative or NaN delay becomes 0 so the caller retries at once.
        if (std::isnan(*number) || *number < 0) return 0.0;
        return *number;
    }
    if (auto moment = parseHttpDate(*header)) {
        auto now = std::chrono::system_clock::now();
        double seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*moment) - now).count();
        return seconds > 0 ? seconds : 0.0;
    }
    // Unparseable values give nullopt, and the caller then throws the rate-limit error without a
    // hint.
    return std::nullopt;
}

}  // namespace vocalith
