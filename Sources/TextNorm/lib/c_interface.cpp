/*
 * The C entry points of the library: the text functions check each argument for NULL and valid
 * UTF-8, run an inverse-normalisation driver, a per-language grammar or the written-to-spoken
 * class chain, and return a malloc'd NUL-terminated copy of the result. The custom-rule functions
 * forward to the shared rule store the same way. Every body that can throw runs inside guarded, so
 * an exception ends the process instead of crossing into C. textFunction joins the three helpers:
 * textArgument validates the input, the operation runs, and owned copies the result out.
 */
#include "TextNorm/lib/c_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "TextNorm/custom_rules.hpp"
#include "TextNorm/fst/languages.hpp"
#include "TextNorm/lib/drivers.hpp"
#include "TextNorm/lib/text.hpp"

namespace {

using textnorm::text::isValidUtf8;

// No error may unwind into a C caller: anything thrown inside is a broken invariant or exhausted
// memory, and the process ends.
template <typename Function>
auto guarded(Function&& body) noexcept -> decltype(body()) {
    // The return type is the body's own; a throw never returns, since the handlers fall through to
    // abort.
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "text normalisation: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "text normalisation: internal error\n");
    }
    // abort need not flush streams, so the message is flushed before the process ends.
    std::fflush(stderr);
    std::abort();
}

// An empty result here becomes a NULL return or no effect in every caller.
std::optional<std::string_view> textArgument(const char* argument) {
    if (!argument) return std::nullopt;
    const std::string_view text(argument);
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

char* owned(const std::string& result) {
    // A result holding an inner NUL would be cut short as a C string, so it gives NULL, which
    // callers read as "keep your input".
    if (result.find('\0') != std::string::npos) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(result.size() + 1));
    // A failed allocation throws rather than returning NULL, because NULL would be taken as "keep
    // your input"; guarded then aborts.
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, result.data(), result.size());
    copy[result.size()] = '\0';
    return copy;
}

template <typename Operation>
char* textFunction(const char* input, Operation&& operation) {
    return guarded([&]() -> char* {
        const auto text = textArgument(input);
        if (!text) return nullptr;
        return owned(operation(*text));
    });
}

}  // namespace

extern "C" {

char* nemo_tn_fst(const char* input, const char* language) {
    return guarded([&]() -> char* {
        if (!input || !language) return nullptr;
        const auto text = textArgument(input);
        if (!text) return nullptr;
        const auto code = textArgument(language);
        if (!code) return nullptr;
        std::string (*normalize)(std::string_view) = nullptr;
        // Codes match exactly, so "EN" or "en-US" select nothing and give NULL.
        if (*code == "en") normalize = textnorm::fst::en::normalize;
        if (*code == "zh") normalize = textnorm::fst::zh::normalize;
        if (*code == "ja") normalize = textnorm::fst::ja::normalize;
        if (*code == "fr") normalize = textnorm::fst::fr::normalize;
        if (*code == "es") normalize = textnorm::fst::es::normalize;
        if (*code == "de") normalize = textnorm::fst::de::normalize;
        if (*code == "hi") normalize = textnorm::fst::hi::normalize;
        if (!normalize) return nullptr;
        return owned(normalize(*text));
    });
}

// Pairs with the malloc in owned; free does nothing with NULL.
void nemo_free_string(char* text) { std::free(text); }

const char* nemo_version(void) {
    // Static storage keeps the pointer valid for the whole program; it is never released.
    static const char kVersion[] = "0.3.0";
    return kVersion;
}

char* nemo_normalize(const char* input) {
    return textFunction(input, [](std::string_view t) { return textnorm::normalize_inner(t); });
}

char* nemo_normalize_sentence(const char* input) {
    return textFunction(input, [](std::string_view t) { return textnorm::normalize_sentence_inner(t, 16, false, false); });
}

char* nemo_normalize_sentence_with_options(const char* input, int aviation, uint32_t max_span, int second_word_guard) {
    // Zero becomes the default 16; normalize_sentence_inner further caps the span at 64 and raises
    // anything below 2 to 1.
    const uint32_t span = max_span == 0 ? 16 : max_span;
    return textFunction(input, [&](std::string_view t) {
        return textnorm::normalize_sentence_inner(t, span, aviation != 0, second_word_guard != 0);
    });
}

char* nemo_tn_normalize(const char* input) {
    return textFunction(input, [](std::string_view t) { return textnorm::tn_normalize(t); });
}

char* nemo_tn_normalize_sentence(const char* input) {
    return textFunction(input, [](std::string_view t) { return textnorm::tn_normalize_sentence_with_max_span(t, 16); });
}

void nemo_add_rule(const char* spoken, const char* written) {
    guarded([&] {
        const auto s = textArgument(spoken);
        const auto w = textArgument(written);
        // If either argument is NULL or not UTF-8, no rule is added and nothing reports it.
        if (s && w) textnorm::custom_rules::add_rule(*s, *w);
    });
}

int nemo_remove_rule(const char* spoken) {
    return guarded([&]() -> int {
        const auto s = textArgument(spoken);
        if (!s) return 0;
        return textnorm::custom_rules::remove_rule(*s) ? 1 : 0;
    });
}

void nemo_clear_rules(void) {
    guarded([] { textnorm::custom_rules::clear_rules(); });
}

uint32_t nemo_rule_count(void) {
    return guarded([]() -> uint32_t {
        const std::size_t n = textnorm::custom_rules::rule_count();
        // The count saturates instead of wrapping: 2^32 + 5 rules reports 4294967295.
        return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(n);
    });
}

}  // extern "C"
