#pragma once

// A language pack's "constants_bin" folder written for tests: constants, a tokenizer and voice files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/SafetensorsWriter.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/PocketTTS/SentencePieceModelFile.hpp"

namespace quillet::test {

struct PocketTtsPackFixture {
    TempDir root{"pockettts-pack"};
    std::filesystem::path language = root / "english";
    std::filesystem::path constants = language / "constants_bin";

    PocketTtsPackFixture() { std::filesystem::create_directories(constants); }

    // A tokenizer of single letters and a word piece, enough to count tokens.
    static std::vector<uint8_t> tokenizerModel() {
        using P = SentencePieceModelFile::Piece;
        std::vector<P> pieces{{"<unk>", 0.0f, 2}, {"\xE2\x96\x81", -1.0f, 1}};
        for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -2.0f, 1});
        for (char c = 'A'; c <= 'Z'; ++c) pieces.push_back({std::string(1, c), -2.0f, 1});
        for (const char* other : {".", ",", "!", "?", ";", ":", "'", "0", "1", "2", "3", "4", "5"}) pieces.push_back({other, -2.0f, 1});
        return SentencePieceModelFile::model(pieces);
    }

    static std::vector<uint8_t> floats(size_t count, float start = 0) {
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
        return SafetensorsWriter::bytesOf(values);
    }

    void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
        SafetensorsWriter::write(constants / name, bytes);
    }

    // Every required file, `rows` embedding rows, and optionally the row placed before a cloned voice.
    void writeConstants(int rows = 2, bool bosBeforeVoice = true) const {
        writeBytes("bos_emb.bin", floats(32));
        writeBytes("text_embed_table.bin", floats(static_cast<size_t>(rows) * 1024));
        writeBytes("tokenizer.model", tokenizerModel());
        if (bosBeforeVoice) writeBytes("bos_before_voice.bin", floats(1024, 0.5f));
    }

    // A voice file with caches of S positions for each layer index and offsets for the given ones.
    static SafetensorsWriter voice(const std::vector<int>& cacheLayers, const std::vector<int>& offsetLayers, int seqLen,
                                   int64_t offset) {
        SafetensorsWriter writer;
        for (const int layer : cacheLayers) {
            std::vector<float> cache(static_cast<size_t>(seqLen) * 2048);
            for (size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(layer * 1000 + static_cast<int>(i % 1000));
            writer.addF32("transformer.layers." + std::to_string(layer) + ".self_attn/cache", {2, 1, seqLen, 16, 64}, cache);
        }
        for (const int layer : offsetLayers) {
            writer.addI64("transformer.layers." + std::to_string(layer) + ".self_attn/offset", {1}, {offset + layer});
        }
        return writer;
    }
};

}  // namespace quillet::test
