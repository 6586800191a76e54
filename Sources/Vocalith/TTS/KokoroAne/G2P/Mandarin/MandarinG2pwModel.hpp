#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

namespace platform::ml { class Model; }

namespace vocalith {

// Picks the reading of polyphonic characters from their sentence with the polyphone classifier. Holds
// no mutable state: calls from several threads run side by side.
class MandarinG2pwModel {
public:
    class InferenceError : public Error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(const std::string& name);
        static InferenceError shapeMismatch(const std::string& text);
        Kind kind() const { return kind_; }

    private:
        InferenceError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<const platform::ml::Model> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, int maxLength);

    // Position to chosen label (with its tone mark); positions without an answer are left out. A failed
    // prediction throws and discards the labels found so far.
    std::map<int, std::string> disambiguate(std::span<const std::string_view> chars, std::span<const int> targets) const;

    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }

private:
    std::vector<float> logits(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const;

    std::shared_ptr<const platform::ml::Model> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
};

}  // namespace vocalith
