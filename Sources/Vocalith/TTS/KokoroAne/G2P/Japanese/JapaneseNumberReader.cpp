/*
 * Reads a run of ASCII digits aloud in hiragana. hiragana drops commas, reads runs over nine
 * digits digit by digit, strips leading zeros and passes the rest to convert, which picks a reader
 * by length. longNumber reads the last four digits as one group and the digits before it as a
 * count of まん or おく. The readers join pieces with spaces, and hiragana removes all of them at the
 * end.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

#include <span>
#include <unordered_map>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Sound-changed readings such as 300 and 8000 are stored whole. "01000" gives いっせん for a thousand
// inside a longer number.
const std::unordered_map<std::string_view, std::string_view>& table() {
    static const std::unordered_map<std::string_view, std::string_view> entries = {
        {".", "てん"}, {"0", "ゼロ"}, {"1", "いち"}, {"2", "に"}, {"3", "さん"}, {"4", "よん"}, {"5", "ご"},
        {"6", "ろく"}, {"7", "なな"}, {"8", "はち"}, {"9", "きゅう"}, {"10", "じゅう"}, {"100", "ひゃく"},
        {"1000", "せん"}, {"10000", "まん"}, {"100000000", "おく"}, {"300", "さんびゃく"},
        {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"}, {"8000", "はっせん"},
        {"01000", "いっせん"}};
    return entries;
}

// A key missing from the table reads as an empty string.
std::string entry(std::string_view key) {
    auto found = table().find(key);
    return found == table().end() ? std::string() : std::string(found->second);
}

std::string joined(std::initializer_list<std::string> pieces) {
    std::string result;
    for (const auto& piece : pieces) {
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return result;
}

bool allZero(std::span<const std::string_view> c) {
    for (auto x : c) {
        if (x != "0") return false;
    }
    return true;
}

}  // namespace

std::string JapaneseNumberReader::one(std::string_view c) { return entry(c); }

std::string JapaneseNumberReader::two(const Characters& c) {
    // A leading zero reads only the second digit: "05" reads ご.
    if (c[0] == "0") return one(c[1]);
    if (c[0] == "1" && c[1] == "0") return entry("10");
    // Ten is never read with いち: "12" reads じゅう に.
    if (c[0] == "1") return joined({entry("10"), one(c[1])});
    if (c[1] == "0") return joined({one(c[0]), entry("10")});
    return joined({one(c[0]), entry("10"), one(c[1])});
}

std::string JapaneseNumberReader::three(const Characters& c) {
    std::string first;
    if (c[0] == "1") first = entry("100");
    else if (c[0] == "3") first = entry("300");
    else if (c[0] == "6") first = entry("600");
    else if (c[0] == "8") first = entry("800");
    else first = joined({one(c[0]), entry("100")});
    if (c[1] == "0" && c[2] == "0") return first;
    // A middle zero is skipped: "305" reads さんびゃく ご.
    if (c[1] == "0") return joined({first, one(c[2])});
    return joined({first, two({c[1], c[2]})});
}

std::string JapaneseNumberReader::four(Characters c, bool standalone) {
    // Four zeros read as nothing, so a zero group in a long number adds no word.
    if (c.size() == 4 && allZero(c)) return "";
    size_t zeros = 0;
    while (zeros < c.size() && c[zeros] == "0") ++zeros;
    // Once its leading zeros are gone, a group is read by a shorter reader: "0042" reaches two and
    // reads よん じゅう に.
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(zeros));
    if (c.size() == 3) return three(c);
    if (c.size() == 2) return two(c);
    if (c.size() == 1) return one(c[0]);
    if (c.size() != 4) return "";
    std::string first;
    // A lone thousand is せん, but inside a longer number it is いっせん: for 11000, the tail "1000"
    // reads いっせん.
    if (c[0] == "1") first = standalone ? entry("1000") : entry("01000");
    else if (c[0] == "3") first = entry("3000");
    else if (c[0] == "8") first = entry("8000");
    else first = joined({one(c[0]), entry("1000")});
    if (c[1] == "0" && c[2] == "0" && c[3] == "0") return first;
    if (c[1] == "0") return joined({first, two({c[2], c[3]})});
    return joined({first, three({c[1], c[2], c[3]})});
}

std::string JapaneseNumberReader::longNumber(const Characters& c) {
    // Here c has five to nine digits, so head has one to five.
    const Characters head(c.begin(), c.end() - 4), tail(c.end() - 4, c.end());
    std::string front;
    switch (head.size()) {
        case 1: front = joined({one(head[0]), entry("10000")}); break;
        case 2: front = joined({two(head), entry("10000")}); break;
        case 3: front = joined({three(head), entry("10000")}); break;
        case 4: front = joined({four(head, false), entry("10000")}); break;
        default: {
            const Characters low(head.begin() + 1, head.end());
            front = joined({one(head[0]), entry("100000000"), four(low, false)});
            // まん is added only when the four digits below おく are not all zero: 100001234 reads いち
            // おく, then the tail.
            if (!allZero(low)) front = joined({front, entry("10000")});
        }
    }
    return joined({front, four(tail, false)});
}

std::string JapaneseNumberReader::convert(const Characters& c) {
    switch (c.size()) {
        case 0: return "";
        case 1: return one(c[0]);
        case 2: return two(c);
        case 3: return three(c);
        case 4: return four(c, true);
        default: return longNumber(c);
    }
}

std::string JapaneseNumberReader::hiragana(std::string_view digits) {
    Characters c;
    for (auto character : TtsText::characters(digits)) {
        if (character != ",") c.push_back(character);
    }
    if (c.empty()) return "";
    // Runs over nine digits are read digit by digit, with no spaces: "1234567890" reads いちにさん…ゼロ.
    if (c.size() > 9) {
        std::string result;
        for (auto x : c) result += one(x);
        return result;
    }
    size_t zeros = 0;
    while (c.size() - zeros > 1 && c[zeros] == "0") ++zeros;
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(zeros));
    return TtsText::replacingAll(convert(c), " ", "");
}

}  // namespace vocalith
