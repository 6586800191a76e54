#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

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

std::string NemoTextNormalizer::normalize(const std::string& text, Language language) {
    const std::string argument(text.c_str());
    char* out = nemo_tn_fst(argument.c_str(), language.rawValue().c_str());
    if (out == nullptr) return text;
    std::string result(out);
    nemo_free_string(out);
    return result;
}

}  // namespace vocalith
