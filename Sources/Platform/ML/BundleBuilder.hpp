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
// where `scale` is one of `buffers`, stored in the module under its name. `attributes` are plain attributes
// (neither parameters nor buffers), each the value of a TorchScript expression such as
// "[torch.ones(2), torch.zeros(3)]" or "{'a': 1.5}"; a dotted name ("inner.scale") puts one in a submodule.
class BundleBuilder {
  public:
    // Writes `<folder>/model.pt` and `<folder>/model.json`, replacing the folder once both are complete.
    // Throws ModelError (invalidBundle for bad source or description, backendUnavailable, io).
    static void write(const std::filesystem::path& folder, const std::string& torchScriptSource,
                      const ModelDescription& description,
                      const std::map<std::string, MultiArray>& buffers = {},
                      const std::map<std::string, std::string>& attributes = {});
};

}  // namespace platform::ml
