#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

namespace vocalith {

// Cuts a run of Han characters into words with the most probable begin/middle/end/single state path.
struct MandarinJiebaHmm {
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables(std::move(tables)) {}

    // The words, whose concatenation is the text; linear in its length.
    std::vector<std::string> segment(std::string_view text) const;

    MandarinJiebaHmmTables tables;
};

}  // namespace vocalith
