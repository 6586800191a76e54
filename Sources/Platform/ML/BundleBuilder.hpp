#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace platform::ml {

// Writes model bundles from TorchScript source, so tests build their models without Python or weights.
// The source defines the module's methods, e.g.
//
//   def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
//       return {"y": inputs["x"] * self.scale}
//
// where `scale` is one of `buffers`, stored in the module under its name.
class BundleBuilder {
public:
    // Writes `<folder>/model.pt` and `<folder>/model.json`, replacing the folder once both are complete.
    // Throws ModelError (invalidBundle for bad source or description, backendUnavailable, io).
    static void write(const std::filesystem::path& folder, const std::string& torchScriptSource,
                      const ModelDescription& description, const std::map<std::string, MultiArray>& buffers = {});
};

}  // namespace platform::ml
