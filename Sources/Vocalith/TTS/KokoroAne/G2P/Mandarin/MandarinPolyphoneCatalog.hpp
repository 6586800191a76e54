#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The polyphonic characters and their candidate reading labels; a label's position in `labels` (sorted
// by code point) is its class index in the polyphone model's output.
struct MandarinPolyphoneCatalog {
    class LoadError : public Error {
    public:
        enum class Kind { malformed };
        static LoadError malformed(const std::string& text);
        Kind kind() const { return Kind::malformed; }

    private:
        explicit LoadError(std::string text) : Error(std::move(text)) {}
    };

    // One "<character> <label>" per line; throws LoadError.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Throws std::filesystem::filesystem_error when the file cannot be read or is not UTF-8.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int label) const;
    std::optional<std::string> bopomofoDigitForm(int label) const;
    // The final tone mark as a digit, or "1" appended when there is none.
    static std::string toneDigitForm(std::string_view label);

    std::vector<std::string> chars;
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar;
    std::unordered_map<std::string, int> charIndex;
};

}  // namespace vocalith
