#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class ARPAError : public Error {
public:
    enum class Kind { cannotOpen, unreadable };

    static ARPAError cannotOpen(const std::string& path) { return {Kind::cannotOpen, "Cannot open ARPA file: " + path, path}; }
    // A read failure or bytes that are not UTF-8 part-way through: the model would be silently cut short.
    static ARPAError unreadable(const std::string& path, const std::string& reason) {
        return {Kind::unreadable, "Cannot read ARPA file: " + path + " (" + reason + ")", path};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }

private:
    ARPAError(Kind kind, std::string description, std::string path)
        : Error(std::move(description)), kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::string path_;
};

// A word bigram language model in natural-log units, read from an ARPA back-off file.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    static ARPALanguageModel load(const std::filesystem::path& file);

    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace vocalith
