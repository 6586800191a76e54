/*
 * Produces fixture content for the test hub: model bundle files built through BundleBuilder, a
 * vocabulary JSON, and base64 float tensors wrapped in a parameters JSON. tinyBundleFiles has
 * BundleBuilder write a model to a scratch folder, reads two of its files into memory once and
 * deletes the folder. The JSON helpers only build strings, and pldaParametersJson takes its
 * payload from floatsBase64.
 */
#include "Support/Hub/TinyBundle.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"

namespace quillet::test {

namespace fs = std::filesystem;

void writePassThroughModel(const fs::path& folder, const std::string& output) {
    platform::ml::ModelDescription description;
    description.inputs = {{"x", platform::ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{output, platform::ml::DataType::float32, {1}, {}, {}}};
    // The output name is put between the script's double quotes unescaped, so it has to be a name
    // that needs no escaping.
    platform::ml::BundleBuilder::write(folder, "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                                               "    return {\"" + output + "\": inputs[\"x\"]}\n",
                                       description);
}

const std::map<std::string, std::string>& tinyBundleFiles() {
    // The lambda runs on the first call only; if it throws, the static stays uninitialised and the
    // next call tries again.
    static const std::map<std::string, std::string> files = [] {
        std::string pattern = (fs::temp_directory_path() / "tiny-bundle-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // buffer of its own.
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
        // Only these two files are captured and served.
        for (const char* name : {"model.json", "model.pt"}) {
            std::ifstream in(scratch / "M.mlmodelc" / name, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            contents[name] = bytes.str();
        }
        // Removal errors go to an error_code, so a leftover scratch folder cannot throw after the
        // contents were read.
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        return contents;
    }();
    return files;
}

std::string parakeetVocabularyJson(const std::map<std::int64_t, std::string>& pieces, std::int64_t blankId) {
    nlohmann::json vocabulary = nlohmann::json::object();
    // Ids run from 0 to blankId - 1, so entries of `pieces` outside that range are dropped and
    // blankId <= 0 gives {}. For example, blankId 3 with pieces {1: "a"} gives keys "0", "1" and
    // "2", with "a" only at "1".
    for (std::int64_t id = 0; id < blankId; ++id) {
        const auto given = pieces.find(id);
        vocabulary[std::to_string(id)] =
            given != pieces.end() ? given->second : "\u2581t" + std::to_string(id);
    }
    return vocabulary.dump();
}

std::string floatsBase64(const std::vector<float>& values, const std::string& extra, std::size_t lineBreakEvery) {
    std::string bytes(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    bytes += extra;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t written = 0;
    // With r bytes left, characters 0..r are real and the rest are '='. So r = 1 gives two
    // characters and "==", and r = 2 gives three and "=". Four floats (16 bytes) end at i = 15
    // with r = 1, for 24 characters in all.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t block = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) block |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) block |= static_cast<std::uint8_t>(bytes[i + 2]);
        for (std::size_t k = 0; k < 4; ++k) {
            text += k <= bytes.size() - i ? alphabet[(block >> (18 - 6 * k)) & 63] : '=';
            // Padding counts toward the line length, and a break also follows the final character
            // when the total is a multiple.
            if (lineBreakEvery > 0 && ++written % lineBreakEvery == 0) text += "\\n";
        }
    }
    return text;
}

std::string pldaParametersJson(const std::vector<float>& psi) {
    return R"({"tensors": {"psi": {"data_base64": ")" + floatsBase64(psi) + R"(", "shape": [)" +
           std::to_string(psi.size()) + R"(]}}, "meta": 1})";
}

}  // namespace quillet::test
