#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith::kokoroanetest {

// Every printable ASCII character, Latin letters with marks, IPA and bopomofo, with ids below the v3 bound.
inline std::string broadVocabulary() {
    nlohmann::json vocab = nlohmann::json::object();
    int id = 1;
    const auto add = [&](char32_t first, char32_t last) {
        for (char32_t c = first; c <= last; ++c) vocab[TtsText::utf8(c)] = 1 + (id++ % 170);
    };
    add(0x20, 0x7E);
    add(0xC0, 0x2FF);
    add(0x300, 0x36F);
    add(0x3100, 0x312F);
    add(0x2014, 0x2026);
    return vocab.dump();
}

}  // namespace vocalith::kokoroanetest
