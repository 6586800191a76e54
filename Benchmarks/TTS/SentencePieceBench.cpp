// SentencePiece encoding of 10 MB of meeting prose, line by line, against Debian's spm_encode on the same
// model file and the same text file, both on one core. Our side loads the model, encodes every line and
// writes the ids as text, as the peer does.
//
//   tts_sentencepiece_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "Vocalith/TTS/PocketTTS/SentencePieceModelFile.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace {

// 10 × 1024 × 1024 = 10,485,760 bytes, counting each line's newline.
constexpr size_t kTextBytes = 10 * 1024 * 1024;

// state is taken by reference, so successive calls continue one reproducible sequence from the
// caller's seed. It also advances through unsigned wraparound, modulo 2^32.
std::string proseLine(uint32_t& state) {
    static const std::vector<std::string> words = {"the",         "meeting",
                                                   "notes",       "and",
                                                   "of",          "to",
                                                   "a",           "we",
                                                   "quarterly",   "review",
                                                   "speaker",     "transcript",
                                                   "budget",      "forecast",
                                                   "engineering", "roadmap",
                                                   "customer",    "feedback",
                                                   "action",      "items",
                                                   "follow-up",   "Monday",
                                                   "Tuesday",     "agenda",
                                                   "caf\u00E9",   "r\u00E9sum\u00E9",
                                                   "na\u00EFve",  "Z\u00FCrich",
                                                   "co-operate",  "don't",
                                                   "it's",        "we'll",
                                                   "(draft)",     "Q3",
                                                   "2024",        "42",
                                                   "3.5%",        "$1,200",
                                                   "e-mail",      "okay,",
                                                   "right.",      "so",
                                                   "basically",   "I",
                                                   "think",       "that",
                                                   "should",      "be",
                                                   "fine",        "latency",
                                                   "release",     "candidate"};
    std::string line;
    // Read before the first step, so a line has 6 to 23 words: 6 + state % 18.
    const int count = 6 + static_cast<int>(state % 18);
    for (int w = 0; w < count; ++w) {
        // One linear congruential step. The index below drops the low eight bits, whose period in
        // a power-of-two-modulus generator is short.
        state = state * 1664525u + 1013904223u;
        if (w) line += ' ';
        line += words[(state >> 8) % words.size()];
    }
    return line;
}

// The corpus and the text come from one generator seeded with 7, so the text continues past the
// corpus lines rather than repeating them, and is the same on every run.
struct Fixture {
    bench::ScratchFolder folder;
    std::string modelPath, textPath;
    std::vector<std::string> lines;
    bool ready = false;

