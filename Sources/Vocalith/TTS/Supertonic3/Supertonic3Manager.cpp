/*
 * Owns the model store and the synthesizer built over it, publishing and clearing both under one
 * mutex. initialize loads the store, reads the code-point table and publishes a synthesizer.
 * synthesize copies the synthesizer pointer under the lock and then works without it, so a call
 * already running keeps its synthesizer alive while cleanup resets the members. Text is split into
 * chunks that fit the models, each chunk is synthesized on its own, and the results are joined by
 * a fixed run of silence.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as one JSON array. Every element must be an integer that fits int64, and
// unsigned values above INT64_MAX are refused. Open, parse and type failures all become
// unicodeIndexerLoadFailed.
std::vector<int64_t> readIndexer(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + file.string());
        const nlohmann::json document = nlohmann::json::parse(in);
        if (!document.is_array()) throw std::runtime_error("expected a JSON array of integers");
        std::vector<int64_t> table;
        table.reserve(document.size());
        for (const nlohmann::json& value : document) {
            if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)))
                throw std::runtime_error("expected a JSON array of integers");
            table.push_back(value.get<int64_t>());
        }
        return table;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, platform::ml::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator, TtsModelFolder::Loader loader,
                                       Supertonic3LatentSampler::Uniform rng)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      loader_(std::move(loader)),
      rng_(rng ? std::move(rng) : Supertonic3LatentSampler::Uniform(Supertonic3LatentSampler::systemUniform)) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          platform::ml::ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    // Any error from initialize propagates, and the unique_ptr then destroys the half-built
    // manager.
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
    // The check and the publish each take the lock separately, so loading runs unlocked.
    // Concurrent callers can each build a store, and the last one to publish replaces the others.
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_, loader_);
    store->loadIfNeeded();
    // Must follow loadIfNeeded, since the table's path comes from the loaded store.
    Supertonic3UnicodeProcessor processor(readIndexer(store->unicodeIndexerURL()));
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), store,
                                                                      std::move(processor), rng_);
    {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("Supertonic-3 ready (compute units: " + std::string(platform::ml::computeUnitsName(computeUnits_)) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int64_t totalSteps,
                                                          float speed, float silenceDuration) const {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    // Chunks are cut at 57 characters for "ko" and "ja" and at 70 for every other code.
    const int64_t maxLen = Supertonic3Constants::isCjk(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                 : Supertonic3Constants::maxChunkLengthLatin;
    // A chunk within the character limit can still outgrow the models' text width once decomposed
    // (Hangul syllables become two or three jamo): such chunks are cut further instead of losing their end.
    const std::vector<std::string> chunks = Supertonic3TextChunker::chunk(
        text, maxLen, [&](const std::string& chunk) { return Supertonic3UnicodeProcessor::fits(chunk, language); });
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    const int64_t sampleRate = synthesizer->store()->config().ae.sampleRate;
    const double silenceSamples = double(silenceDuration) * double(sampleRate);
    // Rejects a NaN, infinite or out-of-32-bit silence. A negative value passes but yields no
    // silence samples through the max below; 0.05 s at 44100 Hz gives 2205 samples.
    if (!std::isfinite(silenceSamples) || std::fabs(silenceSamples) > double(INT32_MAX))
        throw Supertonic3Error::inferenceFailed("silence", "silence of " + std::to_string(silenceDuration) +
                                                               " s is out of range");
    const std::vector<float> silence(size_t(std::max<int64_t>(0, int64_t(silenceSamples))), 0.0f);

    Result result;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Chunks run in order on this thread. An exception from any chunk discards everything
        // produced so far.
        Supertonic3Synthesizer::Result chunk = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        // Silence is inserted only between chunks, so n chunks get n−1 gaps, and the duration adds
        // one silenceDuration per gap.
        if (i == 0) {
            result.samples = std::move(chunk.samples);
            result.duration = chunk.duration;
            continue;
        }
        result.samples.insert(result.samples.end(), silence.begin(), silence.end());
        result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
        result.duration += chunk.duration + silenceDuration;
    }
    return result;
}

// Both members are taken out under the lock, and unload runs after the lock is released.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace vocalith
