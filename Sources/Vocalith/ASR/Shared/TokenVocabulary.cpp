/*
 * Loads token vocabularies and model files from a model folder. parseDecimalTokenId filters the
 * keys of an object-shaped vocab.json, and loadTokenVocabulary accepts either that or an array.
 * loadCompiledOrPackagedModel prefers a compiled model and otherwise compiles a package next to
 * it.
 */
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

std::optional<int64_t> parseDecimalTokenId(std::string_view key) {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    // A lone sign or an empty key is not an id.
    if (key.empty()) return std::nullopt;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars accepts a leading minus but not a plus, so the sign is stripped and only a minus
    // is put back: "+7" gives 7 and "-0" gives 0.
    const std::string signedDigits = (negative ? "-" : "") + std::string(key);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // A value beyond 64 bits, such as twenty nines, comes back as out of range and gives no id.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

TokenVocabulary loadTokenVocabulary(const fs::path& folder) {
    const fs::path path = folder / "vocab.json";
    std::ifstream file(path, std::ios::binary);
    // errno may be zero when the stream fails, so the error falls back to ENOENT.
    if (!file) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());

    // Parsing without exceptions turns malformed JSON into a discarded value. That value is
    // neither an array nor an object, so it ends in the same processingFailed.
    const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    const auto failed = [] { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); };
    TokenVocabulary vocabulary;
    if (document.is_array()) {
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (!document[i].is_string()) throw failed();
            vocabulary.emplace(static_cast<int64_t>(i), document[i].get<std::string>());
        }
        return vocabulary;
    }
    if (!document.is_object()) throw failed();
    for (const auto& [key, value] : document.items()) {
        // Every value must be a string, even one whose key is later skipped. Keys naming the same
        // id, such as "7" and "07", overwrite one another, and the one later in the object's
        // sorted key order wins.
        if (!value.is_string()) throw failed();
        if (const auto id = parseDecimalTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    return vocabulary;
}

std::shared_ptr<ml::Model> loadCompiledOrPackagedModel(const std::string& name, const fs::path& folder,
                                                       const ml::ModelConfiguration& configuration,
                                                       const std::string& notFoundPrefix) {
    std::error_code ignored;
    const fs::path compiled = folder / (name + ".mlmodelc");
    // Existence errors are ignored and count as absence. A compiled model wins even when a package
    // sits beside it, and a compiled package lands at name.mlmodelc, so later loads take this
    // branch.
    if (fs::exists(compiled, ignored)) return ml::Model::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, ignored)) return ml::Model::load(ml::Model::compileModel(package, compiled), configuration);
    throw ASRError::processingFailed(notFoundPrefix + name);
}

}  // namespace vocalith
