/*
 * Builds a model bundle in a hidden staging folder beside the destination and moves it into place
 * only once it is complete. First the description is validated, and the buffers and attributes are
 * turned into C arrays for the backend. Then model.json is written, and the backend compiles the
 * TorchScript source into model.pt on the large compiler stack. Any failure while the staging
 * folder is being filled deletes that folder and rethrows, so a failed write leaves the
 * destination as it was.
 */
#include "Platform/ML/BundleBuilder.hpp"

#include <vector>

#include "Platform/ML/ArrayCopy.hpp"
#include "Platform/ML/BundleFiles.hpp"
#include "Platform/ML/CompilerStack.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/TorchBackend.hpp"

namespace platform::ml {

namespace fs = std::filesystem;

void BundleBuilder::write(const fs::path& folder, const std::string& torchScriptSource,
                          const ModelDescription& description,
                          const std::map<std::string, MultiArray>& buffers,
                          const std::map<std::string, std::string>& attributes) {
    // Validated before anything touches the disk, so a bad description creates no staging folder.
    description.validate();
    const QuilletMlTorchApi& api = detail::torchBackend();
    std::vector<QuilletMlTensor> tensors;
    for (const auto& [name, array] : buffers) {
        if (!array) throw ModelError(ModelError::Kind::invalidBundle, "buffer '" + name + "' is empty");
        // Each entry points into `buffers` (name, shape, strides, data), which the caller keeps
        // alive until the backend call returns.
        tensors.push_back(QuilletMlTensor{name.c_str(),
                                          static_cast<int32_t>(detail::elementCode(array.dataType())),
                                          static_cast<int32_t>(array.shape().size()), array.shape().data(),
                                          array.strides().data(), array.dataPointer()});
    }
    std::vector<const char*> attributeNames;
    std::vector<const char*> attributeValues;
    for (const auto& [name, value] : attributes) {
        attributeNames.push_back(name.c_str());
        attributeValues.push_back(value.c_str());
    }
    std::error_code error;
    // Errors are ignored here; an unusable parent makes makeStagingFolder fail with an io error.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    const fs::path staging = detail::makeStagingFolder(folder);
    try {
        detail::writeFileAtomically(staging / detail::kDescriptionFile, description.toJson());
        detail::BackendError failure;
        const fs::path program = staging / detail::kProgramFile;
        int status = 0;
        detail::onCompilerStack([&] {
            status = api.writeModule(program.c_str(), torchScriptSource.c_str(), tensors.data(),
                                     tensors.size(), attributeNames.data(), attributeValues.data(),
                                     attributeNames.size(), &detail::BackendError::sink, &failure);
        });
        if (status != 0) {
            throw ModelError(ModelError::Kind::invalidBundle,
                             "TorchScript source does not compile: " + failure.message);
        }
    } catch (...) {
        fs::remove_all(staging, error);
        throw;
    }
    detail::installFolder(staging, folder);
}

}  // namespace platform::ml
