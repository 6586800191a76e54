#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Levenshtein edit distance (unit costs, no transposition), and small text helpers.
class StringUtils {
public:
    StringUtils() = delete;

    // Without the ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab) at
    // either end.
    static std::string trimmed(std::string_view text);

    // The value with `decimals` digits after the point, as printf's "%.*f" writes it.
    static std::string fixed(double value, int decimals);
    // The shortest text that reads back as the same value, always with a decimal point ("11.0", "1.0e+20");
    // "nan", "inf" and "-inf" for the non-finite values.
    static std::string shortest(double value);
    static std::string shortest(float value);

    // Over user-perceived characters; canonically equivalent characters compare equal, so a
    // precomposed letter equals its base letter plus combining mark. Text must be UTF-8 (invalid
    // bytes count as replacement characters).
    static int levenshteinDistance(std::string_view a, std::string_view b);

    template <typename T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        const size_t m = a.size(), n = b.size();
        if (m == 0) return static_cast<int>(n);
        if (n == 0) return static_cast<int>(m);
        // Two rows of the table give the same answer as the whole table.
        std::vector<int> previous(n + 1), current(n + 1);
        for (size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
        for (size_t i = 1; i <= m; ++i) {
            current[0] = static_cast<int>(i);
            for (size_t j = 1; j <= n; ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            }
            std::swap(previous, current);
        }
        return previous[n];
    }

    // The Unicode scalars of UTF-8 text; a malformed sequence reads as a negative value, which no
    // character class matches.
    static std::vector<int32_t> scalars(std::string_view text);
    // Full Unicode lower-casing, independent of the locale.
    static std::string lowercased(std::string_view text);
    // The first `count` user-perceived characters of UTF-8 text, their bytes unchanged (invalid bytes count
    // as one character each).
    static std::string leadingCharacters(std::string_view text, std::size_t count);

    // User-perceived characters in canonical composed form.
    static std::vector<std::u16string> characters(std::string_view text);
};

}  // namespace vocalith
