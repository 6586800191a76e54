/*
 * Locates, downloads when needed and loads the offline diarizer's four models and its PLDA psi
 * vector, and reports whether a folder already holds a loadable set. load first asks the model hub
 * for the segmentation, embedding and PLDA-rho models on the requested compute units. It then asks
 * for the filter-bank model separately on the CPU only. Finally it reads psi from a JSON
 * parameters file, asking the hub to repair the repository copy once if it fails to decode. load
 * and modelsUsable both go through loadPLDAPsi, so the parameters file meets the same checks in
 * each.
 */
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

using platform::ml::ComputeUnits;

// The function-local static builds the logger on first use, once per process.
const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// The hub's logger, which carries the once-per-process host line.
const AppLogger& hubLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Prefixed with a dot so that the summary line reads like the fixed ".cpuOnly" shown for the fbank
// model.
std::string unitsName(ComputeUnits units) {
    return "." + std::string(platform::ml::computeUnitsName(units));
}

// Standard base64; characters outside the alphabet (line breaks and the like) are skipped.
std::optional<std::string> decodeBase64(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            // Padding only sets a flag. Any alphabet character after it rejects the whole text,
            // while further '=' signs or skipped characters are allowed.
            padding = true;
            continue;
        } else {
            continue;
        }
        if (padding) return std::nullopt;  // data after the padding
        // Each character adds six bits to the buffer. Whenever eight or more are pending, the top
        // eight leave as one byte, so four characters yield three bytes.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // After the loop 0, 2, 4 or 6 bits remain. Two or four are the spare bits of a short final
    // group and are dropped; six can only come from a group of one character.
    if (bits >= 6) return std::nullopt;  // a lone trailing character holds no whole byte
    return bytes;
}

// Throws modelNotLoaded with the readable label in two cases: the hub returned no entry for the
// file name, or the entry holds a null model.
std::shared_ptr<platform::ml::Model> pick(ModelHub::LoadedModels& models, const std::string& name,
                                          const char* label) {
    const auto found = models.find(name);
    if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(label);
    return found->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<fs::path>& root, const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    namespace N = ModelNames::OfflineDiarizer;
    const fs::path directory = root ? *root : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    // Without a configuration every compute unit is allowed; the fbank request below ignores this
    // and always uses the CPU.
    const ComputeUnits units = configuration ? configuration->computeUnits : ComputeUnits::all;
    const std::string variant = "offline";

    SystemInfo::logOnce(hubLogger());
    const std::string segmentation(N::segmentationFile), embedding(N::embeddingFile), plda(N::pldaRhoFile),
        fbank(N::fbankFile);
    // The three main models share one request and one set of compute units. If any of them is
    // missing, pick throws before the fbank model is requested.
    auto main = ModelHub::loadModels(Repo::diarizer, {segmentation, embedding, plda}, directory, units,
                                     variant, DownloadConfig::defaults(), progressHandler, stop);
    OfflineDiarizerModels models;
    models.segmentationModel = pick(main, segmentation, "Segmentation");
    models.embeddingModel = pick(main, embedding, "Embedding");
    models.pldaRhoModel = pick(main, plda, "PldaRho");

    SystemInfo::logOnce(hubLogger());
    // A second request is used so the filter-bank model can be pinned to the CPU while the others
    // use `units`.
    auto fbankModels = ModelHub::loadModels(Repo::diarizer, {fbank}, directory, ComputeUnits::cpuOnly,
                                            variant, DownloadConfig::defaults(), progressHandler, stop);
    models.fbankModel = pick(fbankModels, fbank, "FBank");

    // Only OfflineDiarizationError leads to a repair. The filesystem_error that loadPLDAPsi throws
    // for a non-regular file or a failed read passes through unchanged.
    try {
        models.pldaPsi = loadPLDAPsi(directory);
    } catch (const OfflineDiarizationError& error) {
        // The repository's own parameters file is mended like a damaged model; one at the top of the
        // models folder is the user's, and stays as it is.
        std::error_code ignored;
        // Rethrows when a top-level file exists, because loadPLDAPsi would pick it first again, or
        // when repairDamaged reports nothing repaired. Otherwise psi is read once more, and a
        // second failure escapes.
        if (fs::exists(directory / "plda-parameters.json", ignored) ||
            ModelHub::repairDamaged(Repo::diarizer, directory, {"plda-parameters.json"}, error.what(),
                                    DownloadConfig::defaults(), stop)
                .empty()) {
            throw;
        }
        models.pldaPsi = loadPLDAPsi(directory);
    }
    // Measured from before the first hub request, so it covers downloads and repairs as well as
    // model compilation.
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", models.compilationDuration);
    logger().info("Offline diarization models ready (compile: " + std::string(seconds) +
                  "s, computeUnits: segmentation/embedding/plda=" + unitsName(units) + ", fbank=.cpuOnly)");
    return models;
}

