#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The latencies of the English Nemotron streaming models. Each is a complete model set of its own,
// exported for one chunk length, in its own hub repository.
class NemotronChunkSize : public RawValueEnumeration<NemotronChunkSize> {
  public:
    enum class Kind { ms2240, ms1120, ms560 };

    using RawValueEnumeration::RawValueEnumeration;

    static const NemotronChunkSize ms2240, ms1120, ms560;

    static const std::array<NemotronChunkSize, 3>& allCases() {
        static constexpr std::array<NemotronChunkSize, 3> cases{Kind::ms2240, Kind::ms1120, Kind::ms560};
        return cases;
    }

    // Exactly 2240, 1120 or 560.
    static std::optional<NemotronChunkSize> fromRawValue(int64_t milliseconds) {
        for (const NemotronChunkSize size : allCases()) {
            if (size.rawValue() == milliseconds) return size;
        }
        return std::nullopt;
    }

    // The chunk length in milliseconds.
    int64_t rawValue() const {
        switch (kind()) {
            case Kind::ms2240:
                return 2240;
            case Kind::ms1120:
                return 1120;
            case Kind::ms560:
                break;
        }
        return 560;
    }

    Repo repo() const {
        switch (kind()) {
            case Kind::ms2240:
                return Repo::nemotronStreaming2240;
            case Kind::ms1120:
                return Repo::nemotronStreaming1120;
            case Kind::ms560:
                break;
        }
        return Repo::nemotronStreaming560;
    }

    // The hub sub-folder that holds this model set.
    std::string subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }
};

inline constexpr NemotronChunkSize NemotronChunkSize::ms2240{Kind::ms2240};
inline constexpr NemotronChunkSize NemotronChunkSize::ms1120{Kind::ms1120};
inline constexpr NemotronChunkSize NemotronChunkSize::ms560{Kind::ms560};

}  // namespace vocalith
