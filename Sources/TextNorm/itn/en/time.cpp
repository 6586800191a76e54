#include "TextNorm/itn/en/time.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::time {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ZONES = {{
    {"g m t", "gmt"},
    {"e s t", "est"},
    {"p s t", "pst"},
    {"c s t", "cst"},
    {"m s t", "mst"},
}};
struct Period {
    std::string_view phrase;
    std::string_view written;
    std::size_t minimum;  // the least length of the text for the phrase to count
};
constexpr std::array<Period, 7> PERIODS = {{
    {" a m", "a.m.", 4},
    {" am", "a.m.", 4},
    {" p m", "p.m.", 4},
    {" pm", "p.m.", 4},
    {" in the morning", "a.m.", 15},
    {" in the afternoon", "p.m.", 17},
    {" in the evening", "p.m.", 15},
}};
constexpr std::array<std::string_view, 12> HOURS = {"one",   "two",   "three", "four", "five",   "six",
                                                    "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
constexpr std::array<std::string_view, 4> MINUTE_TENS = {"twenty", "thirty", "forty", "fifty"};
constexpr std::array<std::string_view, 9> MINUTE_ONES = {"one", "two",   "three", "four", "five",
                                                         "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 4> MINUTE_WORDS = {" min", " mins", " minute", " minutes"};

std::optional<int64_t> cardinal64(std::string_view text) {
    const auto v = cardinal::words_to_number(text);
    if (!v) return std::nullopt;
    return toInt64(*v);
}

std::optional<int64_t> hourWord(std::string_view w) {
    for (std::size_t i = 0; i < HOURS.size(); ++i) {
        if (w == HOURS[i]) return static_cast<int64_t>(i + 1);
    }
    return std::nullopt;
}

bool validHour(int64_t h) {
    return h >= 0 && h <= 24;
}

int64_t hourBefore(int64_t h) {
    return h == 1 ? 12 : h - 1;
}

// "M to H": M may be any number from 1 to 59 with a minute word; said bare, it is one of the clock's
// five-minute steps, so that "from one to two" stays a range of numbers. Bare minutes below the hour
// ("five to ten new customers") read as a rising range too, unless a time is asked for.
bool clockMinutesTo(int64_t m, int64_t h, bool minuteWord, bool timeAsked) {
    if (m < 1 || m > 59) return false;
    if (minuteWord) return true;
    return m % 5 == 0 && m <= 25 && (m > h || timeAsked);
}

}  // namespace

std::string format_time(int64_t hour, int64_t minute, std::string_view period, std::string_view zone) {
    const auto twoDigits = [](int64_t v) {
        std::string s = std::to_string(v);
        return s.size() < 2 ? "0" + s : s;
    };
    std::string out = twoDigits(hour) + ":" + twoDigits(minute);
    if (!period.empty()) out += " " + std::string(period);
    if (!zone.empty()) out += " " + std::string(zone);
    return out;
}

namespace {

std::optional<std::string> parseClock(std::string_view text, bool afterTimeWord) {
    // Every form ends with a number word, "o'clock", a day period or a zone (which may end a longer
    // word: "honest").
    const std::string end = lower(lastWord(text));
    constexpr std::array<std::string_view, 9> ENDINGS = {
        "m", "am", "pm", "morning", "afternoon", "evening", "o'clock", "oclock", "t"};
    if (!cardinal::isNumberWord(end) && !contains(ENDINGS, end) &&
        std::none_of(ZONES.begin(), ZONES.end(),
                     [&](const auto& zone) { return end.ends_with(zone.second); })) {
        return std::nullopt;
    }
    std::string_view writtenText = trim(text);
    const std::string lowered = lower(writtenText);
    std::string_view work = lowered;
    // Byte positions of the written text line up with the lower-case ones only when lower-casing kept
    // every length; otherwise the suffixes are taken from the lower-case text.
    if (work.size() != writtenText.size()) writtenText = work;

    std::string zone;
    for (const auto& [spelled, compact] : ZONES) {
        std::size_t length = 0;
        if (work.size() > 4 && work.ends_with(spelled)) {
            length = spelled.size();
        } else if (work.size() >= 3 && work.ends_with(compact)) {
            length = compact.size();
        }
        if (length == 0) continue;
        for (const char c : writtenText.substr(writtenText.size() - length)) {
            if (c != ' ') zone += c;
        }
        work = trim(work.substr(0, work.size() - length));
        writtenText = trim(writtenText.substr(0, writtenText.size() - length));
        break;
    }

    std::string period;
    for (const auto& p : PERIODS) {
        if (work.size() < p.minimum || !work.ends_with(p.phrase)) continue;
        if (p.phrase.size() > 4) {
            period = p.written;
        } else {
            const std::string_view marker = trim(writtenText.substr(writtenText.size() - p.phrase.size()));
            const bool capitals =
                std::none_of(marker.begin(), marker.end(), [](char c) { return c >= 'a' && c <= 'z'; });
            period = p.written;
            if (capitals)
                std::transform(period.begin(), period.end(), period.begin(), [](char c) {
                    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                });
        }
        work = trim(work.substr(0, work.size() - p.phrase.size()));
        writtenText = trim(writtenText.substr(0, writtenText.size() - p.phrase.size()));
        break;
    }
    const bool qualified = !period.empty() || !zone.empty();
    const bool timeAsked = qualified || afterTimeWord;
    const auto result = [&](int64_t hour, int64_t minute) -> std::optional<std::string> {
        if (!validHour(hour) || minute < 0 || minute > 59) return std::nullopt;
        return format_time(hour, minute, period, zone);
    };
    // "a quarter past five" says what "quarter past five" does.
    std::string_view clock = work;
    if (clock.starts_with("a quarter past ") || clock.starts_with("a quarter to ")) clock.remove_prefix(2);

    if (clock.starts_with("quarter past ")) {
        const auto h = cardinal64(stripLeading(clock, "quarter past "));
        if (h) return result(*h, 15);
    }
    if (clock.starts_with("half past ")) {
        const auto h = cardinal64(stripLeading(clock, "half past "));
        if (h) return result(*h, 30);
    }
    if (clock.ends_with(" o'clock") || clock.ends_with(" oclock")) {
        const auto h = cardinal64(stripTrailing(stripTrailing(clock, " o'clock"), " oclock"));
        if (h) return result(*h, 0);
    }
    if (clock.starts_with("quarter to ")) {
        const auto h = cardinal64(stripLeading(clock, "quarter to "));
        if (!h || *h < 1 || *h > 24) return std::nullopt;
        return result(hourBefore(*h), 45);
    } else if (clock.find(" to ") != std::string_view::npos) {
        const std::size_t at = clock.find(" to ");
        if (clock.find(" to ", at + 1) == std::string_view::npos) {
            const std::string_view firstPiece = clock.substr(0, at);
            std::string_view minuteText = firstPiece;
            for (const auto w : MINUTE_WORDS) minuteText = stripTrailing(minuteText, w);
            const bool minuteWord = minuteText.size() != firstPiece.size();
            const auto h = cardinal64(clock.substr(at + 4));
            if (h && *h >= 1 && *h <= 24) {
                if (const auto m = cardinal64(minuteText)) {
                    if (!clockMinutesTo(*m, *h, minuteWord, timeAsked)) return std::nullopt;
                    return result(hourBefore(*h), 60 - *m);
                }
                const auto ws = words(minuteText);
                // "open from ten to six p m" is a range of hours, not ten minutes to six.
                if (qualified && ws.size() > 1 && ws[ws.size() - 2] != "from") {
                    const auto m = cardinal64(ws.back());
                    if (m && clockMinutesTo(*m, *h, minuteWord, timeAsked)) {
                        // The words before the minutes as the speaker wrote them.
                        const auto writtenWords = words(writtenText);
                        const std::size_t keep = ws.size() - 1;
                        if (writtenWords.size() >= keep) {
                            return join(writtenWords, 0, keep) + " " +
                                   format_time(hourBefore(*h), 60 - *m, period, zone);
                        }
                    }
                }
            }
        }
    }

    const auto ws = words(clock);
    if (ws.empty()) return std::nullopt;
    if (ws.size() == 1) {
        if (!qualified) return std::nullopt;
        const auto h = cardinal64(ws[0]);
        if (!h || *h < 1 || *h > 24) return std::nullopt;
        return result(*h, 0);
    }
    const auto hour = hourWord(ws[0]);
    if (!hour) return std::nullopt;
    // Two bare numbers ("my code is four two", "room four fifteen", "ten fifteen") are a time only after
    // a word that asks for one ("at four fifteen") or with a day period or zone.
    if (!timeAsked) return std::nullopt;
    std::optional<int64_t> minute;
    if (ws.size() == 2) {
        const auto m = cardinal64(ws[1]);
        if (m && *m < 60) minute = m;
    } else if (ws.size() == 3 && (ws[1] == "o" || ws[1] == "oh")) {
        const auto m = cardinal64(ws[2]);
        if (m && *m < 10) minute = m;
    } else if (ws.size() == 3 && contains(MINUTE_TENS, ws[1]) && contains(MINUTE_ONES, ws[2])) {
        const auto m = cardinal64(join(ws, 1));
        if (m && *m < 60) minute = m;
    }
    if (!minute) return std::nullopt;
    return result(*hour, *minute);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    return parseClock(text, false);
}

std::optional<std::string> parse_after_time_word(std::string_view text) {
    return parseClock(text, true);
}

}  // namespace textnorm::itn::en::time
