/*
 * Downloads and verifies the ANE-v3 Kokoro assets for English, Mandarin and Japanese into a cache
 * folder keyed by the pinned v3 revision and the language. ensure drives the flow. It takes the
 * manifest from the cache or the hub and accepts it only when its SHA-256 equals the pinned
 * digest, then checks the manifest's base-model dependencies. It then fetches each selected v3
 * file, each base-package file from a hub tree listing, the English vocabulary and the default
 * voice. Each cached or fetched file is tested against the size and hash the manifest, listing or
 * pins give. The pins are one process-wide value behind a mutex: pins copies it and setPins
 * replaces it.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneV3Assets.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "Platform/Crypto/Digest.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Model weights are the largest files; nothing the pipeline reads comes near this.
constexpr size_t maxAssetBytes = size_t{2} << 30;
// Same layout as the binary voice pack: 510 rows of 256 float32, 522240 bytes.
constexpr std::uintmax_t voiceBytes = 510 * 256 * 4;
// The most pages listBasePackages follows before it gives up.
constexpr size_t maxListingPages = 100;

// Guards currentPins. In this file only pins and setPins touch that value, and both take this
// lock.
std::mutex& pinsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Placeholders until the served repository's commits are known: nothing verifies against them, so a v3
// load fails with a checksum error instead of trusting unproven files.
KokoroAneV3Assets::Pins& currentPins() {
    static KokoroAneV3Assets::Pins pins{std::string(40, '0'), std::string(40, '0'), std::string(64, '0'),
                                        std::string(64, '0'),  std::string(64, '0'), 0,
                                        std::string(64, '0')};
    return pins;
}

std::string repositoryId() { return Repo::kokoroAne.remotePath(); }

// An id such as "org/repo" gives "repo"; an id without a slash is used whole.
std::string repositoryFolder() {
    const std::string id = repositoryId();
    const auto slash = id.find('/');
    return slash == std::string::npos ? id : id.substr(slash + 1);
}

// Per-language facts: the code the manifest must carry, the base directory it must name, the
// accepted voice-name prefixes and the name used in error text.
struct Language {
    std::string code;
    std::string baseDirectory;
    std::vector<std::string> voicePrefixes;
    std::string name;
};

// Only these three variants have ANE-v3 assets. The nullopt returned for any other variant is what
// validateVariant and validateVoice reject.
std::optional<Language> language(KokoroAneVariant variant) {
    switch (variant.value()) {
        case KokoroAneVariant::Value::english: return Language{"en", "ANE", {"af_", "am_", "bf_", "bm_"}, "english"};
        case KokoroAneVariant::Value::mandarin: return Language{"zh", "ANE-zh", {"zf_", "zm_"}, "mandarin"};
        case KokoroAneVariant::Value::japanese: return Language{"ja", "ANE", {"jf_", "jm_"}, "japanese"};
        default: return std::nullopt;
    }
}

// Any variant other than Mandarin and Japanese gets the English digest. ensure has already
// rejected unsupported variants before it asks.
std::string manifestDigest(KokoroAneVariant variant) {
    const auto pins = KokoroAneV3Assets::pins();
    switch (variant.value()) {
        case KokoroAneVariant::Value::mandarin: return pins.mandarinManifestSha256;
        case KokoroAneVariant::Value::japanese: return pins.japaneseManifestSha256;
        default: return pins.englishManifestSha256;
    }
}

// The file's bytes, or empty when it cannot be read or is no regular file (a FIFO would never answer).
std::string readOrEmpty(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    try {
        return TtsFile::readAll(file, maxAssetBytes);
    } catch (const std::exception&) {
        return {};
    }
}

// Whether a cached file is the listed one. Its size is checked first and its bytes are hashed in blocks,
// so a model file is never held in memory whole and only a regular file of the right size is read.
bool cachedFileMatches(const fs::path& file, std::int64_t bytes, platform::crypto::Digest::Algorithm algorithm,
                       const std::string& expected, bool gitBlob = false) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return false;
    const auto size = fs::file_size(file, error);
    if (error || static_cast<std::int64_t>(size) != bytes) return false;
    // A non-LFS tree entry's oid is a git blob id, so it is compared with the SHA-1 of the git
    // blob form, not a plain SHA-1 of the bytes.
    const auto digest = gitBlob ? platform::crypto::gitBlobSha1HexOfFile(file) : platform::crypto::fileDigestHex(file, algorithm);
    return digest && *digest == expected;
}

bool cachedFileMatches(const fs::path& file, const KokoroAneV3Assets::File& listed) {
    return cachedFileMatches(file, listed.bytes, platform::crypto::Digest::Algorithm::sha256, listed.sha256);
}

// Without a listed size nothing matches. An LFS entry is checked by SHA-256 against its LFS oid,
// any other entry by git blob SHA-1 against its own oid, and an entry with neither counts as not
// cached.
bool cachedFileMatches(const fs::path& file, const KokoroAneV3Assets::TreeFile& listed) {
    if (!listed.size) return false;
    if (listed.lfs) return cachedFileMatches(file, *listed.size, platform::crypto::Digest::Algorithm::sha256, listed.lfs->oid);
    return listed.oid && cachedFileMatches(file, *listed.size, platform::crypto::Digest::Algorithm::sha1, *listed.oid, true);
}

// The file a checked relative path names under the root. A symbolic link on the way would carry reads
// and writes outside the cache folder, so it is refused like an unsafe path.
fs::path localFile(const fs::path& root, const std::string& relative) {
    // validatePath already rejects absolute paths and empty, "." or ".." segments, so only the
    // symbolic-link test remains here.
    KokoroAneV3Assets::validatePath(relative);
    fs::path current = root;
    for (const fs::path& piece : fs::path(relative)) {
        current /= piece;
        std::error_code error;
        // Each component after the root is tested, but not the root itself. A component that does
        // not exist yet reports not_found rather than symlink, so paths still to be created pass.
        if (fs::symlink_status(current, error).type() == fs::file_type::symlink)
            throw KokoroAneError::downloadFailed("Unsafe asset path: " + relative);
    }
    return current;
}

// A path that could climb once a server decodes or normalises it: a "." or ".." segment, a backslash, or
// any percent escape (the listing's own path has none; its cursor lives in the query). A prefix test alone
// would let such a link leave the repository's listing.
bool hasClimbingPath(const std::string& address) {
    // Query and fragment are dropped first. A cursor such as "?cursor=abc%3D" is allowed, while a
    // percent sign in the path itself is not.
    const std::string path = address.substr(0, address.find_first_of("?#"));
    if (path.find_first_of("%\\") != std::string::npos) return true;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "." || piece == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// Parent folders are made first because package files sit several levels deep, such as
// fast/<name>.mlpackage/model.pt.
void writeAtomically(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    AtomicFile::write(file, bytes);
}

// type and path are required, and at() throws when either is absent. size, oid and lfs are
// optional, and a JSON null counts as absent.
KokoroAneV3Assets::TreeFile treeFileFromJson(const Json& json) {
    KokoroAneV3Assets::TreeFile file;
    file.type = json.at("type").get<std::string>();
    file.path = json.at("path").get<std::string>();
    if (auto it = json.find("size"); it != json.end() && !it->is_null()) file.size = it->get<std::int64_t>();
    if (auto it = json.find("oid"); it != json.end() && !it->is_null()) file.oid = it->get<std::string>();
    if (auto it = json.find("lfs"); it != json.end() && !it->is_null())
        file.lfs = KokoroAneV3Assets::TreeFile::LFS{it->at("oid").get<std::string>()};
    return file;
}

// The inverse of treeFileFromJson, so the index written by baseIndex reads back through
// decodeTreeFiles.
Json treeFileToJson(const KokoroAneV3Assets::TreeFile& file) {
    Json json = {{"type", file.type}, {"path", file.path}};
    if (file.size) json["size"] = *file.size;
    if (file.oid) json["oid"] = *file.oid;
    if (file.lfs) json["lfs"] = {{"oid", file.lfs->oid}};
    return json;
}

// Anything other than a top-level array is rejected with a JSON type error, which baseIndex treats
// like any other unreadable index.
std::vector<KokoroAneV3Assets::TreeFile> decodeTreeFiles(const std::string& bytes) {
    const Json json = Json::parse(bytes);
    if (!json.is_array()) throw Json::type_error::create(302, "tree listing is not an array", &json);
    std::vector<KokoroAneV3Assets::TreeFile> files;
    for (const Json& entry : json) files.push_back(treeFileFromJson(entry));
    return files;
}

// The listed files of the base packages, checked for safe paths and complete packages.
std::vector<KokoroAneV3Assets::TreeFile> keptBaseFiles(const std::vector<KokoroAneV3Assets::TreeFile>& raw,
                                                       const KokoroAneV3Assets::Manifest& manifest) {
    // Only "file" entries under one of the base package prefixes are kept; folders and unrelated
    // packages in the listing drop out.
    const auto prefixes = KokoroAneV3Assets::basePackagePrefixes(manifest);
    std::vector<KokoroAneV3Assets::TreeFile> kept;
    for (const auto& file : raw) {
        if (file.type != "file") continue;
        for (const std::string& prefix : prefixes)
            if (file.path.starts_with(prefix)) {
                kept.push_back(file);
                break;
            }
    }
    // Paths are validated only after filtering, so an odd path outside the base packages does not
    // fail the load.
    for (const auto& file : kept) KokoroAneV3Assets::validatePath(file.path);
    std::unordered_set<std::string> paths;
    for (const auto& file : kept) paths.insert(file.path);
    // Every package must list its required files, for example
    // "ANE/KokoroAlbert.mlpackage/model.json". One missing file fails the whole index rather than
    // leaving a package half present.
    for (const std::string& prefix : prefixes)
        for (const std::string& required : KokoroAneV3Assets::requiredPackageFiles(prefix.ends_with(".mlmodelc/")))
            if (!paths.contains(prefix + required))
                throw KokoroAneError::downloadFailed("Pinned base packages are incomplete");
    return kept;
}

// Follows the hub's next-page links from the first tree page of the pinned base directory and
// gathers the raw entries of every page; the loop ends on a page with no next link.
std::vector<KokoroAneV3Assets::TreeFile> listBasePackages(const KokoroAneV3Assets::Manifest& manifest) {
    const std::string revision = KokoroAneV3Assets::pins().baseRevision;
    // The tree is listed recursively at the pinned base revision, with up to a thousand entries
    // per page.
    std::string page = ModelRegistry::apiModels(repositoryId(), "tree/" + revision + "/" + manifest.base.directory +
                                                                    "?recursive=true&limit=1000")
                           .absoluteString();
    // Next links must stay in this repository's listing: the same address the first page was built from.
    const std::string listingRoot = ModelRegistry::baseURL() + "/api/models/" + ModelRegistry::mapRepoPath(repositoryId()) + "/";
    std::unordered_set<std::string> visited;
    std::vector<KokoroAneV3Assets::TreeFile> raw;
    while (true) {
        // A page address seen before would loop forever, so it fails at once.
        if (!visited.insert(page).second) throw KokoroAneError::downloadFailed("Repeated asset listing page");
        // Seven packages fill one page of a thousand entries; a hub that never stops paging is not listing them.
        if (visited.size() > maxListingPages) throw KokoroAneError::downloadFailed("Unable to list pinned base packages");
        const auto result = ModelHub::fetchWithAuth(page);
        // Any status other than 200 stops the listing, including other 2xx answers.
        if (result.statusCode != 200) throw KokoroAneError::downloadFailed("Unable to list pinned base packages");
        for (auto& file : decodeTreeFiles(result.body)) raw.push_back(std::move(file));
        const auto next = HFClient::nextPageURL(result.response);
        if (!next) return raw;
        // The next link must start with the first page's listing prefix and hold no segment that
        // could climb out of it once decoded.
        if (!next->absoluteString().starts_with(listingRoot) || hasClimbingPath(next->absoluteString()))
            throw KokoroAneError::downloadFailed("Invalid pagination URL");
        page = next->absoluteString();
    }
}

}  // namespace

// A copy is returned under the lock, so callers read its fields without holding the lock and a
// later setPins does not change their copy.
KokoroAneV3Assets::Pins KokoroAneV3Assets::pins() {
    std::lock_guard lock(pinsMutex());
    return currentPins();
}

// Replaces all fields at once. Cache folders are keyed by v3Revision, so a new revision sends
// ensure to a new folder.
void KokoroAneV3Assets::setPins(Pins pins) {
    std::lock_guard lock(pinsMutex());
    currentPins() = std::move(pins);
}

// Every key read here is required. A missing key or a wrong JSON type throws from at() or get();
// the values are not checked beyond their types.
KokoroAneV3Assets::Manifest KokoroAneV3Assets::Manifest::decode(const std::string& bytes) {
    const Json json = Json::parse(bytes);
    Manifest manifest;
    manifest.schemaVersion = json.at("schema_version").get<std::int64_t>();
    manifest.language = json.at("language").get<std::string>();
    const Json& base = json.at("base");
    manifest.base.repoId = base.at("repo_id").get<std::string>();
    manifest.base.revision = base.at("revision").get<std::string>();
    manifest.base.directory = base.at("directory").get<std::string>();
    manifest.base.models = base.at("models").get<std::vector<std::string>>();
    for (const Json& entry : json.at("files"))
        manifest.files.push_back(File{entry.at("path").get<std::string>(), entry.at("bytes").get<std::int64_t>(),
                                      entry.at("sha256").get<std::string>()});
    return manifest;
}

// ensure requires the manifest's set of base models to equal this set exactly, in any order.
const std::set<std::string>& KokoroAneV3Assets::originalBaseModels() {
    static const std::set<std::string> names = {"KokoroAlbert",   "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
                                                "KokoroNoise_v2", "KokoroVocoder",    "KokoroTail"};
    return names;
}

const std::vector<std::string>& KokoroAneV3Assets::requiredPackageFiles(bool compiled) {
    // Both forms hold the program and its description on this platform.
    static const std::vector<std::string> compiledFiles = {"model.json", "model.pt"};
    static const std::vector<std::string> packageFiles = {"model.json", "model.pt"};
    return compiled ? compiledFiles : packageFiles;
}

// Maps each base model to its folder in the base repository. For example, "KokoroProsody" under
// "ANE" becomes "ANE/KokoroProsody_v2.mlmodelc/". "KokoroNoise_v2" takes ".mlpackage/" except
// under "ANE-zh", where it is compiled. The trailing slash keeps the prefix test from matching a
// sibling with a longer name.
std::vector<std::string> KokoroAneV3Assets::basePackagePrefixes(const Manifest& manifest) {
    std::vector<std::string> prefixes;
    for (const std::string& model : manifest.base.models) {
        const std::string name = (model == "KokoroProsody" || model == "KokoroTail") ? model + "_v2" : model;
        const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                              (name == "KokoroNoise_v2" && manifest.base.directory == "ANE-zh");
        prefixes.push_back(manifest.base.directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/"));
    }
    return prefixes;
}

// Layout: <models>/<repository folder>/ANE-v3/<v3 revision>/<language code>, e.g.
// .../ANE-v3/<rev>/en for English. A changed revision gives a fresh folder instead of mixing
// files.
fs::path KokoroAneV3Assets::cacheDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
    const fs::path models = directory ? *directory : TtsCacheDirectory::ensure() / "Models";
    const auto lang = language(variant);
    return models / repositoryFolder() / "ANE-v3" / pins().v3Revision / (lang ? lang->code : variant.rawValue());
}

// The folder holding the variant's files inside the v3 tree; the English files sit at its top.
std::string KokoroAneV3Assets::prefix(KokoroAneVariant variant) {
    switch (variant.value()) {
        case KokoroAneVariant::Value::mandarin: return "ANE-v3/zh";
        case KokoroAneVariant::Value::japanese: return "ANE-v3/ja";
        default: return "ANE-v3";
    }
}

void KokoroAneV3Assets::validateVariant(KokoroAneVariant variant) {
    if (!language(variant))
        throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
}

// The voice must start with one of the language's prefixes and hold only a–z, 0–9 and "_".
// "af_heart" passes for English, "zf_a1" fails for English, and "af_Heart" fails for every
// language. These rules also keep separators and dots out of the file names built from the voice.
void KokoroAneV3Assets::validateVoice(const std::string& voice, KokoroAneVariant variant) {
    const auto lang = language(variant);
    if (!lang) throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    bool prefixed = false;
    for (const std::string& prefix : lang->voicePrefixes) prefixed = prefixed || voice.starts_with(prefix);
    bool plain = true;
    for (char c : voice) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!prefixed || !plain)
        throw KokoroAneError::invalidVoicePack("Voice '" + voice + "' does not belong to " + lang->name);
}

// Rejects an empty path, a leading "/", any backslash, "?", "#" or "%", and any empty, "." or ".."
// segment. "a//b", "a/" and "ANE-v3/../x" all throw, while "fast/x.mlpackage/model.pt" passes.
void KokoroAneV3Assets::validatePath(const std::string& path) {
    bool unsafe = path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string::npos;
    size_t start = 0;
    while (!unsafe) {
        const size_t slash = path.find('/', start);
        const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        unsafe = piece.empty() || piece == "." || piece == "..";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (unsafe) throw KokoroAneError::downloadFailed("Unsafe asset path: " + path);
}

// The path is checked before it is joined into an address, and a registry failure becomes the same
// downloadFailed kind as the other asset errors.
std::string KokoroAneV3Assets::remoteURL(const std::string& path, const std::string& revision) {
    validatePath(path);
    try {
        return ModelRegistry::resolveModel(repositoryId(), path, revision).absoluteString();
    } catch (const ModelRegistry::Error&) {
        throw KokoroAneError::downloadFailed("Invalid asset URL");
    }
}

std::string KokoroAneV3Assets::fetch(const std::string& path, const std::string& revision) {
    // The whole file comes back in memory, which lets callers check its size and hash before
    // writing it.
    return ModelHub::fetchFile(remoteURL(path, revision), "Kokoro ANE-v3 " + path, 4, 1.0);
}

// Keeps the model packages under fast/ and decoder/, fast/native-source.json, vocab.json and
// top-level .bin files; every other manifest entry is ignored. All manifest paths are validated
// first, including the ones dropped.
std::vector<KokoroAneV3Assets::File> KokoroAneV3Assets::selectedFiles(const Manifest& manifest) {
    if (manifest.schemaVersion != 1) throw KokoroAneError::downloadFailed("Unsupported v3 manifest");
    for (const File& file : manifest.files) validatePath(file.path);
    std::vector<File> kept;
    for (const File& file : manifest.files) {
        const std::string& p = file.path;
        const bool package = (p.starts_with("fast/") || p.starts_with("decoder/")) && p.find(".mlpackage/") != std::string::npos;
        const bool topLevelBin = p.find('/') == std::string::npos && p.ends_with(".bin");
        if (package || p == "fast/native-source.json" || p == "vocab.json" || topLevelBin) kept.push_back(file);
    }
    // A path listed twice would name one local file twice, so it is treated as a broken manifest.
    std::unordered_set<std::string> paths;
    for (const File& file : kept)
        if (!paths.insert(file.path).second) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    // Each named package must list model.json, for example
    // fast/KokoroAlbert_32.mlpackage/model.json, together with fast/native-source.json.
    std::vector<std::string> required = {"fast/native-source.json"};
    for (const char* name : {"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                             "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"})
        required.push_back(std::string(name) + ".mlpackage/" + requiredPackageFiles(false).front());
    for (const std::string& path : required)
        if (!paths.contains(path)) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    return kept;
}

// Size is compared first, so the hash runs only on data of the listed length.
bool KokoroAneV3Assets::matches(const std::string& data, const File& file) {
    if (static_cast<std::int64_t>(data.size()) != file.bytes) return false;
    return platform::crypto::sha256Hex(data) == file.sha256;
}

// Same rules as the cached-file test: a missing size fails, an LFS entry is checked by SHA-256,
// and any other entry by SHA-1 in git blob form.
bool KokoroAneV3Assets::matches(const std::string& data, const TreeFile& treeFile) {
    if (!treeFile.size || static_cast<std::int64_t>(data.size()) != *treeFile.size) return false;
    if (treeFile.lfs) return platform::crypto::sha256Hex(data) == treeFile.lfs->oid;
    if (!treeFile.oid) return false;
    platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::sha1);
    // A git blob id hashes "blob <size>" and a zero byte before the content; a five-byte file
    // "hello" is hashed as "blob 5", a zero byte, then "hello".
    const std::string header = "blob " + std::to_string(data.size());
    digest.update(header.data(), header.size() + 1);  // with its terminating zero byte
    digest.update(data);
    const auto bytes = digest.finalize();
    return platform::crypto::hexString(bytes) == *treeFile.oid;
}

// Requires exactly 522240 bytes and rejects any float32 whose exponent bits are all ones, which is
// an infinity or a NaN. An empty read from readOrEmpty therefore counts as no voice.
bool KokoroAneV3Assets::isValidVoiceData(const std::string& data) {
    if (data.size() != voiceBytes) return false;
    for (size_t offset = 0; offset < data.size(); offset += 4) {
        std::uint32_t word = 0;
        // memcpy avoids an unaligned read and takes each word in the host's byte order.
        std::memcpy(&word, data.data() + offset, 4);
        if ((word & 0x7F800000u) == 0x7F800000u) return false;
    }
    return true;
}

// Expects an object with keys "1" through "510", each an array of 256 numbers. The rows are
// appended in key order as native floats, giving 510 × 256 × 4 bytes; any bad row names its number
// in the error.
std::string KokoroAneV3Assets::decodeEnglishVoice(const std::string& json) {
    const Json document = Json::parse(json);
    if (!document.is_object()) throw Json::type_error::create(302, "voice pack is not an object", &document);
    std::string bytes;
    bytes.reserve(voiceBytes);
    for (int n = 1; n <= 510; ++n) {
        const auto row = document.find(std::to_string(n));
        bool usable = row != document.end() && row->is_array() && row->size() == 256;
        std::vector<float> values;
        if (usable) {
            for (const Json& value : *row) {
                if (!value.is_number()) {
                    usable = false;
                    break;
                }
                const double number = value.get<double>();
                const float narrowed = static_cast<float>(number);
                // A double such as 1e39 is finite but narrows to infinity as a float, hence both
                // checks.
                if (!std::isfinite(number) || !std::isfinite(narrowed)) {
                    usable = false;
                    break;
                }
                values.push_back(narrowed);
            }
        }
        if (!usable) throw KokoroAneError::invalidVoicePack("Invalid English voice row " + std::to_string(n));
        bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    }
    return bytes;
}

std::vector<KokoroAneV3Assets::TreeFile> KokoroAneV3Assets::baseIndex(const Manifest& manifest, const fs::path& root) {
    const fs::path cacheFile = root / "base-index-v3.json";
    std::vector<TreeFile> kept;
    bool fromCache = false;
    try {
        kept = keptBaseFiles(decodeTreeFiles(TtsFile::readAll(cacheFile, maxAssetBytes)), manifest);
        fromCache = true;
    } catch (const std::exception&) {
        // Missing, undecodable, or an index that no longer describes whole packages: list the hub again
        // rather than fail every load until someone deletes the file.
    }
    if (!fromCache) kept = keptBaseFiles(listBasePackages(manifest), manifest);
    Json json = Json::array();
    for (const TreeFile& file : kept) json.push_back(treeFileToJson(file));
    // The index is rewritten even when it came from the cache, so the file on disk holds only
    // entries that keptBaseFiles accepted.
    AtomicFile::write(cacheFile, json.dump());
    return kept;
}

fs::path KokoroAneV3Assets::ensure(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                   std::stop_token stop) {
    validateVariant(variant);
    const Language lang = *language(variant);
    // The pins are copied once here for the revisions used below.
    const Pins pinned = pins();
    const fs::path root = cacheDirectory(variant, directory);
    fs::create_directories(root);

    // A cached manifest is used only when its hash equals the pinned digest. Otherwise it is
    // fetched at the pinned v3 revision and must match the same digest.
    std::string manifestBytes = readOrEmpty(root / "manifest.json");
    if (platform::crypto::sha256Hex(manifestBytes) != manifestDigest(variant)) {
        manifestBytes = fetch(prefix(variant) + "/manifest.json", pinned.v3Revision);
        if (platform::crypto::sha256Hex(manifestBytes) != manifestDigest(variant))
            throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
    }
    // Decoding comes after the digest check, so only pinned bytes are parsed.
    const Manifest manifest = Manifest::decode(manifestBytes);
    const std::set<std::string> models(manifest.base.models.begin(), manifest.base.models.end());
    // The manifest must name the expected language, this repository, the pinned base revision, the
    // language's base directory and exactly the original base models. The v3 files are therefore
    // never combined with other base weights.
    if (manifest.language != lang.code || manifest.base.repoId != repositoryId() ||
        manifest.base.revision != pinned.baseRevision || manifest.base.directory != lang.baseDirectory ||
        models != originalBaseModels())
        throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");

    // Cancellation is checked before each file. Files already written stay on disk, and a later
    // call skips them by hash.
    for (const File& file : selectedFiles(manifest)) {
        checkCancellation(stop);
        const fs::path local = localFile(root, file.path);
        if (cachedFileMatches(local, file)) continue;
        const std::string data = fetch(prefix(variant) + "/" + file.path, pinned.v3Revision);
        if (!matches(data, file)) throw KokoroAneError::downloadFailed("Checksum mismatch: " + file.path);
        writeAtomically(local, data);
    }

    for (const TreeFile& entry : baseIndex(manifest, root)) {
        checkCancellation(stop);
        // A listed path such as "ANE/KokoroAlbert.mlpackage/model.pt" loses its "ANE/" and becomes
        // "base/KokoroAlbert.mlpackage/model.pt". keptBaseFiles only keeps paths that start with
        // the directory and a slash.
        const fs::path local = localFile(root, "base/" + entry.path.substr(manifest.base.directory.size() + 1));
        if (cachedFileMatches(local, entry)) continue;
        // Base files are fetched by their full repository path at the base revision, not under the
        // v3 prefix.
        const std::string data = fetch(entry.path, pinned.baseRevision);
        if (!matches(data, entry)) throw KokoroAneError::downloadFailed("Checksum mismatch: " + entry.path);
        writeAtomically(local, data);
    }

    // English also needs the base vocabulary, checked against its own pinned size and hash rather
    // than a manifest entry.
    if (variant == KokoroAneVariant::english()) {
        const auto vocabMatches = [&](const std::string& data) {
            return data.size() == pinned.englishVocabBytes && platform::crypto::sha256Hex(data) == pinned.englishVocabSha256;
        };
        if (!cachedFileMatches(root / "vocab.json", static_cast<std::int64_t>(pinned.englishVocabBytes),
                               platform::crypto::Digest::Algorithm::sha256, pinned.englishVocabSha256)) {
            const std::string data = fetch("ANE/vocab.json", pinned.baseRevision);
            if (!vocabMatches(data)) throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
            writeAtomically(root / "vocab.json", data);
        }
    }

    // The default voice is ensured on every call, so a successful return always leaves at least
    // that voice on disk.
    ensureVoice(variant.defaultVoice(), variant, root);
    // The manifest is written last, after every file and the default voice are in place.
    writeAtomically(root / "manifest.json", manifestBytes);
    return root;
}

fs::path KokoroAneV3Assets::ensureVoice(const std::string& voice, KokoroAneVariant variant, const fs::path& root) {
    validateVoice(voice, variant);
    // New packs are written under voices/, but an existing pack at the root is accepted too. The
    // first candidate that reads as valid voice data wins.
    const fs::path destination = localFile(root, "voices/" + voice + ".bin");
    for (const fs::path& candidate : {localFile(root, voice + ".bin"), destination})
        if (isValidVoiceData(readOrEmpty(candidate))) return candidate;
    // Voices come from the base repository at the pinned base revision. Mandarin and Japanese
    // packs and English af_heart are fetched in binary form; other English voices are fetched as
    // JSON and converted by decodeEnglishVoice.
    const std::string revision = pins().baseRevision;
    std::string data;
    switch (variant.value()) {
        case KokoroAneVariant::Value::mandarin: data = fetch("ANE-zh/voices/" + voice + ".bin", revision); break;
        case KokoroAneVariant::Value::japanese: data = fetch("ANE-ja/voices/" + voice + ".bin", revision); break;
        default:
            data = voice == "af_heart" ? fetch("ANE/af_heart.bin", revision)
                                       : decodeEnglishVoice(fetch("voices/" + voice + ".json", revision));
    }
    // Downloaded voice data gets no hash check, only the size and finite-value test.
    if (!isValidVoiceData(data)) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    writeAtomically(destination, data);
    return destination;
}

}  // namespace vocalith
