/*
 * Builds a CtcTokenizer around a BpeTokenizer loaded from a model folder and encodes text into CTC
 * token ids through it, with and without the boundary flag. Loading checks for tokenizer.json
 * first and turns any standard exception from the BPE load into an initializationFailed error that
 * keeps the original exception.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    return {Kind::initializationFailed, "Failed to initialize tokenizer: " + describeError(underlying),
            underlying};
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload reports an unreadable folder as absent, so that case also ends in
    // tokenizerNotFound; this throw sits outside the try and is not rewrapped.
    if (!std::filesystem::exists(folder / "tokenizer.json", error)) throw Error::tokenizerNotFound(folder);
    try {
        // Uses new rather than make_shared because the constructor is private.
        return std::shared_ptr<CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(folder)));
    } catch (const std::exception&) {
        throw Error::initializationFailed(std::current_exception());
    }
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load() {
    return load(getCtcModelDirectory());
}

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    const auto support = MLModelConfigurationUtils::applicationSupportDirectory();
    if (support.empty()) throw Error::applicationSupportNotFound();
    return support / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml";
}

std::vector<int64_t> CtcTokenizer::encode(const std::string& text) const {
    // The last argument is the only one that differs from encodeWithoutBoundary.
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<int64_t> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int64_t>> CtcTokenizer::encodeVariants(const std::string& text) const {
    auto withBoundary = encode(text);
    auto withoutBoundary = encodeWithoutBoundary(text);
    if (withBoundary == withoutBoundary) return {std::move(withBoundary)};
    return {std::move(withBoundary), std::move(withoutBoundary)};
}

}  // namespace vocalith
