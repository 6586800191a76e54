// Loading on the compiler's own stack: the deepest program the code check admits loads and runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/CompilerStack.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ZipArchiveCheck.hpp"
#include "Support/CraftedCode.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipEntries.hpp"

namespace {

namespace fs = std::filesystem;
namespace crafted = quillet::test::crafted;
using namespace platform::ml;

const fs::path kDecoder = fs::path(QUILLET_COMMITTED_MODELS) / "parakeet-tdt-0.6b-v3" / "Decoder.mlmodelc";

// The committed Decoder with `program` added to its code, as a bundle in `folder`.
fs::path decoderWith(const fs::path& folder, const crafted::ProgramAtTheBounds& program) {
    auto entries = quillet::test::zipEntries(quillet::test::readFile(kDecoder / "model.pt"));
    quillet::test::entryNamed(entries, "model/code/__torch__/asr_model.py").data += program.methods;
    entries.push_back({"model/code/__torch__/deep.py", program.deepModule});
    fs::create_directories(folder);
    fs::copy_file(kDecoder / "model.json", folder / "model.json");
    quillet::test::writeFile(folder / "model.pt", quillet::test::zipArchive(entries));
    return folder;
}

// Every kind of nesting the check bounds at its bound on one path of the compiler's recursion took 80 MB
// of stack to load, ten times a main thread's. Past any one bound the check refuses it.
TEST(CompilerStack, TheDeepestProgramTheCodeCheckAdmitsLoadsAndRuns) {
    quillet::test::TempDir temp;
    const fs::path deepest = decoderWith(temp / "Deepest.mlmodelc", crafted::programAtTheBounds());
    ASSERT_EQ(detail::zipArchiveFault(deepest / "model.pt"), std::nullopt);
    for (const auto& [levels, ternaries] : {std::pair{62, 226}, std::pair{61, 229}}) {
        const fs::path past =
            decoderWith(temp / ("Past" + std::to_string(levels) + "-" + std::to_string(ternaries)),
                        crafted::programAtTheBounds(levels, ternaries));
        EXPECT_NE(detail::zipArchiveFault(past / "model.pt"), std::nullopt)
            << levels << " levels, " << ternaries;
    }

    const auto model = Model::load(deepest);
    FeatureProvider::Dictionary inputs;
    for (const auto& input : model->description().inputs)
        inputs.emplace(input.name, MultiArray(input.shape, input.dataType));
    const auto outputs = model->prediction(FeatureProvider(std::move(inputs)));
    EXPECT_EQ(outputs.multiArray("decoder").shape(), (Shape{1, 640, 1}));
}

// About 32 MB of frames, four times a thread's default stack.
[[gnu::noinline]] std::uintptr_t deepest(int levels) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(levels);
    const std::uintptr_t below = levels > 0 ? deepest(levels - 1) : reinterpret_cast<std::uintptr_t>(frame);
    return below + static_cast<std::uintptr_t>(frame[0] - static_cast<char>(levels));
}

// Callers at once each get a stack of their own, deep enough for what a thread's could not hold, and
// what their work throws comes back to them.
TEST(CompilerStack, EachCallerRunsOnADeepStackOfItsOwnAndGetsItsFailureBack) {
    constexpr int callers = 4;
    std::vector<std::uintptr_t> bottoms(callers);
    std::vector<std::string> failures(callers);
    std::latch allIn(callers);  // so that they all hold a stack at once
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                try {
                    detail::onCompilerStack([&] {
                        bottoms[i] = deepest(32 * 1024);
                        allIn.arrive_and_wait();
                        throw std::runtime_error("failed " + std::to_string(i));
                    });
                } catch (const std::runtime_error& error) {
                    failures[i] = error.what();
                }
            });
        }
    }
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(failures[i], "failed " + std::to_string(i));
        for (int j = 0; j < i; ++j) {
            const std::uintptr_t apart =
                bottoms[i] > bottoms[j] ? bottoms[i] - bottoms[j] : bottoms[j] - bottoms[i];
            EXPECT_GT(apart, std::uintptr_t{32} << 20)
                << "callers " << i << " and " << j << " shared a stack";
        }
    }
}

}  // namespace
