/*
 * Reads a JSON lexicon file into a KokoroAneLexicon. The required "lower" object and the optional
 * "caseSensitive" object map each word to an array of phoneme strings, which are joined into one
 * string. The optional "hAspire" array lists words. Every key passes through TtsText::composed.
 * Any failure to open, read, parse or match the expected shape raises a std::runtime_error, which
 * is caught at the end and rethrown as inputProcessingFailed naming the file. empty() hands out
 * one shared lexicon with no entries.
 */
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Joins each array's strings in order, so ["a", "b"] stores "ab". A non-object, or any non-string
// element, throws with the key and word in the message. Two words that compose to the same key
// keep only the one visited later, because out[] assigns.
std::unordered_map<std::string, std::string> entries(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw std::runtime_error(std::string("\"") + key + "\" is not an object");
    std::unordered_map<std::string, std::string> out;
    for (const auto& [word, tokens] : object.items()) {
        if (!tokens.is_array())
            throw std::runtime_error(std::string("\"") + key + "\" entry \"" + word + "\" is not an array of strings");
        std::string phonemes;
        for (const auto& token : tokens) {
            if (!token.is_string())
                throw std::runtime_error(std::string("\"") + key + "\" entry \"" + word + "\" is not an array of strings");
            phonemes += token.get_ref<const std::string&>();
        }
        out[TtsText::composed(word)] = std::move(phonemes);
    }
    return out;
}

}  // namespace

KokoroAneLexicon KokoroAneLexicon::contentsOf(const std::filesystem::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        // A failed open leaves its reason in errno, and that reason becomes the message.
        if (!in) throw std::runtime_error(std::strerror(errno));
        // The file is read whole in binary mode, so the bytes reach the parser without newline
        // translation.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) throw std::runtime_error("read error");
        const nlohmann::json document = nlohmann::json::parse(bytes);
        if (!document.is_object()) throw std::runtime_error("the top level is not an object");
        const auto lower = document.find("lower");
        if (lower == document.end()) throw std::runtime_error("the key \"lower\" is missing");
        KokoroAneLexicon lexicon;
        lexicon.lower = entries(*lower, "lower");
        // An explicit null counts the same as an absent key, leaving the map empty.
        if (const auto cased = document.find("caseSensitive"); cased != document.end() && !cased->is_null())
            lexicon.caseSensitive = entries(*cased, "caseSensitive");
        if (const auto aspire = document.find("hAspire"); aspire != document.end() && !aspire->is_null()) {
            if (!aspire->is_array()) throw std::runtime_error("\"hAspire\" is not an array of strings");
            for (const auto& word : *aspire) {
                if (!word.is_string()) throw std::runtime_error("\"hAspire\" is not an array of strings");
                lexicon.hAspireWords.insert(TtsText::composed(word.get_ref<const std::string&>()));
            }
        }
        return lexicon;
    } catch (const std::exception& error) {
        // The parser quotes the bytes it stopped at, which may not be UTF-8.
        throw KokoroAneError::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " +
                                                    TtsText::utf8(TtsText::scalars(error.what())));
    }
}

// A function-local static is built once, and its reference stays valid for the rest of the
// program.
const KokoroAneLexicon& KokoroAneLexicon::empty() {
    static const KokoroAneLexicon lexicon;
    return lexicon;
}

}  // namespace vocalith
