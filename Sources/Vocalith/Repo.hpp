/*
 * Declares the catalogue of model repositories as a closed set of named constants, one per Kind.
 * Each constant answers where its files live on the hub and where they go locally. The Kind order,
 * caseCount and the implementation table must agree, because the table is indexed by enumerator
 * value and checked at compile time. The constants are constexpr and built from a Kind alone, and
 * the inherited constructor lets a bare Kind convert to a Repo.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// One model repository of the hub (or one sub-folder of a hub repository that holds several builds),
// and where its files live locally.
class Repo : public RawValueEnumeration<Repo> {
public:
    // Position matters: enumerator value n reads row n of the table, so moving a name here without
    // moving its row breaks the build.
    enum class Kind {
        toviS1Forms,
        vad,
        serenvo,
        parakeetV3,
        parakeetRedux,
        parakeetUltra,
        corvane2,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        nemotron3Diarization,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        luxtts,
        mirovaMicro,
        mirovaNano,
        tamselInt8,
        tamselFp32,
        chatterbox,
        chatterboxNano,
    };
    // Sizes the table and must equal the enumerator count: toviS1Forms is 0 and chatterboxNano is
    // 48. Raising it without adding a row fails the order check, and too many rows fail to
    // compile.
    static constexpr std::size_t caseCount = 49;

    // The hub organisation that owns every repository of the catalogue.
    static constexpr std::string_view organisation = "vocalith";

    using RawValueEnumeration::RawValueEnumeration;  // implicit on purpose: `Repo r = Repo::Kind::vad`

    // Declared const inside the class and defined constexpr after it, because a class cannot hold
    // constexpr members of its own type while it is still incomplete.
    static const Repo toviS1Forms, vad, serenvo, parakeetV3, parakeetRedux, parakeetUltra, corvane2, parakeetV2,
        parakeetCtc110m, parakeetCtc06b, senseVoiceSmall, campPlus, fsmnVad, paraformerLargeZh, parakeetJa,
        parakeetEou160, parakeetEou320, parakeetEou1280, nemotronStreaming2240, nemotronStreaming1120,
        nemotronStreaming560, parakeetUnified, nemotronMultilingual, diarizer, kokoro, kokoroAne, kokoroAneZh,
        kokoroAneJa, sortformer, nemotron3Diarization, lseendAmi, lseendCallHome, lseendDihard2, lseendDihard3,
        pocketTts, multilingualG2p, parakeetTdtCtc110m, cohereTranscribeCoreml, canary1bV2, styletts2, supertonic3,
        neuTts, luxtts, mirovaMicro, mirovaNano, tamselInt8, tamselFp32, chatterbox, chatterboxNano;

    // Every case in declaration order.
    static const std::vector<Repo>& allCases();

    // organisation/name[/suffix]
    std::string rawValue() const;
    // The raw value without the organisation and its "/".
    std::string name() const;
    // organisation/name of the hub repository.
    std::string remotePath() const;
    // Folder inside the hub repository that holds this case's files.
    std::optional<std::string> subPath() const;
    // Revision to fetch: "main", or a pinned commit.
    std::string revision() const;
    // Folder below the models directory; may be two levels deep.
    std::string folderName() const;
};

// Each definition wraps the Kind of the same name; the table, not these constants, holds the names
// and paths.
inline constexpr Repo Repo::toviS1Forms{Kind::toviS1Forms};
inline constexpr Repo Repo::vad{Kind::vad};
inline constexpr Repo Repo::serenvo{Kind::serenvo};
inline constexpr Repo Repo::parakeetV3{Kind::parakeetV3};
inline constexpr Repo Repo::parakeetRedux{Kind::parakeetRedux};
inline constexpr Repo Repo::parakeetUltra{Kind::parakeetUltra};
inline constexpr Repo Repo::corvane2{Kind::corvane2};
inline constexpr Repo Repo::parakeetV2{Kind::parakeetV2};
inline constexpr Repo Repo::parakeetCtc110m{Kind::parakeetCtc110m};
inline constexpr Repo Repo::parakeetCtc06b{Kind::parakeetCtc06b};
inline constexpr Repo Repo::senseVoiceSmall{Kind::senseVoiceSmall};
inline constexpr Repo Repo::campPlus{Kind::campPlus};
inline constexpr Repo Repo::fsmnVad{Kind::fsmnVad};
inline constexpr Repo Repo::paraformerLargeZh{Kind::paraformerLargeZh};
inline constexpr Repo Repo::parakeetJa{Kind::parakeetJa};
// These three share one hub repository and differ only in raw suffix, sub-path and folder;
// parakeetEou320, for instance, keeps its files in "parakeet-eou-streaming/320ms".
inline constexpr Repo Repo::parakeetEou160{Kind::parakeetEou160};
inline constexpr Repo Repo::parakeetEou320{Kind::parakeetEou320};
inline constexpr Repo Repo::parakeetEou1280{Kind::parakeetEou1280};
inline constexpr Repo Repo::nemotronStreaming2240{Kind::nemotronStreaming2240};
inline constexpr Repo Repo::nemotronStreaming1120{Kind::nemotronStreaming1120};
inline constexpr Repo Repo::nemotronStreaming560{Kind::nemotronStreaming560};
inline constexpr Repo Repo::parakeetUnified{Kind::parakeetUnified};
inline constexpr Repo Repo::nemotronMultilingual{Kind::nemotronMultilingual};
// The only case whose revision() is a fixed commit rather than "main".
inline constexpr Repo Repo::diarizer{Kind::diarizer};
inline constexpr Repo Repo::kokoro{Kind::kokoro};
// Unlike kokoro, whose hub repository is "kokoro-82m", the three ANE cases share
// "kokoro-82m-coreml", and each uses its own sub-folder.
inline constexpr Repo Repo::kokoroAne{Kind::kokoroAne};
inline constexpr Repo Repo::kokoroAneZh{Kind::kokoroAneZh};
inline constexpr Repo Repo::kokoroAneJa{Kind::kokoroAneJa};
inline constexpr Repo Repo::sortformer{Kind::sortformer};
inline constexpr Repo Repo::nemotron3Diarization{Kind::nemotron3Diarization};
// The four ls-eend cases read two-level sub-paths such as "optimized/ami" on the hub, but store
// their files in folders such as "ls-eend/ami".
inline constexpr Repo Repo::lseendAmi{Kind::lseendAmi};
inline constexpr Repo Repo::lseendCallHome{Kind::lseendCallHome};
inline constexpr Repo Repo::lseendDihard2{Kind::lseendDihard2};
inline constexpr Repo Repo::lseendDihard3{Kind::lseendDihard3};
inline constexpr Repo Repo::pocketTts{Kind::pocketTts};
inline constexpr Repo Repo::multilingualG2p{Kind::multilingualG2p};
inline constexpr Repo Repo::parakeetTdtCtc110m{Kind::parakeetTdtCtc110m};
inline constexpr Repo Repo::cohereTranscribeCoreml{Kind::cohereTranscribeCoreml};
inline constexpr Repo Repo::canary1bV2{Kind::canary1bV2};
// Reads its files from "iteration_3/compiled" on the hub, yet stores them in the single-level
// folder "styletts2".
inline constexpr Repo Repo::styletts2{Kind::styletts2};
inline constexpr Repo Repo::supertonic3{Kind::supertonic3};
inline constexpr Repo Repo::neuTts{Kind::neuTts};
inline constexpr Repo Repo::luxtts{Kind::luxtts};
inline constexpr Repo Repo::mirovaMicro{Kind::mirovaMicro};
inline constexpr Repo Repo::mirovaNano{Kind::mirovaNano};
// tamselInt8 and tamselFp32 differ only in the precision folder, "int8" or "fp32", inside one hub
// repository.
inline constexpr Repo Repo::tamselInt8{Kind::tamselInt8};
inline constexpr Repo Repo::tamselFp32{Kind::tamselFp32};
inline constexpr Repo Repo::chatterbox{Kind::chatterbox};
// The last enumerator, so its row is the last in the table and its value is caseCount - 1.
inline constexpr Repo Repo::chatterboxNano{Kind::chatterboxNano};

}  // namespace vocalith
