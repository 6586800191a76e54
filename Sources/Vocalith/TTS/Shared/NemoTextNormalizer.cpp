#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

#include <algorithm>

#include "TextNorm/lib/c_interface.h"

namespace vocalith {

std::vector<NemoTextNormalizer::Language> NemoTextNormalizer::Language::allCases() {
    return {english(), mandarin(), japanese(), french(), spanish(), german(), hindi()};
}

std::string NemoTextNormalizer::Language::rawValue() const {
    switch (value_) {
        case Value::english: return "en";
        case Value::mandarin: return "zh";
        case Value::japanese: return "ja";
        case Value::french: return "fr";
        case Value::spanish: return "es";
        case Value::german: return "de";
        case Value::hindi: return "hi";
    }
    return "en";
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::Language::fromRawValue(std::string_view raw) {
    for (const Language language : allCases())
        if (language.rawValue() == raw) return language;
    return std::nullopt;
}

namespace {

std::string normalizePiece(const std::string& piece, const std::string& language) {
    char* out = nemo_tn_fst(piece.c_str(), language.c_str());
    if (out == nullptr) return piece;
    std::string result(out);
    nemo_free_string(out);
    return result;
}

}  // namespace

std::string NemoTextNormalizer::normalize(const std::string& text, Language language) {
    // The grammar reads a C string, which ends at the first NUL: each piece between NULs is read on its
    // own and the NULs stay where they were, so no text after one is lost.
    const std::string code = language.rawValue();
    if (text.find('\0') == std::string::npos) return normalizePiece(text, code);
    std::string result;
    for (size_t start = 0;;) {
        const size_t nul = std::min(text.find('\0', start), text.size());
        const std::string piece = text.substr(start, nul - start);
        if (!piece.empty()) result += normalizePiece(piece, code);
        if (nul == text.size()) break;
        result += '\0';
        start = nul + 1;
    }
    return result;
}

}  // namespace vocalith
