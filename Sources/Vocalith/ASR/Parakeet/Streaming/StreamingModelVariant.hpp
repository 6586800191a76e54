/*
 * Declares the closed set of streaming variants and their engine families as value types over an
 * enumeration, each constant built from its Kind through the inherited constructor. The lookups
 * declared here all read one table defined beside them, and allCases lists every variant in
 * enumeration order so callers can iterate over them.
 */
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Every streaming recogniser configuration the library offers, each able to build its recogniser behind
// the common streaming contract.
class StreamingModelVariant : public RawValueEnumeration<StreamingModelVariant> {
  public:
    // This order is the index into the row table and the order of allCases, so adding or moving an
    // enumerator means moving the row and the allCases entry the same way.
    enum class Kind {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };

    // Groups the variants by the recogniser class they build; the offline row belongs to the
    // unified family.
    class EngineFamily : public RawValueEnumeration<EngineFamily> {
      public:
        enum class Kind { parakeetEou, nemotron, parakeetUnified };

        using RawValueEnumeration::RawValueEnumeration;

        // Declared const here and defined inline constexpr after the class, because a constexpr
        // member of the class's own type needs the type to be complete.
        static const EngineFamily parakeetEou, nemotron, parakeetUnified;

        // A function-local constexpr array, so the three families exist at compile time and the
        // returned reference stays valid for the whole program.
        static const std::array<EngineFamily, 3>& allCases() {
            static constexpr std::array<EngineFamily, 3> cases{Kind::parakeetEou, Kind::nemotron,
                                                               Kind::parakeetUnified};
            return cases;
        }

        std::string rawValue() const;
    };

    using RawValueEnumeration::RawValueEnumeration;

    // Eleven constants, one per Kind, each equal to the variant built from that enumerator.
    static const StreamingModelVariant parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron2240ms,
        nemotron1120ms, nemotron560ms, parakeetUnified2080ms, parakeetUnified1120ms, parakeetUnified320ms,
        parakeetUnified640ms, parakeetUnifiedOffline15s;

    // Returns the eleven variants in Kind order; the array is built once and outlives every
    // caller.
    static const std::array<StreamingModelVariant, 11>& allCases();

    std::string rawValue() const;
    std::string displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    // The streaming geometry of the unified rows; none for the offline row, which has no fixed latency.
    std::optional<UnifiedConfig> unifiedConfig() const;

    // A new recogniser with nothing loaded. No configuration means a default one, so that every recogniser
    // is handed one.
    std::unique_ptr<StreamingAsrManager> createManager(
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt) const;
};

// Inline, so every translation unit that includes this header shares one definition of each
// constant.
inline constexpr StreamingModelVariant::EngineFamily StreamingModelVariant::EngineFamily::parakeetEou{
    Kind::parakeetEou};
inline constexpr StreamingModelVariant::EngineFamily StreamingModelVariant::EngineFamily::nemotron{Kind::nemotron};
inline constexpr StreamingModelVariant::EngineFamily StreamingModelVariant::EngineFamily::parakeetUnified{
    Kind::parakeetUnified};

inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou160ms{Kind::parakeetEou160ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou320ms{Kind::parakeetEou320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou1280ms{Kind::parakeetEou1280ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron2240ms{Kind::nemotron2240ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron1120ms{Kind::nemotron1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron560ms{Kind::nemotron560ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified2080ms{Kind::parakeetUnified2080ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified1120ms{Kind::parakeetUnified1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified320ms{Kind::parakeetUnified320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified640ms{Kind::parakeetUnified640ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnifiedOffline15s{
    Kind::parakeetUnifiedOffline15s};

}  // namespace vocalith
