#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform::system {

// The longest name one folder entry may have, in bytes.
inline constexpr std::size_t maxFileNameBytes = NAME_MAX;

// `prefix + stem + suffix`, with `stem` shortened when the whole would pass maxFileNameBytes: what is
// kept of it is cut at a character boundary and followed by "~" and a digest of the whole stem, so that
// two long stems that share their start still give two names, and the same stem always the same one.
// Names made from a legal name plus a temporary's marks then stay legal. When even a stem of nothing
// cannot make the name fit, the name is returned whole (and the system refuses it).
inline std::string fittedFileName(std::string_view prefix, std::string_view stem, std::string_view suffix) {
    if (prefix.size() + stem.size() + suffix.size() <= maxFileNameBytes) {
        return std::string(prefix).append(stem).append(suffix);
    }
    std::uint64_t digest = 14695981039346656037ULL;  // FNV-1a
    for (const char c : stem) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char mark[18];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(digest));
    const std::size_t fixed = prefix.size() + (sizeof mark - 1) + suffix.size();
    if (fixed > maxFileNameBytes) return std::string(prefix).append(stem).append(suffix);
    std::size_t keep = maxFileNameBytes - fixed;
    // Back off continuation bytes so no UTF-8 character is cut in two.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return std::string(prefix).append(stem.substr(0, keep)).append(mark).append(suffix);
}

}  // namespace platform::system
