#include "Support/Hub/TinyBundle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"

namespace quillet::test {

namespace fs = std::filesystem;

const std::map<std::string, std::string>& tinyBundleFiles() {
    static const std::map<std::string, std::string> files = [] {
        std::string pattern = (fs::temp_directory_path() / "tiny-bundle-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        const fs::path scratch = buffer.data();

        platform::ml::ModelDescription description;
        description.inputs = {{"x", platform::ml::DataType::float32, {1}, {}, {}}};
        description.outputs = {{"y", platform::ml::DataType::float32, {1}, {}, {}}};
        platform::ml::BundleBuilder::write(
            scratch / "M.mlmodelc",
            "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    return {\"y\": inputs[\"x\"] * 2.0}\n",
            description);
        std::map<std::string, std::string> contents;
        for (const char* name : {"model.json", "model.pt"}) {
            std::ifstream in(scratch / "M.mlmodelc" / name, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            contents[name] = bytes.str();
        }
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        return contents;
    }();
    return files;
}

}  // namespace quillet::test
