/*
 * Small numeric helpers for speaker ids and embeddings: reading an id's number, stepping a number
 * without overflow, an embedding's energy and the voice test built on it, and the blend that pulls
 * a stored embedding toward a new one.
 */
#include "Vocalith/Speaker/SpeakerMath.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace vocalith {

std::optional<int64_t> speakerIdNumber(std::string_view id) {
    // from_chars takes a minus sign but not a plus sign, and nothing but digits may follow the sign.
    std::string_view digits = id;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // A leading plus is dropped because from_chars refuses it, while a minus stays, so "-7" parses
    // as -7; a value beyond 64 signed bits makes from_chars fail and gives none.
    std::string_view parsed = id.front() == '+' ? digits : id;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

int64_t numberAfter(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

float embeddingEnergy(const std::vector<float>& embedding) {
    float sum = 0;
    for (float value : embedding) sum += value * value;
    return sum;
}

bool hasVoiceEnergy(const std::vector<float>& embedding) {
    const float energy = embeddingEnergy(embedding);
    return energy > 0.01f && std::isfinite(energy);
}

std::vector<float> normalizedBlend(const std::vector<float>& old, const std::vector<float>& fresh, float alpha) {
    std::vector<float> blended(old.size());
    // The result has old's length, and elements past the end of fresh stay zero. With alpha 0.9,
    // old [1, 0] and fresh [0, 1] blend to [0.9, 0.1] before normalising.
    for (size_t i = 0; i < blended.size() && i < fresh.size(); ++i) blended[i] = alpha * old[i] + (1 - alpha) * fresh[i];
    return VDSPOperations::l2Normalize(blended);
}

}  // namespace vocalith
