/*
 * Reads an ARPA back-off file into unigram and bigram tables in natural-log units, and scores
 * words against those tables. ARPALineReader reads the file in 64 KiB chunks, caps line length and
 * hands out one UTF-8-checked, trimmed line at a time. load walks those lines, tracks the current
 * section heading and parses entries only under the 1-gram and 2-gram headings. score looks up a
 * bigram first; without one, it adds the previous word's back-off to a unigram score.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

namespace {

// Built on first use and shared by every later call.
const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

bool isValidUtf8(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        // U8_NEXT yields a negative code point for an ill-formed or truncated sequence.
        if (c < 0) return false;
    }
    return true;
}

// Trims white space and line breaks of any script (no-break and ideographic spaces, line separators...)
// from both ends of valid UTF-8.
std::string trimmedUnicode(const std::string& text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(data, next, length, c);
        // White space is stripped one code point at a time from each end. A line of only spaces
        // ends up empty, because the second loop stops at start.
        if (!u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(data, start, previous, c);
        if (!u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Splits on spaces and tabs only and drops empty fields; any other white space stays inside a
// field.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    size_t position = 0;
    while (position < line.size()) {
        const size_t start = line.find_first_not_of(" \t", position);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        result.push_back(line.substr(start, end - start));
        position = end;
    }
    return result;
}

std::optional<float> parseFloat(const std::string& field) {
    float value = 0;
    const char* begin = field.data();
    const char* end = begin + field.size();
    // from_chars takes no leading '+', which a decimal number may carry (one sign, not "+-").
    if (begin != end && *begin == '+') {
        ++begin;
        // A single leading + is accepted, but +- is rejected so that a sign is never doubled.
        if (begin != end && *begin == '-') return std::nullopt;
    }
    const auto [rest, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || rest != end) return std::nullopt;
    // "-inf" is how a model writes a probability of zero; NaN and +inf are no log-probability at all.
    if (std::isnan(value) || value == std::numeric_limits<float>::infinity()) return std::nullopt;
    return value;
}

// Reads lines in fixed chunks so that a large model is never held whole.
class ARPALineReader {
public:
    static constexpr size_t chunkSize = 65536;
    // Entries are a number, two words and a number: a longer line is not an ARPA file (or is a device
    // that never ends a line), and holding it whole would exhaust memory.
    static constexpr size_t maxLineBytes = size_t{1} << 20;

    explicit ARPALineReader(std::FILE* file, std::string path) : fileHandle_(file), path_(std::move(path)) {}
    ~ARPALineReader() {
        if (fileHandle_) std::fclose(fileHandle_);
    }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    static std::unique_ptr<ARPALineReader> open(const std::filesystem::path& url) {
        std::FILE* file = std::fopen(url.c_str(), "rb");
        if (!file) return nullptr;
        return std::make_unique<ARPALineReader>(file, url.string());
    }

    // Returns the next line without its line feed, then a final unterminated line once, and after
    // that nothing. Every line is validated and trimmed before it is returned.
    std::optional<std::string> readLine() {
        for (;;) {
            const size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return decoded(line);
            }
            scanned_ = buffer_.size();
            // The limit is checked only while no line feed has been found, so it bounds the
            // unfinished line held in the buffer.
            if (scanned_ > maxLineBytes) {
                throw ARPAError::unreadable(path_, "a line is longer than " + std::to_string(maxLineBytes) + " bytes");
            }
            if (eof_) break;
            const size_t count = std::fread(chunk_.data(), 1, chunk_.size(), fileHandle_);
            // A zero-byte read means end of file unless ferror reports an error; after that the
            // loop breaks on its next pass.
            if (count == 0) {
                if (std::ferror(fileHandle_)) throw ARPAError::unreadable(path_, std::strerror(errno));
                eof_ = true;
            } else {
                buffer_.append(chunk_.data(), count);
            }
        }
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        scanned_ = 0;
        return decoded(line);
    }

private:
    std::string decoded(const std::string& line) const {
        if (!isValidUtf8(line)) throw ARPAError::unreadable(path_, "invalid UTF-8");
        return trimmedUnicode(line);
    }

    std::FILE* fileHandle_;
    std::string path_;
    std::string buffer_;
    std::vector<char> chunk_ = std::vector<char>(chunkSize);
    // Bytes of the buffer already searched for a line feed, so a long line is not rescanned per chunk.
    size_t scanned_ = 0;
    bool eof_ = false;
};

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    auto reader = ARPALineReader::open(file);
    if (!reader) throw ARPAError::cannotOpen(file.string());

    ARPALanguageModel model;
    std::string section;
    while (auto line = reader->readLine()) {
        if (line->empty()) continue;
        if (line->starts_with("\\data\\")) continue;
        if (*line == "\\end\\") break;
        if (line->front() == '\\') {
            section = *line;
            continue;
        }
        if (line->starts_with("ngram ")) continue;

        const auto parts = fields(*line);
        // A missing or unparsable first field skips the line with a warning instead of failing the
        // load.
        const auto logProb = parts.empty() ? std::nullopt : parseFloat(parts[0]);
        if (!logProb) {
            logger().warning("Skipping malformed ARPA line: " + *line);
            continue;
        }
        // A missing or unparsable back-off becomes 0, which adds nothing in log space.
        const auto backoffAt = [&](size_t index) {
            if (parts.size() <= index) return 0.0f;
            const auto value = parseFloat(parts[index]);
            return value ? log10ToNat * *value : 0.0f;
        };
        if (section == "\\1-grams:" && parts.size() >= 2) {
            // ARPA stores base-10 logs, and multiplying by ln 10 converts them, so -1.0 becomes
            // about -2.3026. A repeated word keeps its last entry.
            model.unigrams[parts[1]] = {*logProb * log10ToNat, backoffAt(2)};
        } else if (section == "\\2-grams:" && parts.size() >= 3) {
            model.bigrams[parts[1]][parts[2]] = {*logProb * log10ToNat, backoffAt(3)};
        }
    }
    return model;
}

// A stored bigram's probability is returned as it is. Otherwise the previous word's back-off, when
// that word is a known unigram, is added to the word's unigram log-probability, or to unkLogProb
// for an unknown word. For example, with no bigram, a back-off of -0.5 and a unigram of -3.0, the
// score is -3.5.
float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0;
    if (prev) {
        if (auto first = bigrams.find(*prev); first != bigrams.end()) {
            if (auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
        if (auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace vocalith
