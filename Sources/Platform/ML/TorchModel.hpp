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
    ~TorchModel() override;
    // One: on the CPU a stacked call costs no less per entry than separate calls, yet holds every entry's
    // intermediate tensors at once (most of a gigabyte for 32 audio windows through a convolutional front
    // end), and each of them is faulted in afresh.
    std::optional<int64_t> preferredBatchLimit() const override { return 1; }

protected:
    FeatureProvider run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const override;

private:
    TorchModel(ModelDescription description, ModelConfiguration configuration, const QuilletMlTorchApi* api,
               void* handle, std::string name);

    const QuilletMlTorchApi* api_;
    void* handle_;
    std::string name_;
};

}  // namespace platform::ml::detail
