#include "QuilletEngine/Room.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Vocalith/Shared/StringUtils.hpp"

namespace quillet::Room {

namespace {

using Characters = std::vector<std::u16string>;

// Only cells within `limit` of the diagonal can lie on a path of cost at most `limit`, so the rows are
// computed in that band: long keys from a misbehaving recogniser cost length × limit, not length².
// Cells outside the band, and any cost beyond the limit, count as limit + 1.
int editDistance(const Characters& a, const Characters& b, int limit) {
    const auto m = static_cast<std::int64_t>(a.size()), n = static_cast<std::int64_t>(b.size());
    if (std::llabs(m - n) > limit) return limit + 1;
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    const int beyond = limit + 1;
    std::vector<int> row(static_cast<std::size_t>(n + 1));
    for (std::int64_t j = 0; j <= n; ++j) row[static_cast<std::size_t>(j)] = static_cast<int>(std::min<std::int64_t>(j, beyond));
    for (std::int64_t i = 1; i <= m; ++i) {
        const std::int64_t low = std::max<std::int64_t>(1, i - limit), high = std::min<std::int64_t>(n, i + limit);
        int diagonal = row[static_cast<std::size_t>(low - 1)];
        row[static_cast<std::size_t>(low - 1)] = low == 1 ? static_cast<int>(std::min<std::int64_t>(i, beyond)) : beyond;
        int smallest = row[static_cast<std::size_t>(low - 1)];
        for (std::int64_t j = low; j <= high; ++j) {
            const auto cell = static_cast<std::size_t>(j);
            const int above = row[cell];
            const int cost = a[static_cast<std::size_t>(i - 1)] == b[cell - 1] ? 0 : 1;
            row[cell] = std::min({row[cell - 1] + 1, above + 1, diagonal + cost, beyond});
            diagonal = above;
            smallest = std::min(smallest, row[cell]);
        }
        if (smallest > limit) return beyond;
    }
    return row.back();
}

struct Heard {
    std::string key;
    Characters characters;
    double middle = 0;
};

bool startsWith(const Characters& text, const Characters& prefix) {
    return prefix.size() <= text.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

bool matches(const std::string& k, const Characters& kc, const Heard& h) {
    if (h.key == k) return true;
    if (kc.size() < shortestFuzzyKey || h.characters.size() < shortestFuzzyKey) return false;
    if (startsWith(kc, h.characters) || startsWith(h.characters, kc)) return true;
    return editDistance(h.characters, kc, editLimit) <= editLimit;
}

}  // namespace

std::map<std::string, std::string> labels(const Diarization::Pass& room, const std::vector<Diarization::Turn>& call) {
    std::unordered_map<std::string, double> own;
    std::vector<std::string> order;  // first met, which settles a tie for the main voice
    for (const auto& turn : room.turns) {
        double overlap = 0;
        for (const auto& other : call) overlap += std::max(0.0, std::min(other.end, turn.end) - std::max(other.start, turn.start));
        const auto [entry, added] = own.try_emplace(turn.speaker, 0.0);
        if (added) order.push_back(turn.speaker);
        entry->second += std::max(0.0, (turn.end - turn.start) - overlap);
    }
    std::map<std::string, std::string> result;
    if (order.empty()) return result;
    std::string main = order.front();
    for (const auto& speaker : order) {
        if (own[speaker] > own[main]) main = speaker;
    }
    const double mainSeconds = own[main];
    int others = 0;
    for (const auto& turn : room.turns) {
        if (result.contains(turn.speaker)) continue;
        const double seconds = own[turn.speaker];
        if (turn.speaker != main && seconds >= minimumOtherVoiceSeconds && seconds >= minimumShareOfMain * mainSeconds) {
            result[turn.speaker] = "R" + std::to_string(++others);
        } else {
            result[turn.speaker] = "me";
        }
    }
    return result;
}

std::vector<Word> withoutEcho(const std::vector<Word>& words, const std::vector<Word>& heardWords, const Lag& lag) {
    std::vector<Heard> heard;
    for (const Word& word : heardWords) {
        std::string k = key(word.text);
        if (k.empty()) continue;
        auto characters = vocalith::StringUtils::characters(k);
        heard.push_back({std::move(k), std::move(characters), (word.start + word.end) / 2});
    }
    // NaN midpoints would break the ordering that the binary search relies on.
    std::erase_if(heard, [](const Heard& h) { return std::isnan(h.middle); });
    std::stable_sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) { return a.middle < b.middle; });
    if (heard.empty()) return words;
    if (words.empty()) return {};

    const std::size_t n = words.size();
    std::vector<bool> matched(n, false);
    std::vector<std::size_t> keyLength(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::string k = key(words[j].text);
        if (k.empty()) continue;
        const Characters kc = vocalith::StringUtils::characters(k);
        keyLength[j] = kc.size();
        const double middle = (words[j].start + words[j].end) / 2;
        const std::optional<double> known = lag ? lag(middle) : std::nullopt;
        const double t = known ? middle - *known : middle;
        const double window = known ? windowWithLag : windowWithoutLag;
        auto it = std::lower_bound(heard.begin(), heard.end(), t - window,
                                   [](const Heard& h, double value) { return h.middle < value; });
        for (; it != heard.end() && it->middle <= t + window; ++it) {
            if (matches(k, kc, *it)) {
                matched[j] = true;
                break;
            }
        }
    }

    const auto near = [&](std::size_t a, std::size_t b) { return std::fabs(words[a].start - words[b].start) < neighbourSeconds; };
    std::vector<bool> dropped(n, false);
    for (std::size_t j = 0; j < n; ++j) {
        if (!matched[j]) continue;
        if (keyLength[j] >= static_cast<std::size_t>(shortestFuzzyKey)) {
            dropped[j] = true;
        } else {
            const bool before = j > 0 && near(j - 1, j) && matched[j - 1];
            const bool after = j + 1 < n && near(j + 1, j) && matched[j + 1];
            dropped[j] = before || after;
        }
    }
    for (std::size_t j = 1; j + 1 < n; ++j) {
        if (!dropped[j] && dropped[j - 1] && dropped[j + 1] && near(j - 1, j) && near(j + 1, j)) dropped[j] = true;
    }
    std::vector<Word> kept;
    for (std::size_t j = 0; j < n; ++j) {
        if (!dropped[j]) kept.push_back(words[j]);
    }
    return kept;
}

int editDistance(const std::string& a, const std::string& b, int limit) {
    return editDistance(vocalith::StringUtils::characters(a), vocalith::StringUtils::characters(b), std::max(limit, 0));
}

std::string key(const std::string& text) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text);
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    for (int32_t i = 0; i < lowered.length();) {
        const UChar32 c = lowered.char32At(i);
        const int32_t mask = U_GET_GC_MASK(c);
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) kept.append(c);
        i = lowered.moveIndex32(i, 1);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

}  // namespace quillet::Room
