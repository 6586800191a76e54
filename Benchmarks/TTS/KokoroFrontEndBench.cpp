// Kokoro's front end and chunk path on a long text: a Spanish manager over scripted stage models, a
// lexicon of 100,000 entries and about 40 KB of prose, so that the work measured is the routing, the
// Spanish front end, the chunker and each chunk's encoding and voice row, with the seven stage models
// answering at once. The figure is per call; run it on two builds to compare them.
//
//   tts_kokoro_frontend_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KokoroAneBroadVocabulary.hpp"
#include "KokoroAneFakeLegacyChain.hpp"
#include "Support/BenchSupport.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneManager.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneModelStore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vocalith;

// Creates any missing parent folders first, so nested paths such as a bundle's model.json or
// voices/<voice>.bin take one call. The unnamed stream is flushed and closed at the end of the
// statement.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds 510 × 256 = 130,560 float32 values cycling through i % 97 / 97, so each lies in [0,
// 96/97]. It returns their raw in-memory bytes, 522,240 of them, in host byte order.
std::string voiceBytes() {
    std::vector<float> values(510 * 256);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 97.0f;
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Appends the five sentences in turn, each followed by a space, until the text holds at least
// `bytes` bytes, so it can overshoot by up to one sentence. Sizes are in UTF-8 bytes, where each
// accented letter counts two.
std::string prose(size_t bytes) {
    static const std::vector<std::string> sentences = {
        "La reunión de hoy empezó con un repaso del presupuesto trimestral y de los plazos del proyecto.",
        "Después hablamos de los comentarios de los clientes, que piden una versión más rápida y estable.",
        "El equipo de ingeniería propuso dividir el trabajo en tres fases, con una revisión al final de cada una.",
        "Nadie se opuso, aunque varias personas preguntaron quién se encargaría de las pruebas.",
        "Acordamos volver a reunirnos el martes para cerrar la lista de tareas pendientes.",
    };
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) text += sentences[i % sentences.size()] + " ";
    return text;
}

// Folder, chain and text exist before the constructor body runs; manager stays null until the body
// ends.
struct Fixture {
    bench::ScratchFolder folder;
    kokoro_test::legacy_chain::FakeLegacyChain chain;
    std::unique_ptr<KokoroAneManager> manager;
    std::string text = prose(40 * 1024);

    Fixture() {
        // Every file is in place, so nothing is fetched; the hub address goes nowhere in case.
        setenv("HOME", folder.path().c_str(), 1);
        setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
        HFClient::setOfflineMode(true);
        const KokoroAneVariant variant = KokoroAneVariant::spanish();
        const fs::path models = folder.path() / "models";
        const Repo repo = variant.repo();
        const fs::path repoFolder = models / repo.folderName();
        // A .mlmodelc name becomes a folder holding a model.json, which declares one float32 input
        // x of shape [1,8] with a second dimension ranging from 1 to 512, and a placeholder
        // model.pt. A .bin gets voice bytes, and anything else gets the text "data of <name>".
        for (const std::string& name : ModelNames::getRequiredModelNames(repo, std::nullopt)) {
            if (name.ends_with(".mlmodelc")) {
                writeFile(repoFolder / name / "model.json",
                          R"({"inputs":[{"name":"x","dataType":"float32","shape":[1,8],"shapeRange":[[1,1],[1,512]]}]})");
                writeFile(repoFolder / name / "model.pt", "pt");
            } else {
                writeFile(repoFolder / name, name.ends_with(".bin") ? voiceBytes() : "data of " + name);
            }
        }
        writeFile(repoFolder / "vocab.json", kokoroanetest::broadVocabulary());
        const std::string voice = variant.defaultVoice();
        // The default voice is written again at the path the variant expects, so it exists even if
        // it is not among the required names.
        writeFile(repoFolder / (variant.useVoicesSubdir() ? "voices/" + voice + ".bin" : voice + ".bin"), voiceBytes());

        nlohmann::json lower = nlohmann::json::object();
        // Keys palabra0 to palabra99999 all map to the same seven-symbol list, nested under
        // "lower"; the file goes under the HOME set above.
        for (int i = 0; i < 100000; ++i) lower["palabra" + std::to_string(i)] = {"p", "a", "l", "ˈa", "β", "ɾ", "a"};
        writeFile(folder.path() / ".cache" / "vocalith" / "Models" / "kokoro" / "es_lexicon_cache.json",
                  nlohmann::json{{"lower", lower}}.dump());

        KokoroAneModelStore::Environment environment = KokoroAneModelStore::Environment::live();
        // Bundles are matched by file name against each stage's bundleName and answered with the
        // chain's scripted model, and any other bundle throws. The lambda captures this, which the
        // function-local static keeps alive.
        environment.loadModel = [this](const fs::path& bundle, const platform::ml::ModelConfiguration&) {
            for (const KokoroAneStage& stage : KokoroAneStage::allCases())
                if (stage.bundleName() == bundle.filename().string()) return chain.models.at(stage);
            throw std::runtime_error("no scripted model for " + bundle.filename().string());
        };
        auto store = std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::defaults(), variant,
                                                           KokoroAneVersion::legacy, environment);
        manager = std::make_unique<KokoroAneManager>(variant, std::nullopt, models, KokoroAneComputeUnits::defaults(),
                                                     store, KokoroAneVersion::legacy);
        manager->initialize();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SpanishLongText(benchmark::State& state) {
    // Fetched before the timed loop, so writing the files and building the manager stay out of the
    // figure.
    Fixture& f = fixture();
    size_t chunks = 0;
    for (auto _ : state) {
        // Clearing the run log per call makes the count of "albert" entries cover this call only.
        // The counter keeps the last iteration's count.
        f.chain.ran.clear();
        const auto result = f.manager->synthesizeDetailed(f.text);
        benchmark::DoNotOptimize(result.samples.data());
        chunks = static_cast<size_t>(std::count(f.chain.ran.begin(), f.chain.ran.end(), "albert"));
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    // Five iterations of a text of at least 40,960 bytes give a little over 200 KB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_SpanishLongText)->Unit(benchmark::kMillisecond)->Iterations(5);

void printFigure() {
    Fixture& f = fixture();
    // The run count defaults to 7, and the printed chunk count comes from the last run.
    bench::pinToOneCore();
    const int runs = bench::runCount(7);
    std::vector<bench::RunTime> times;
    size_t chunks = 0;
    for (int i = 0; i < runs; ++i) {
        f.chain.ran.clear();
        times.push_back(bench::timeInProcess([&] { benchmark::DoNotOptimize(f.manager->synthesizeDetailed(f.text).samples.data()); }));
        chunks = static_cast<size_t>(std::count(f.chain.ran.begin(), f.chain.ran.end(), "albert"));
    }
    std::printf("figure | Kokoro Spanish front end and chunk path, %zu KB text in %zu chunks, median of %d | "
                "%.1f ms per call, CPU %.1f ms\n",
                f.text.size() / 1024, chunks, runs, 1000 * bench::median(bench::walls(times)),
                1000 * bench::median(bench::cpus(times)));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Reuses the static fixture from the benchmarks, so the files and the manager are built once
    // per process.
    printFigure();
    return 0;
}