// The model files are checked under root's repository folder, but root itself is passed to
// loadPLDAPsi, whose candidate paths include repository folder names. Any exception from either
// step becomes false.
bool OfflineDiarizerModels::modelsUsable(const fs::path& root) noexcept {
    try {
        if (!ModelHub::filesWouldLoad(root / Repo::diarizer.folderName(),
                                      ModelNames::OfflineDiarizer::requiredModels())) {
            return false;
        }
        loadPLDAPsi(root);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
    // Searched in this order, and the first existing path wins, so a file at the top of root
    // overrides every file inside the repository folders. An error while testing existence counts
    // as absent.
    static constexpr std::array<const char*, 4> candidates{
        "plda-parameters.json", "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json",
        "speaker-diarization-offline/plda-parameters.json"};
    std::optional<fs::path> path;
    for (const char* candidate : candidates) {
        std::error_code error;
        if (fs::exists(root / candidate, error)) {
            path = root / candidate;
            break;
        }
    }
    if (!path)
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());

    // Opening a FIFO or device would wait for a writer that may never come.
    std::error_code kind;
    if (!fs::is_regular_file(*path, kind)) {
        throw fs::filesystem_error("Could not open the PLDA parameters", *path,
                                   kind ? kind : std::make_error_code(std::errc::invalid_argument));
    }
    std::ifstream file(*path, std::ios::binary);
    if (!file)
        throw fs::filesystem_error("Could not open the PLDA parameters", *path,
                                   std::make_error_code(std::errc::io_error));
    // The whole file is read into memory before parsing. bad() catches a failed read, while an
    // empty file goes on to fail as invalid JSON.
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        throw fs::filesystem_error("Could not read the PLDA parameters", *path,
                                   std::make_error_code(std::errc::io_error));
    nlohmann::json document;
    try {
        // A parse error is rewrapped as processingFailed with its byte offset, so load sends it
        // down the repair path.
        document = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error& error) {
        throw OfflineDiarizationError::processingFailed(
            "The PLDA parameters file " + path->filename().string() + " is not valid JSON (at byte " +
            std::to_string(error.byte) + ")");
    }

    const auto fail = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    // Expected layout: a top-level object with an object "tensors", holding an object "psi",
    // holding a string "data_base64". A missing or wrongly typed step gives the same generic
    // error.
    if (!document.is_object()) throw fail();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    // The listed form must be the one read: float32 values in one dimension, no more than the data holds.
    if (const auto dtype = psi->find("dtype"); dtype != psi->end() && *dtype != "float32") {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is not float32");
    }
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw fail();
    if (bytes->size() < sizeof(float))
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Bytes past the last multiple of four are ignored; for example, 514 decoded bytes give 128
    // values. Each float is copied in the host's byte order.
    std::vector<double> values(bytes->size() / sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
        float value;
        std::memcpy(&value, bytes->data() + i * sizeof(float), sizeof(float));
        // VBx cannot tell a NaN weight from a real one: every embedding would silently land in one cluster.
        if (!std::isfinite(value))
            throw OfflineDiarizationError::processingFailed("PLDA psi tensor holds a non-finite value");
        values[i] = value;
    }
    // VBx weighs each rho dimension by one psi value: a vector of another length belongs to other models.
    if (values.size() != static_cast<std::size_t>(PLDATransform::rhoDimension)) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor has " +
                                                        std::to_string(values.size()) + " values, expected " +
                                                        std::to_string(PLDATransform::rhoDimension));
    }
    // A shape, when present, must be a one-element array whose unsigned entry equals the value
    // count, so [128] after the length check above. A missing shape is accepted.
    if (const auto shape = psi->find("shape"); shape != psi->end()) {
        const bool matches = shape->is_array() && shape->size() == 1 && (*shape)[0].is_number_unsigned() &&
                             (*shape)[0].get<std::uint64_t>() == values.size();
        if (!matches) {
            throw OfflineDiarizationError::processingFailed("PLDA psi tensor shape " + shape->dump() +
                                                            " does not match its " +
                                                            std::to_string(values.size()) + " values");
        }
    }
    return values;
}

}  // namespace vocalith
