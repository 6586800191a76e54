/*
 * Builds an immutable phoneme vocabulary from a "token<TAB>id" text file read with a size cap. The
 * file must list each token once and include the "_" pad token. Lookups go either one Unicode
 * scalar at a time, logging unknown symbols, or by whole token texts, dropping unknown ones
 * silently.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

#include <charconv>
#include <set>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {
namespace {

// A function-local static, so the logger is built once, on first use.
const AppLogger& luxTtsTokenizerLogger() {
    static const AppLogger instance("LuxTtsTokenizer");
    return instance;
}

}  // namespace

// Read errors from the filesystem become tokenizerFailed, and errors from parse pass through
// unchanged. The parsed tokenizer is then assigned over this object.
LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    // A vocabulary is a few kilobytes.
    constexpr size_t maxBytes = size_t{16} << 20;
    std::string text;
    try {
        text = TtsFile::readAll(tokensFileURL, maxBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " +
                                           error.code().message());
    }
    *this = parse(text);
}

LuxTtsTokenizer LuxTtsTokenizer::parse(std::string_view text) {
    LuxTtsTokenizer tokenizer;
    size_t position = 0;
    // Using <= lets a last line without a trailing newline be read. When the text ends with '\n',
    // the final pass sees an empty line and skips it. For example, "a\t1\nb\t2" yields two
    // entries.
    while (position <= text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        // Files saved on Windows end their lines with CR LF; the CR is not part of the id.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        // The token is everything before the first tab and the id everything after it. A line with
        // no tab has an empty id and is rejected, and a line that starts with a tab maps the empty
        // token.
        const std::string_view idText =
            tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        int64_t id = 0;
        // Parsing into int64 catches ids outside the int32 range instead of wrapping them.
        // Trailing text such as "5x" or "5 " fails the end-position check.
        const auto [next, error] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
        if (idText.empty() || error != std::errc() || next != idText.data() + idText.size() ||
            id < INT32_MIN || id > INT32_MAX)
            throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        std::string token(line.substr(0, tab));
        // Duplicate tokens are rejected, but two tokens may share one id.
        if (tokenizer.tokenToId_.count(token))
            throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenizer.tokenToId_.emplace(std::move(token), static_cast<int>(id));
    }
    const auto pad = tokenizer.tokenToId_.find("_");
    if (pad == tokenizer.tokenToId_.end())
        throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    // The pad id is whatever id "_" was given in the file.
    tokenizer.padId_ = pad->second;
    return tokenizer;
}

std::vector<int> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<int> ids;
    std::set<std::string> skipped;
    // Each scalar is looked up as its own UTF-8 string, so a vocabulary token made of several
    // scalars never matches here.
    for (const char32_t scalar : TtsText::scalars(phonemes)) {
        std::string symbol = TtsText::utf8(scalar);
        const auto found = tokenToId_.find(symbol);
        if (found != tokenToId_.end())
            ids.push_back(found->second);
        else
            skipped.insert(std::move(symbol));
    }
    // The std::set removes duplicates and sorts the skipped symbols, so one warning lists each
    // unknown symbol once.
    if (!skipped.empty()) {
        std::string list;
        for (const std::string& symbol : skipped) list += (list.empty() ? "" : " ") + symbol;
        luxTtsTokenizerLogger().warning("Skipped OOV phoneme tokens: " + list);
    }
    return ids;
}

std::vector<int> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<int> ids;
    for (const std::string& token : tokens) {
        const auto found = tokenToId_.find(token);
        if (found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace vocalith
