/*
 * Parses tuning overrides from environment variables and supplies the defaults that apply when a
 * variable is unset or malformed. It also gives the rescorer's similarity floor by vocabulary
 * size. Each default function reads the environment again on every call; only the C locale used
 * for float parsing is kept between calls.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

const char* environmentValue(const std::string& name) { return std::getenv(name.c_str()); }

locale_t cLocale() {
    // Created once on first use; a null result makes envFloat report no value.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<int64_t> ContextBiasingConstants::envInt(const std::string& name) {
    const char* raw = environmentValue(name);
    if (raw == nullptr) return std::nullopt;
    const std::string value(raw);
    size_t index = 0;
    bool negative = false;
    if (index < value.size() && (value[index] == '+' || value[index] == '-')) negative = value[index++] == '-';
    // A lone sign or an empty value is refused.
    if (index == value.size()) return std::nullopt;
    // Accumulated towards the negative side, which holds one more value than the positive.
    int64_t result = 0;
    constexpr int64_t minimum = std::numeric_limits<int64_t>::min();
    for (; index < value.size(); ++index) {
        const char c = value[index];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Refuses any digit that would carry result below the int64 minimum. For example,
        // "9223372036854775808" accumulates to exactly the minimum and is then refused at the
        // positive check, while "-9223372036854775808" returns it.
        if (result < (minimum + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (negative) return result;
    if (result == minimum) return std::nullopt;
    return -result;
}

std::optional<float> ContextBiasingConstants::envFloat(const std::string& name) {
    const char* raw = environmentValue(name);
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    switch (*raw) {
        // strtof would skip leading white space, so such a value is refused here and the whole
        // text must be the number.
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    char* end = nullptr;
    // Parsed in the C locale, so the decimal point is '.' whatever the process locale; the end
    // check refuses trailing characters such as "2.0x".
    const float value = strtof_l(raw, &end, locale);
    if (end == raw || *end != '\0') return std::nullopt;
    return value;
}

std::optional<bool> ContextBiasingConstants::envBool(const std::string& name) {
    const char* raw = environmentValue(name);
    if (raw == nullptr) return std::nullopt;
    const std::string value = StringUtils::lowercased(raw);
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    // Any other word, including an empty value, leaves the caller's default in place.
    return std::nullopt;
}

int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("VOCALITH_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("VOCALITH_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("VOCALITH_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("VOCALITH_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("VOCALITH_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t vocabSize) {
    float minSimilarity = minSimilarityFloor;
    // The extra-large threshold is tested first, so a size over both thresholds takes 0.60; the
    // second value is 4.5 on every path.
    if (vocabSize > extraLargeVocabThreshold) {
        minSimilarity = 0.60f;
    } else if (vocabSize > largeVocabThreshold) {
        minSimilarity = 0.55f;
    }
    return {minSimilarity, 4.5f};
}

}  // namespace vocalith
