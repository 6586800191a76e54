#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/TorchBackendApi.hpp"

namespace platform::ml::detail {

// A bundle's TorchScript program run through the dlopen'd backend.
class TorchModel final : public Model {
  public:
    static std::shared_ptr<TorchModel> load(const std::filesystem::path& bundleFolder,
                                            const ModelConfiguration& configuration);
    // The bundle's description, read once its program's archive has passed every check made before
    // LibTorch reads it; throws ModelError (invalidBundle, io) as load does.
    static ModelDescription checkedDescription(const std::filesystem::path& bundleFolder);
    ~TorchModel() override;
    // Four: on the CPU a few stacked entries cost less each than single calls, but a stack holds every
    // entry's intermediate tensors at once, and 32 ten-second audio windows took the diarizer to a gigabyte
    // faulted in page by page. Four ran the diarizer fastest of 1, 2, 4, 8 and 32 at under 400 MB.
    std::optional<int64_t> preferredBatchLimit() const override { return 4; }

  protected:
    FeatureProvider run(const FeatureProvider& inputs, ModelState* state,
                        const PredictionOptions& options) const override;

  private:
    TorchModel(ModelDescription description, ModelConfiguration configuration, const QuilletMlTorchApi* api,
               void* handle, std::string name);

    const QuilletMlTorchApi* api_;
    void* handle_;
    std::string name_;
};

}  // namespace platform::ml::detail
