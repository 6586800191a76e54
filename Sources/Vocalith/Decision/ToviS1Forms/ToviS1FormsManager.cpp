/*
 * Loads the ToviS1Forms scorer model and uses it to choose among 2 to 32 options for a context.
 * Every way of building one ends in the constructor, which checks the model's input and output
 * names, types and shapes. That covers a download through the model hub, a local package compiled
 * to a temporary folder, and a compiled model. score encodes the texts with ToviS1FormsInput and
 * runs one prediction. It then reads both outputs back and lets ToviS1FormsOutput pick the option.
 */
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsManager.hpp"

#include <array>
#include <random>
#include <set>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsInput.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsOutput.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsPackage.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// These shapes serve both to validate the model and to build its inputs, so the two agree.
const ml::Shape contextShape{1, ToviS1FormsManager::contextByteLimit};
const ml::Shape optionShape{1, ToviS1FormsManager::maximumOptions, ToviS1FormsManager::optionByteLimit};
const ml::Shape rowShape{1, ToviS1FormsManager::maximumOptions};

ml::MultiArray makeArray(const std::vector<int32_t>& values, const ml::Shape& shape) {
    ml::MultiArray array(shape, ml::DataType::int32);
    // Copies the values in order; each vector comes from ToviS1FormsInput, sized from the same
    // limits as these shapes.
    std::copy(values.begin(), values.end(), array.data<int32_t>());
    return array;
}

}  // namespace

ToviS1FormsManager::ToviS1FormsManager(std::shared_ptr<ml::Model> model) : model_(std::move(model)) {
    // A missing model is rejected with the same error as a model whose inputs do not match.
    if (!model_) throw ToviS1FormsError::invalidModel("Unexpected input names");
    validateModel(model_->description());
}

void ToviS1FormsManager::validateModel(const ml::ModelDescription& description) {
    const std::array<std::pair<std::string, ml::Shape>, 3> inputs{
        {{"context_ids", contextShape}, {"option_ids", optionShape}, {"option_mask", rowShape}}};
    std::set<std::string> names;
    for (const auto& input : description.inputs) names.insert(input.name);
    // The size check catches a repeated input name, which the set would collapse.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"} ||
        description.inputs.size() != inputs.size()) {
        throw ToviS1FormsError::invalidModel("Unexpected input names");
    }
    for (const auto& [name, shape] : inputs) {
        const ml::FeatureDescription* input = description.input(name);
        if (!input || input->dataType != ml::DataType::int32 || input->shape != shape) {
            throw ToviS1FormsError::invalidModel("Unexpected shape or type for " + name);
        }
    }
    // Only these two outputs are required; any further outputs are ignored.
    for (const std::string name : {"logits", "probabilities"}) {
        const ml::FeatureDescription* output = description.output(name);
        if (!output || output->dataType != ml::DataType::float32 || output->shape != rowShape) {
            throw ToviS1FormsError::invalidModel("Unexpected shape or type for " + name);
        }
    }
}

fs::path ToviS1FormsManager::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

ToviS1FormsManager ToviS1FormsManager::load(const std::optional<fs::path>& cacheDirectory, ml::ComputeUnits computeUnits,
                                            const DownloadProgressHandler& progressHandler) {
    const fs::path directory = cacheDirectory.value_or(defaultCacheDirectory());
    const std::string name(ModelNames::ToviS1Forms::modelFile);
    const auto models = ModelHub::loadModels(Repo::toviS1Forms, {name}, directory, computeUnits, std::nullopt,
                                             DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(name);
    // A hub result without this entry, or with an empty model for it, becomes invalidModel.
    if (found == models.end() || !found->second) throw ToviS1FormsError::invalidModel("Downloaded model is missing " + name);
    return ToviS1FormsManager(found->second);
}

ToviS1FormsManager ToviS1FormsManager::loadFrom(const std::string& location, ml::ComputeUnits computeUnits) {
    std::string path = location;
    if (path.starts_with("file://")) {
        path.erase(0, 7);
    } else if (const auto scheme = path.find("://"); scheme != std::string::npos && path.find('/') > scheme) {
        throw ToviS1FormsError::invalidModel("A local file URL is required");
    }
    if (path.empty()) throw ToviS1FormsError::invalidModel("A local file URL is required");
    fs::path url(path);
    // A trailing separator names the folder itself.
    if (!url.has_filename()) url = url.parent_path();
    fs::path compiled;
    if (url.extension() == ".mlpackage") {
        const ToviS1FormsPackage package = ToviS1FormsPackage::prepare(url);
        // Each load compiles to a place of its own, so loads running at once never share one.
        std::random_device random;
        // Two random numbers and the model's file name make the folder name: "12" and "34" with
        // forms.mlpackage give "1234-forms.mlmodelc".
        const fs::path destination = fs::temp_directory_path() / (std::to_string(random()) + std::to_string(random()) + "-" +
                                                                  url.filename().replace_extension(".mlmodelc").string());
        try {
            compiled = ml::Model::compileModel(package.url, destination);
        } catch (...) {
            package.cleanup();
            throw;
        }
        package.cleanup();
    } else if (url.extension() == ".mlmodelc") {
        compiled = url;
    } else {
        throw ToviS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    return ToviS1FormsManager(ml::Model::load(compiled, MLModelConfigurationUtils::defaultConfiguration(computeUnits)));
}

std::vector<float> ToviS1FormsManager::readOutput(const std::string& name, const ml::FeatureProvider& outputs) {
    const ml::MultiArray array = outputs.multiArray(name);
    if (!array || array.shape() != rowShape || array.dataType() != ml::DataType::float32) {
        throw ToviS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    }
    std::vector<float> values(static_cast<std::size_t>(maximumOptions));
    // Values are read by flat index through value and converted to float, whatever the array's
    // strides.
    for (int64_t i = 0; i < maximumOptions; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

ToviS1FormsResult ToviS1FormsManager::score(const std::string& context, const std::vector<std::string>& options,
                                            std::stop_token stop) const {
    // Cancellation is checked once, before any work; stop is not consulted again after this.
    checkCancellation(stop);
    // Input checks happen here, so a bad context or option count throws before the model runs.
    const ToviS1FormsInput input(context, options);
    const ml::FeatureProvider outputs = model_->prediction(ml::FeatureProvider{
        {"context_ids", makeArray(input.contextIds, contextShape)},
        {"option_ids", makeArray(input.optionIds, optionShape)},
        {"option_mask", makeArray(input.optionMask, rowShape)}});
    const std::vector<float> logits = readOutput("logits", outputs);
    const std::vector<float> probabilities = readOutput("probabilities", outputs);
    // ToviS1FormsOutput receives the real option count alongside the 32 padded values of each
    // output.
    const ToviS1FormsOutput output(logits, probabilities, static_cast<int64_t>(options.size()));
    return {output.selectedIndex,
            options[static_cast<std::size_t>(output.selectedIndex)],
            output.probabilities,
            output.rawProbabilities,
            output.logits,
            input.contextWasTruncated,
            input.truncatedOptionIndices};
}

}  // namespace vocalith
