/*
 * Encodes the context and option strings into the fixed-size id arrays the scorer model takes, and
 * records which texts were cut to fit.
 */
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsInput.hpp"

#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsManager.hpp"

namespace vocalith {

namespace {

// Writes at most `limit` bytes as ids; true when the text had more.
bool writeBytes(const std::string& text, std::size_t limit, int32_t* into) {
    const std::size_t kept = std::min(text.size(), limit);
    // Each byte maps to its value plus 1, so "Hi" becomes 73, 106 and 0 stays free for padding.
    // The cut counts bytes, so a multi-byte UTF-8 character may be split.
    for (std::size_t i = 0; i < kept; ++i) into[i] = static_cast<int32_t>(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > limit;
}

}  // namespace

ToviS1FormsInput::ToviS1FormsInput(const std::string& context, const std::vector<std::string>& options) {
    constexpr auto contextLimit = static_cast<std::size_t>(ToviS1FormsManager::contextByteLimit);
    constexpr auto optionLimit = static_cast<std::size_t>(ToviS1FormsManager::optionByteLimit);
    constexpr auto maximum = static_cast<std::size_t>(ToviS1FormsManager::maximumOptions);
    if (context.empty()) throw ToviS1FormsError::emptyContext();
    if (options.size() < 2 || options.size() > maximum) {
        throw ToviS1FormsError::invalidOptionCount(static_cast<int64_t>(options.size()));
    }
    // The arrays are zeroed to full size first, so unused positions stay padding and option slots
    // past the last option keep mask 0.
    contextIds.assign(contextLimit, 0);
    optionIds.assign(maximum * optionLimit, 0);
    optionMask.assign(maximum, 0);
    contextWasTruncated = writeBytes(context, contextLimit, contextIds.data());
    for (std::size_t i = 0; i < options.size(); ++i) {
        // Options are checked in order, so the first empty one is the one reported, and
        // truncatedOptionIndices comes out ascending.
        if (options[i].empty()) throw ToviS1FormsError::emptyOption(static_cast<int64_t>(i));
        if (writeBytes(options[i], optionLimit, optionIds.data() + i * optionLimit)) {
            truncatedOptionIndices.push_back(static_cast<int64_t>(i));
        }
        optionMask[i] = 1;
    }
}

}  // namespace vocalith
