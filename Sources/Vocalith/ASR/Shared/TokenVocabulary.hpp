#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ML/Model.hpp"

namespace vocalith {

using TokenVocabulary = std::unordered_map<int64_t, std::string>;

// A vocabulary key as a token id: an optional sign and ASCII digits, nothing else, fitting 64 bits.
std::optional<int64_t> parseDecimalTokenId(std::string_view key);

// "vocab.json" of a folder: an array of pieces (the position is the id), else an object from decimal ids to
// pieces (keys that are not plain decimal 64-bit integers are skipped). Throws the reading error when the
// file cannot be read and ASRError::processingFailed when it has neither shape.
TokenVocabulary loadTokenVocabulary(const std::filesystem::path& folder);

// `name`.mlmodelc of the folder, else `name`.mlpackage compiled beside it, else
// ASRError::processingFailed with `notFoundPrefix` followed by the name.
std::shared_ptr<platform::ml::Model> loadCompiledOrPackagedModel(const std::string& name,
                                                                 const std::filesystem::path& folder,
                                                                 const platform::ml::ModelConfiguration& configuration,
                                                                 const std::string& notFoundPrefix);

}  // namespace vocalith
