/*
 * Declares the CTC tokenizer wrapper and its error type. Instances come only from the static load
 * functions, which hand back shared pointers. Each instance holds a shared BpeTokenizer that it
 * never changes, and the encode methods work through it. Errors carry a kind for callers to branch
 * on and a message, and initialization failures also carry the exception that caused them.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The tokenizer of the auxiliary CTC model: turns vocabulary text into CTC token ids.
class CtcTokenizer {
public:
    // Built only through its static factories, since the constructor is private; each factory
    // fixes the kind and writes the message.
    class Error : public vocalith::Error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        static Error tokenizerNotFound(const std::filesystem::path& folder) {
            return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
        }
        static Error missingFile(const std::string& name, const std::filesystem::path& folder) {
            return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
        }
        static Error initializationFailed(std::exception_ptr underlying);
        static Error applicationSupportNotFound() {
            return {Kind::applicationSupportNotFound, "Application Support directory not found"};
        }

        Kind kind() const noexcept { return kind_; }
        // Set only by initializationFailed; the other factories leave it null.
        std::exception_ptr underlying() const noexcept { return underlying_; }

    private:
        Error(Kind kind, std::string description, std::exception_ptr underlying = nullptr)
            : vocalith::Error(std::move(description)), kind_(kind), underlying_(std::move(underlying)) {}
        Kind kind_;
        std::exception_ptr underlying_;
    };

    static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& folder);
    // From the 110M model's folder in the models root, whichever variant the caller spots with.
    static std::shared_ptr<CtcTokenizer> load();

    std::vector<int64_t> encode(const std::string& text) const;
    std::vector<int64_t> encodeWithoutBoundary(const std::string& text) const;
    // [with boundary] when both encodings agree, else [with boundary, without boundary].
    std::vector<std::vector<int64_t>> encodeVariants(const std::string& text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    // Private so that load is the only way to make an instance.
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> tokenizer) : bpeTokenizer_(std::move(tokenizer)) {}
    static std::filesystem::path getCtcModelDirectory();

    // Shared and const; nothing here modifies it after construction.
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace vocalith
