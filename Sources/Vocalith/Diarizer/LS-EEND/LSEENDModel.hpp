#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// One loaded LS-EEND build with the settings from its own metadata. Shared by reference: several
// providers and diarizers may use one model at once, since each input owns its arrays and the platform
// model runs concurrent predictions, so no lock is held across a prediction.
class LSEENDModel {
public:
    // Loads the compiled model folder and decodes its metadata; throws LSEENDError (initializationFailed)
    // when the metadata has no usable "config", and the platform's errors unchanged.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);
    // Over a model already loaded (or built in memory); the metadata comes from its description.
    explicit LSEENDModel(std::shared_ptr<platform::ml::Model> model);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<platform::ml::Model>& model() const { return model_; }

    // Runs one chunk: the new state lands in the input's state arrays, and the result holds the rows of
    // "probs" after the input's warm-up rows, maxSpeakers values each, frame-major. Platform errors
    // propagate; an output missing or of the wrong shape is LSEENDError (inferenceFailed).
    std::vector<float> predict(LSEENDInput& input) const;

    // Finds the build in <cacheDirectory or the library's models folder>/<variant folder>, fetching it
    // from the hub unless its compiled model is complete there, and loads it. The progress function is
    // not called.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {});

private:
    std::shared_ptr<platform::ml::Model> model_;
    LSEENDMetadata metadata_;
};

}  // namespace vocalith
