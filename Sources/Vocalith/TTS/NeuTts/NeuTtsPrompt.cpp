/*
 * Builds the id sequence the prefill model takes from a speaker reference, an emotion and the
 * text, and maps generated ids back to speech codes. A speaker file's JSON is checked into a
 * SpeakerReference, and both its transcript and the text are normalized before use. buildIds
 * refuses a prompt that is too long twice: first from a byte-count lower bound before any BPE
 * merges run, then from the real id count. Special tokens are looked up by name on every call, so
 * a vocabulary lacking one fails with missingSpecialToken. extractCodes undoes the speech-token
 * offset that buildIds adds.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Shared/TtsFile.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Joins the names with ", " for error messages; an empty array gives an empty string.
template <size_t N>
std::string joined(const std::array<std::string_view, N>& items) {
    std::string text;
    for (std::string_view item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownSpeaker(const std::string& speaker) {
    return {Kind::unknownSpeaker,
            "Unknown speaker '" + speaker + "'. Available: " + joined(NeuTtsConstants::speakers)};
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownEmotion(const std::string& emotion) {
    return {Kind::unknownEmotion,
            "Unknown emotion '" + emotion + "'. Available: " + joined(NeuTtsConstants::emotions)};
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary"};
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::promptTooLong(int64_t length, int64_t limit) {
    return {Kind::promptTooLong, "Prompt is " + std::to_string(length) + " tokens; prefill window is " +
                                     std::to_string(limit) + ". Use shorter text."};
}

// Shares Kind::promptTooLong with the exact form; only the message says the count is a lower
// bound.
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::promptTooLongBeforeTokenizing(int64_t leastLength,
                                                                                   int64_t limit) {
    return {Kind::promptTooLong, "Prompt is at least " + std::to_string(leastLength) +
                                     " tokens; prefill window is " + std::to_string(limit) +
                                     ". Use shorter text."};
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::malformedReference(const std::string& detail) {
    return {Kind::malformedReference, "Speaker reference is malformed: " + detail};
}

// The shape is checked before anything is read: an object, an array "codes" and a string "text".
// Each code must be a signed integer that fits int64, and a float or string element ends the
// decode with its JSON dump in the message. The range against the codebook is checked later, in
// buildIds.
NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::decode(std::string_view json) {
    const nlohmann::json root = nlohmann::json::parse(json);
    if (!root.is_object()) throw PromptError::malformedReference("not an object");
    const auto codes = root.find("codes");
    if (codes == root.end() || !codes->is_array()) throw PromptError::malformedReference("missing codes");
    const auto text = root.find("text");
    if (text == root.end() || !text->is_string()) throw PromptError::malformedReference("missing text");
    SpeakerReference reference;
    reference.codes.reserve(codes->size());
    for (const nlohmann::json& code : *codes) {
        // An unsigned value above INT64_MAX would wrap; it is out of any codebook anyway.
        if (!code.is_number_integer() || (code.is_number_unsigned() && code.get<uint64_t>() > INT64_MAX))
            throw PromptError::malformedReference("code " + code.dump() + " is not an integer");
        reference.codes.push_back(code.get<int64_t>());
    }
    reference.text = text->get<std::string>();
    return reference;
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::read(const std::filesystem::path& file) {
    // A speaker file holds a few hundred codes and a sentence; this only stops an absurd file.
    constexpr size_t maxBytes = 16u << 20;
    return decode(TtsFile::readAll(file, maxBytes));
}

// Only the two keys are written, so keys that decode ignored are lost; decode(encode()) gives back
// the same codes and text.
std::string NeuTtsPrompt::SpeakerReference::encode() const {
    return nlohmann::json{{"codes", codes}, {"text", text}}.dump();
}

// These four quotation marks have no compatibility decomposition, so composition alone would leave
// them curly; they are replaced first.
std::string NeuTtsPrompt::normalize(std::string_view text) {
    std::string out(text);
    out = TtsText::replacingAll(std::move(out), "\u2018", "'");
    out = TtsText::replacingAll(std::move(out), "\u2019", "'");
    out = TtsText::replacingAll(std::move(out), "\u201C", "\"");
    out = TtsText::replacingAll(std::move(out), "\u201D", "\"");
    return TtsText::compatibilityComposed(out);
}

// Added tokens are found before plain vocabulary entries of the same name (see specialId).
int64_t NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token) {
    if (const auto id = tokenizer.specialId(token)) return *id;
    throw PromptError::missingSpecialToken(std::string(token));
}

std::vector<int64_t> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                            const SpeakerReference& reference, std::string_view emotion,
                                            int64_t limit) {
    // The emotion is checked before any normalizing or encoding work.
    const auto& emotions = NeuTtsConstants::emotions;
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end())
        throw PromptError::unknownEmotion(std::string(emotion));
    // Both strings are normalized here so that the length bound and encode see the same bytes.
    const std::string transcript = normalize(reference.text);
    const std::string spoken = normalize(text);
    // A text that cannot fit is refused before the merges run on it: every token stands for a bounded
    // number of bytes, and three special tokens and the reference codes come on top.
    const auto fixed = static_cast<int64_t>(reference.codes.size()) + 3;
    // The floor of 1 keeps a tokenizer reporting 0 from dividing by zero.
    const uint64_t tokenBytes = std::max<uint64_t>(tokenizer.maxTokenBytes(), 1);
    // Ceiling division: 40 + 60 bytes at 16 bytes per token gives (100 + 15) / 16 = 7. With 200
    // reference codes, fixed is 203 and the prompt has at least 210 ids.
    const auto least =
        static_cast<int64_t>((transcript.size() + spoken.size() + tokenBytes - 1) / tokenBytes);
    if (least + fixed > limit) throw PromptError::promptTooLongBeforeTokenizing(least + fixed, limit);

    std::vector<int64_t> textPart;
    // Neutral has no tag, so transcript and text are encoded as one string joined by a space. Any
    // other emotion encodes the two apart, with the id of "<|EMOTION|>" (the emotion uppercased)
    // between them.
    if (emotion == "neutral") {
        textPart = tokenizer.encode(transcript + " " + spoken);
    } else {
        const int64_t tag = special(tokenizer, "<|" + TtsText::uppercased(emotion) + "|>");
        textPart = tokenizer.encode(transcript);
        textPart.push_back(tag);
        const std::vector<int64_t> rest = tokenizer.encode(spoken);
        textPart.insert(textPart.end(), rest.begin(), rest.end());
    }
    const int64_t speechBase = special(tokenizer, "<|speech_0|>");

    std::vector<int64_t> ids{special(tokenizer, "<|TEXT_PROMPT_START|>")};
    ids.insert(ids.end(), textPart.begin(), textPart.end());
    ids.push_back(special(tokenizer, "<|TEXT_PROMPT_END|>"));
    ids.push_back(special(tokenizer, "<|SPEECH_GENERATION_START|>"));
    // Each code becomes speechBase + code; with a base of 1000, code 5 is id 1005.
    for (int64_t code : reference.codes) {
        // A code outside the codebook would feed the model a text token, or an id it has no row for.
        if (code < 0 || code >= NeuTtsConstants::codebookSize)
            throw PromptError::malformedReference("code " + std::to_string(code) + " outside 0..<" +
                                                  std::to_string(NeuTtsConstants::codebookSize));
        // The synthesizer feeds ids to the models as int32, so a sum above INT32_MAX could not be
        // passed on.
        if (speechBase + code > std::numeric_limits<int32_t>::max())
            throw PromptError::malformedReference("speech token for code " + std::to_string(code) +
                                                  " exceeds the models' id range");
        ids.push_back(speechBase + code);
    }
    // BPE can give more tokens than the byte bound, so the real count is checked last.
    if (static_cast<int64_t>(ids.size()) > limit)
        throw PromptError::promptTooLong(static_cast<int64_t>(ids.size()), limit);
    return ids;
}

// Each id minus speechBase that lands in 0..<codebookSize is kept as a code, and all other ids are
// skipped, so the order of codes follows the order of the ids.
std::vector<int64_t> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                const std::vector<int64_t>& ids) {
    const int64_t speechBase = special(tokenizer, "<|speech_0|>");
    std::vector<int64_t> codes;
    for (int64_t id : ids) {
        const int64_t code = id - speechBase;
        if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(code);
    }
    return codes;
}

}  // namespace vocalith
