/*
 * Loads a PocketTTS language pack's constant files and its per-voice cache snapshots from the
 * pack's constants_bin folder. `load` reads two raw float files and checks their element counts,
 * then builds the SentencePiece tokenizer from tokenizer.model, and adds bos_before_voice.bin only
 * if it is present. `loadVoice` turns the voice name into a file name and reads the whole
 * safetensors file. It maps the header through `parseSafetensors` into absolute byte spans, then
 * copies each layer's cache and offset into a snapshot. Bad form or size becomes a LoadError
 * carrying a kind and expected/actual numbers, while a failure to read an existing file surfaces
 * as a filesystem_error.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsDecimal.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is built once on first use and its initialization is
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

std::vector<uint8_t> readWholeFile(const fs::path& path) {
    // A directory reports a size of billions of bytes through a stream, and a FIFO waits for a writer.
    std::error_code status;
    // The error_code may be empty when the path exists but is not a regular file, so
    // invalid_argument stands in to keep the thrown error's code non-zero.
    if (!fs::is_regular_file(path, status)) {
        throw fs::filesystem_error("not a regular file", path, status ? status : std::make_error_code(std::errc::invalid_argument));
    }
    // Opening at the end makes tellg report the file size without a separate stat call.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    // tellg returns -1 when the position cannot be determined.
    const std::streamoff size = in.tellg();
    if (size < 0) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // Seek back to the start before reading, since the stream was opened positioned at the end.
    in.seekg(0);
    // Fails when fewer than `size` bytes arrive, for example when the file shrank between tellg
    // and the read.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

// A headerless little-endian float file; 1 to 3 trailing bytes are ignored.
std::vector<float> readFloatFile(const fs::path& path, const std::string& name, int64_t expected,
                                 const std::function<bool(int64_t)>& sizeRule) {
    // Checked first so that a missing file becomes LoadError::fileNotFound under its short name,
    // not a filesystem_error.
    if (!fs::exists(path)) throw PocketTtsConstantsLoader::LoadError::fileNotFound(name);
    const auto bytes = readWholeFile(path);
    // Integer division drops the trailing bytes, e.g. 130 bytes gives 32 floats and 2 bytes
    // ignored.
    const auto count = static_cast<int64_t>(bytes.size() / 4);
    // `sizeRule` alone decides acceptance; `expected` only fills the error's numbers.
    if (!sizeRule(count)) throw PocketTtsConstantsLoader::LoadError::invalidSize(name, expected, count);
    std::vector<float> values(static_cast<size_t>(count));
    // Copying only when non-empty keeps an empty vector's possibly null data pointer out of
    // memcpy; the bytes land in host byte order.
    if (count > 0) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}


PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& file, const std::string& voiceName) {
    using LoadError = PocketTtsConstantsLoader::LoadError;
    const auto bytes = readWholeFile(file);
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, voiceName);
    const std::string label = voiceName + ".safetensors: ";

    // Ordered maps keyed by layer index, so every later loop runs in ascending layer order, which
    // the contiguity check and the push order of `snapshot.layers` depend on.
    std::map<int64_t, const PocketTtsConstantsLoader::SafetensorsTensor*> caches, offsets;
    constexpr std::string_view prefix = "transformer.layers.";
    for (const auto& [name, tensor] : tensors) {
        // Any tensor not named transformer.layers.<index>.<rest> is ignored.
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = pocketTtsDecimal(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        // The suffix keeps its leading dot: "transformer.layers.3.self_attn/cache" gives rest
        // "3.self_attn/cache", index 3 and suffix ".self_attn/cache".
        if (suffix == ".self_attn/cache") caches[*index] = &tensor;
        else if (suffix == ".self_attn/offset") offsets[*index] = &tensor;
    }

    // At least one layer cache is needed; the error reports expected 1, actual 0.
    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<int64_t> cacheIndices, offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    // Every cache layer needs an offset of the same index, and the reverse; the sorted index lists
    // must match exactly.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " + platform::ml::describeShape(cacheIndices) +
                                   ", offsets: " + platform::ml::describeShape(offsetIndices) + ")");
    }
    // Indices must run 0, 1, …, n-1: [0, 1, 3] fails at k = 2 with expected 2 and actual 3, and a
    // negative first index fails at k = 0.
    for (size_t k = 0; k < cacheIndices.size(); ++k) {
        if (cacheIndices[k] != static_cast<int64_t>(k)) {
            throw LoadError::invalidSize(label + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                         static_cast<int64_t>(k), cacheIndices[k]);
        }
    }

    // Layer 0 exists because the list is non-empty and contiguous from 0; its shape is the
    // reference that every layer must equal.
    const auto& shape0 = caches.at(0)->shape;
    // The header rules let a dimension be negative; a negative row count is no cache.
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64 || shape0[2] < 0 ||
        shape0[2] > std::numeric_limits<int>::max()) {
        throw LoadError::malformed(label + "unexpected cache shape " + platform::ml::describeShape(shape0));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    // The third dimension becomes the sequence length, and the range check above keeps it within
    // int.
    snapshot.cacheSeqLen = static_cast<int>(shape0[2]);
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        if (cache->shape != shape0) {
            throw LoadError::malformed(label + "cache shape mismatch at layer " + layer + " (" + platform::ml::describeShape(cache->shape) +
                                       " vs " + platform::ml::describeShape(shape0) + ")");
        }
        if (cache->dtype != "F32") throw LoadError::malformed(label + "layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        // The float count comes from the span's byte count rather than the shape, with up to 3
        // trailing bytes dropped.
        layerCache.cache.resize(static_cast<size_t>(cache->byteCount / 4));
        if (!layerCache.cache.empty()) {
            // `byteOffset` is absolute within the file, because `parseSafetensors` already added
            // the data start.
            std::memcpy(layerCache.cache.data(), bytes.data() + cache->byteOffset, layerCache.cache.size() * 4);
        }
        // Cannot throw, since the offset index set was checked to equal the cache index set.
        const auto* offset = offsets.at(index);
        if (offset->dtype != "I64" || offset->shape != std::vector<int64_t>{1}) {
            throw LoadError::malformed(label + "layer " + layer + " offset shape/dtype unexpected (" + platform::ml::describeShape(offset->shape) +
                                       ", " + offset->dtype + ")");
        }
        // The header's shape says nothing about the span's length.
        if (offset->byteCount < 8) {
            throw LoadError::invalidSize(label + "layer " + layer + " offset holds " + std::to_string(offset->byteCount) +
                                             " bytes, expected 8",
                                         8, offset->byteCount);
        }
        // Only the first 8 bytes are read as the int64 offset, in host byte order; any further
        // bytes are ignored.
        std::memcpy(&layerCache.offset, bytes.data() + offset->byteOffset, 8);
        // Pushed in ascending index order, so `snapshot.layers[k]` holds layer k.
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

}  // namespace

std::map<std::string, PocketTtsConstantsLoader::SafetensorsTensor> PocketTtsConstantsLoader::parseSafetensors(
    std::span<const uint8_t> data, const std::string& fileLabel) {
    const std::string file = fileLabel + ".safetensors";
    SafetensorsFile::Header header;
    try {
        // Each SafetensorsError kind below is mapped to a LoadError, and size-related kinds keep
        // their numbers as expected/actual.
        header = SafetensorsFile::parseHeader(data, file, SafetensorsFile::Rules::lenient);
    } catch (const SafetensorsError& error) {
        using Kind = SafetensorsError::Kind;
        const auto& d = error.details();
        const std::string label = file + ": ";
        switch (error.kind()) {
            // A safetensors file begins with an 8-byte header length, so a shorter file reports 8
            // as the expected size.
            case Kind::truncatedHeader: throw LoadError::invalidSize(label + "too small", 8, d.fileSize);
            case Kind::headerLengthTooLarge:
                throw LoadError::invalidSize(label + "header length " + std::to_string(d.headerLength) + " exceeds Int.max",
                                             std::numeric_limits<int64_t>::max(), d.fileSize);
            case Kind::headerOverflow:
                throw LoadError::invalidSize(label + "header overflow", d.fileSize, static_cast<int64_t>(d.headerLength));
            case Kind::headerNotJson: throw LoadError::malformed(label + "header JSON parse failed: " + d.jsonError);
            case Kind::headerNotObject: throw LoadError::malformed(label + "header is not a JSON object");
            case Kind::malformedEntry: throw LoadError::malformed(label + "malformed entry '" + d.tensor + "'");
            case Kind::badShape: throw LoadError::malformed(label + "bad shape for '" + d.tensor + "'");
            case Kind::badOffsets: throw LoadError::malformed(label + "bad offsets for '" + d.tensor + "'");
            case Kind::negativeSpan:
                throw LoadError::invalidSize(label + "negative span for '" + d.tensor + "'", d.begin, d.end);
            case Kind::overflowsFile:
                throw LoadError::invalidSize(label + "tensor '" + d.tensor + "' overflows file", d.fileSize, d.end);
            // Any kind not listed above becomes malformed with the error's own description.
            default: throw LoadError::malformed(label + error.description());
        }
    }
    std::map<std::string, SafetensorsTensor> tensors;
    for (auto& [name, entry] : header.entries) {
        // Converts the entry's data-relative begin into a file position, e.g. dataStart 136 and
        // begin 0 give byteOffset 136, so callers can index the whole file's bytes directly.
        tensors.emplace(name, SafetensorsTensor{entry.dtype, std::move(entry.shape), header.dataStart + entry.begin, entry.byteCount()});
    }
    return tensors;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageFolder) {
    const fs::path constants = languageFolder / "constants_bin";
    // Exactly 32 floats, so a 128-byte file passes, and so does one with up to 3 extra trailing
    // bytes.
    auto bos = readFloatFile(constants / "bos_emb.bin", "bos_emb", 32, [](int64_t n) { return n == 32; });
    // Any positive multiple of 1024 floats is accepted: 4096 bytes gives 1024 and passes, while an
    // empty file gives 0 and fails.
    auto table = readFloatFile(constants / "text_embed_table.bin", "text_embed_table", 1024,
                               [](int64_t n) { return n >= 1 && n % 1024 == 0; });

    const fs::path tokenizerFile = constants / "tokenizer.model";
    if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const auto tokenizerBytes = readWholeFile(tokenizerFile);
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        // Emplacing into an optional lets construction sit inside the try while the object is used
        // after it; only ParseFailure is turned into tokenizerLoadFailed, and other exceptions
        // pass through.
        tokenizer.emplace(tokenizerBytes);
    } catch (const SentencePieceProto::ParseFailure& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    // Left empty when the file is absent, and the load still succeeds.
    std::optional<std::vector<float>> bosBeforeVoice;
    const fs::path beforeVoice = constants / "bos_before_voice.bin";
    if (!fs::exists(beforeVoice)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until "
                       "the language pack is updated");
    } else {
        // Must hold exactly 1024 floats when present.
        bosBeforeVoice = readFloatFile(beforeVoice, "bos_before_voice", 1024, [](int64_t n) { return n == 1024; });
    }
    logger().info("Loaded PocketTTS constants from " + languageFolder.filename().string());
    // The optional is always engaged here, because a failed emplace has already thrown.
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::string PocketTtsConstantsLoader::cleanVoiceName(const std::string& voice) {
    std::string cleaned;
    // Each unit that TtsText::characters yields is kept or dropped as a whole, judged by its first
    // scalar, e.g. "my-voice_2" becomes "myvoice_2"; "." is dropped too, so no ".." path part
    // survives.
    for (const std::string_view character : TtsText::characters(voice)) {
        const char32_t first = TtsText::firstScalar(character);
        // A letter that joins the character after it (a prepended sign) would carry a "/" into the path.
        if (character.find('/') != std::string_view::npos) continue;
        if (first == U'_' || TtsText::isAlphabetic(first) || TtsText::isNumeric(first)) cleaned += character;
    }
    return cleaned;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& languageFolder) {
    const std::string cleaned = cleanVoiceName(voice);
    // A name that cleans to nothing, such as "../", is rejected before any path is built.
    if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
    const std::string fileName = cleaned + ".safetensors";
    const fs::path file = languageFolder / "constants_bin" / fileName;
    // Checked here so that a missing voice becomes fileNotFound with the file name, not a read
    // error.
    if (!fs::exists(file)) throw LoadError::fileNotFound(fileName);
    auto snapshot = loadVoiceSnapshot(file, cleaned);
    logger().info("Loaded PocketTTS voice '" + cleaned + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    return PocketTtsVoiceData({}, 0, std::move(snapshot));
}

}  // namespace vocalith