    Fixture() {
        uint32_t state = 7;
        {
            std::ofstream corpus(folder.path() / "corpus.txt");
            for (int i = 0; i < 20000; ++i) corpus << proseLine(state) << '\n';
        }
        size_t bytes = 0;
        while (bytes < kTextBytes) {
            lines.push_back(proseLine(state));
            // Counting the newline keeps the total equal to the size of text.txt, and the loop
            // stops at the first line that reaches 10 MiB.
            bytes += lines.back().size() + 1;
        }
        textPath = (folder.path() / "text.txt").string();
        {
            // Closed at the end of the scope, so spm_encode reads the complete file.
            std::ofstream text(textPath);
            for (const auto& line : lines) text << line << '\n';
        }
        const std::string prefix = (folder.path() / "m").string();
        modelPath = prefix + ".model";
        // Trains a unigram model with 2,000 pieces, byte fallback, identity normalisation and
        // spaces kept as written.
        const auto trained = bench::timeProcess(
            {"spm_train", "--input=" + (folder.path() / "corpus.txt").string(), "--model_prefix=" + prefix,
             "--model_type=unigram", "--vocab_size=2000", "--hard_vocab_limit=false", "--byte_fallback=true",
             "--normalization_rule_name=identity", "--remove_extra_whitespaces=false", "--minloglevel=2"});
        // ready is false when the process did not run or left no model file. The benchmarks then
        // skip and the comparison prints "not measured".
        ready = trained.has_value() && std::ifstream(modelPath).good();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<uint8_t> readModel(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Our side of the comparison: load, encode every line, write the ids as spm_encode's id format does.
void encodeFile(const Fixture& f, const char* output = "/dev/null") {
    const auto bytes = readModel(f.modelPath);
    const vocalith::SentencePieceTokenizer tokenizer(bytes);
    // Each line's ids are joined by single spaces and ended with a newline. The default output of
    // /dev/null keeps the cost of writing without keeping the bytes.
    bench::convertLines(f.textPath, output, [&](const std::string& line, std::string& out) {
        const auto ids = tokenizer.encode(line);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(ids[i]);
        }
        out += '\n';
    });
}

void BM_EncodeLines(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("spm_train is not installed or failed");
        return;
    }
    // The model is loaded once outside the loop, so this figure is encoding alone, unlike
    // encodeFile.
    const auto bytes = readModel(f.modelPath);
    const vocalith::SentencePieceTokenizer tokenizer(bytes);
    size_t processed = 0;
    for (auto _ : state) {
        for (const auto& line : f.lines) {
            auto ids = tokenizer.encode(line);
            benchmark::DoNotOptimize(ids.data());
            processed += line.size() + 1;
        }
    }
    // processed adds up over all iterations, so it is already the total the counter expects, about
    // 3 × 10 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_EncodeLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1 MB of "é" written composed (argument 0) or as e + U+0301 (argument 1), against pieces of 1 to 32 "é":
// every decomposed candidate of up to 64 scalars may be a piece. The two should cost alike.
void BM_EncodeAccentedText(benchmark::State& state) {
    using Model = quillet::test::SentencePieceModelFile;
    // The three single pieces let any text be covered. Pieces of k copies of "é" score -1 - 0.01k,
    // from -1.01 for one copy to -1.32 for 32, built by growing the same string.
    std::vector<Model::Piece> pieces = {{"\u2581", -1.f}, {"e", -5.f}, {"\u0301", -5.f}};
    std::string piece;
    for (int k = 1; k <= 32; ++k) pieces.push_back({piece += "\u00E9", -1.f - 0.01f * static_cast<float>(k)});
    const auto bytes = Model::model(pieces);
    const vocalith::SentencePieceTokenizer tokenizer(bytes);
    const bool decomposed = state.range(0) != 0;
    std::string text;
    while (text.size() < 1024 * 1024) text += decomposed ? "e\u0301" : "\u00E9";
    for (auto _ : state) {
        auto ids = tokenizer.encode(text);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetLabel(decomposed ? "decomposed" : "composed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Runs the composed text (0) and the decomposed text (1), three iterations each.
BENCHMARK(BM_EncodeAccentedText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void compareWithSpmEncode() {
    Fixture& f = fixture();
    if (!f.ready) {
        std::printf(
            "ratio | SentencePiece encoding of 10 MB | not measured | peer: spm_encode (not installed)\n");
        return;
    }
    bench::pinToOneCore();
    // The comparison only counts when both sides give the same ids.
    const std::string oursPath = (f.folder.path() / "ours.ids").string(),
                      peerPath = (f.folder.path() / "peer.ids").string();
    // Writes both id files once before any timing. A mismatch prints NO but does not stop the
    // timed runs.
    encodeFile(f, oursPath.c_str());
    bench::timeProcess(
        {"spm_encode", "--model=" + f.modelPath, "--output_format=id", "--input=" + f.textPath}, peerPath);
    std::printf("figure | SentencePiece ids of 10 MB identical to spm_encode's | %s\n",
                bench::sameNonEmptyContents(oursPath, peerPath) ? "yes" : "NO");
    const int runs = bench::runCount(5);
    std::vector<bench::RunTime> ours, peer;
    // Each round times our side first, then spm_encode; peer runs that return no time are dropped,
    // so peer may hold fewer runs than ours.
    for (int i = 0; i < runs; ++i) {
        ours.push_back(bench::timeInProcess([&] { encodeFile(f); }));
        const std::string input = "--input=" + f.textPath;
        if (auto run =
                bench::timeProcess({"spm_encode", "--model=" + f.modelPath, "--output_format=id", input}))
            peer.push_back(*run);
    }
    bench::printRatio("SentencePiece encoding of 10 MB, load and write included", ours, peer,
                      "spm_encode --output_format=id, same model and text file, one core");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The fixture is built on first use, so if every benchmark is filtered out it is built here,
    // before any timing.
    compareWithSpmEncode();
    return 0;
}
