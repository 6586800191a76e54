// Japanese segmentation of 1 MB of text, line by line, against Debian's mecab on the same compiled
// dictionary and the same text file, both on one core. Our side loads the dictionary, segments every line
// and writes the words separated by spaces, as the peer's -Owakati output does.
//
//   tts_japanese_tokenizer_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

namespace {

// The fixture keeps adding lines until this byte count, newlines included, is reached, so the text
// file ends slightly over 1 MiB.
constexpr size_t kTextBytes = 1024 * 1024;
// Debian's install path for the UTF-8 ipadic; both sides read this one compiled dictionary, and
// everything is skipped when its sys.dic is absent.
const char* const kDictionary = "/var/lib/mecab/dic/ipadic-utf8";

// Lines of phrases drawn at random: kanji compounds, kana, katakana loanwords, digits and Latin words.
std::string japaneseLine(uint32_t& state) {
    static const std::vector<std::string> phrases = {
        "今日は", "会議の", "議事録を", "作成しました。", "来週の", "予定について", "確認してください。",
        "新しい", "プロジェクトが", "始まります", "売上は", "前年比で", "１２％", "増加した。", "私たちは",
        "お客様の", "フィードバックを", "もとに", "改善を", "進めています", "東京", "大阪", "名古屋", "に",
        "出張", "する", "予定です", "ソフトウェア", "アップデート", "の", "リリース", "は", "三月", "十五日",
        "午後3時", "から", "2024年", "iPhone", "API", "について", "説明", "が", "ありました", "、", "。",
        "ええと", "そうですね", "たぶん", "大丈夫だと", "思います", "ワークショップ", "参加者", "は", "約",
        "三十名", "でした", "「", "」", "ありがとう", "ございます", "すもももももももものうち", "形態素解析"};
    std::string line;
    // Each line has 6 to 25 phrases, chosen by the state before it advances: a state of 11 gives 6
    // + 11 = 17 phrases.
    const int count = 6 + static_cast<int>(state % 20);
    for (int w = 0; w < count; ++w) {
        // A linear congruential step that wraps modulo 2^32 through unsigned arithmetic; the shift
        // drops the low bits, which repeat with short periods in such generators.
        state = state * 1664525u + 1013904223u;
        line += phrases[(state >> 8) % phrases.size()];
    }
    return line;
}

// Built once, on first use through fixture(): the in-memory lines feed BM_SegmentLines, and the
// file on disk feeds both sides of the mecab comparison.
struct Fixture {
    bench::ScratchFolder folder;
    std::string textPath;
    std::vector<std::string> lines;
    bool ready = false;

    Fixture() {
        // A fixed seed, so every run generates the same text.
        uint32_t state = 11;
        size_t bytes = 0;
        while (bytes < kTextBytes) {
            lines.push_back(japaneseLine(state));
            // The +1 counts the newline written after each line.
            bytes += lines.back().size() + 1;
        }
        textPath = (folder.path() / "text.txt").string();
        std::ofstream text(textPath);
        for (const auto& line : lines) text << line << '\n';
        // Only the dictionary's presence decides readiness; the text file is written either way.
        ready = std::filesystem::exists(std::filesystem::path(kDictionary) / "sys.dic");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Our side of the comparison: load, segment every line, write the words as -Owakati does.
void segmentFile(const Fixture& f, const char* output = "/dev/null") {
    // The dictionary is loaded inside each call, so every timed run includes loading, as the peer
    // process does too.
    const vocalith::JapaneseTokenizer tokenizer(std::make_shared<vocalith::JapaneseMecabDictionary>(kDictionary));
    bench::convertLines(f.textPath, output, [&](const std::string& line, std::string& out) {
        for (const auto& word : tokenizer.tokenize(line)) {
            // Every word, the last included, is followed by a space before the newline, the layout
            // compared byte for byte with mecab's -Owakati file.
            out += word.surface;
            out += ' ';
        }
        out += '\n';
    });
}

void BM_SegmentLines(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("mecab-ipadic-utf8 is not installed");
        return;
    }
    // The tokenizer is built before the loop, so this benchmark times segmentation alone, unlike
    // segmentFile.
    const vocalith::JapaneseTokenizer tokenizer(std::make_shared<vocalith::JapaneseMecabDictionary>(kDictionary));
    size_t processed = 0;
    for (auto _ : state) {
        for (const auto& line : f.lines) {
            auto words = tokenizer.tokenize(line);
            benchmark::DoNotOptimize(words.data());
            processed += line.size() + 1;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_SegmentLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void compareWithMecab() {
    Fixture& f = fixture();
    const std::string peerName = "mecab -Owakati, same compiled dictionary and text file, one core";
    if (!f.ready) {
        std::printf("ratio | Japanese segmentation of 1 MB | not measured | peer: mecab (not installed)\n");
        return;
    }
    // Pinned before either side runs, so the spawned mecab inherits the same single core.
    bench::pinToOneCore();
    const auto peerWords = [&] {
        // -r /dev/null gives mecab an empty resource file; -d selects the same dictionary as ours.
        return std::vector<std::string>{"mecab", "-r", "/dev/null", "-d", kDictionary, "-Owakati", f.textPath};
    };
    // The comparison only counts when both sides give the same words.
    const std::string oursPath = (f.folder.path() / "ours.txt").string(), peerPath = (f.folder.path() / "peer.txt").string();
    // One untimed run per side writes real output for the equality check; the timed runs below
    // write to /dev/null.
    segmentFile(f, oursPath.c_str());
    bench::timeProcess(peerWords(), peerPath);
    const bool same = bench::sameNonEmptyContents(oursPath, peerPath);
    std::printf("figure | Japanese segmentation of 1 MB identical to mecab's | %s\n", same ? "yes" : "NO");
    if (!same) {
        std::ifstream a(oursPath), b(peerPath);
        std::string lineA, lineB;
        while (std::getline(b, lineB)) {
            if (!std::getline(a, lineA) || lineA != lineB) {
                std::printf("first difference: ours \"%s\", mecab \"%s\"\n", lineA.c_str(), lineB.c_str());
                break;
            }
        }
    }
    const int runs = bench::runCount(5);
    std::vector<bench::RunTime> ours, peer;
    for (int i = 0; i < runs; ++i) {
        // Both sides take turns each round; a failed mecab run is left out, so the peer may have
        // fewer runs, which printRatio reports.
        ours.push_back(bench::timeInProcess([&] { segmentFile(f); }));
        if (auto run = bench::timeProcess(peerWords())) peer.push_back(*run);
    }
    bench::printRatio("Japanese segmentation of 1 MB, load and write included", ours, peer, peerName);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the benchmark library has finished, so the pinning inside touches only the
    // comparison.
    compareWithMecab();
    return 0;
}
