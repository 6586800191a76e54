/*
 * Writes a throwaway streaming end-of-utterance model folder from scripted bundles and checks how
 * StreamingEouAsrManager loads and decodes it. The fused-decoder switch is read from
 * VOCALITH_EOU_FUSED, so each case runs in a forked child that sets or unsets the variable without
 * leaking it to later cases. The transcript, usesFusedDecoder() and captured stderr together show
 * which decoding path ran and whether a fallback warning was printed. A second test loads the same
 * folder placed under the Repo folder name inside a base directory.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using quillet::test::CaptureFd;
using quillet::test::TempDir;

// A model folder for 160 ms chunks whose reference joint only ever says blank, while the fused model says
// token 5 ("fused") once per stream: the transcript tells which path decoded.
void writeModelFolder(const std::filesystem::path& folder, bool withFused) {
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    ml::ModelDescription encoder;
    // Input shapes fixed for 160 ms chunks: a 128 × 17 audio signal, a 128 × 16 pre-cache and
    // 17-layer channel and time caches.
    encoder.inputs = {{"audio_signal", f32, {1, 128, 17}, {}, {}},
                      {"audio_length", i32, {1}, {}, {}},
                      {"pre_cache", f32, {1, 128, 16}, {}, {}},
                      {"cache_last_channel", f32, {17, 1, 70, 512}, {}, {}},
                      {"cache_last_time", f32, {17, 1, 512, 8}, {}, {}},
                      {"cache_last_channel_len", i32, {1}, {}, {}}};
    // The encoder returns zeros, so nothing in the audio decides the tokens; only the joint or
    // fused model does.
    encoder.outputs = {{"encoded_output", f32, {1, 2, 2}, {}, {}}};
    ml::BundleBuilder::write(folder / "streaming_encoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"encoded_output": torch.zeros(1, 2, 2)}
)",
                             encoder);

    ml::ModelDescription decoder;
    decoder.inputs = {{"targets", i32, {1, 1}, {}, {}},
                      {"target_length", i32, {1}, {}, {}},
                      {"h_in", f32, {1, 1, 640}, {}, {}},
                      {"c_in", f32, {1, 1, 640}, {}, {}}};
    decoder.outputs = {{"decoder", f32, {1, 1, 1}, {}, {}},
                       {"h_out", f32, {1, 1, 640}, {}, {}},
                       {"c_out", f32, {1, 1, 640}, {}, {}}};
    // The decoder echoes its target as its output and passes the h and c states through unchanged.
    ml::BundleBuilder::write(folder / "decoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"decoder": inputs["targets"].float().reshape(1, 1, 1), "h_out": inputs["h_in"], "c_out": inputs["c_in"]}
)",
                             decoder);

    ml::ModelDescription joint;
    joint.inputs = {{"encoder_step", f32, {1, 2, 1}, {}, {}}, {"decoder_step", f32, {1, 1, 1}, {}, {}}};
    joint.outputs = {{"token_id", i32, {1}, {}, {}}};
    // The joint always answers 1026, the blank of the comment above, so the reference path emits
    // no text.
    ml::BundleBuilder::write(folder / "joint_decision.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"token_id": torch.zeros(1) + 1026.0}
)",
                             joint);

    if (withFused) {
        ml::ModelDescription fused;
        fused.inputs = {{"targets", i32, {1, 1}, {}, {}},
                        {"h_in", f32, {1, 1, 640}, {}, {}},
                        {"c_in", f32, {1, 1, 640}, {}, {}},
                        {"encoder_step", f32, {1, 2, 1}, {}, {}}};
        fused.outputs = {{"token_id", i32, {1}, {}, {}},
                         {"h_out", f32, {1, 1, 640}, {}, {}},
                         {"c_out", f32, {1, 1, 640}, {}, {}}};
        // The fused model emits 5 only when fed target 1026. Once 5 has been fed back it answers
        // blank, so the test expects a single "fused".
        ml::BundleBuilder::write(folder / StreamingEouAsrManager::fusedModelFile, R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    t = inputs["targets"].reshape(1).float()
    token = torch.where(t == 1026.0, torch.zeros(1) + 5.0, torch.zeros(1) + 1026.0)
    return {"token_id": token, "h_out": inputs["h_in"], "c_out": inputs["c_in"]}
)",
                                 fused);
    }
    // Only id 5 is in the vocabulary, so a non-empty transcript can only be "fused" from the fused
    // path.
    std::ofstream(folder / "vocab.json") << R"({"5": "▁fused"})";
}

// Runs `check` in a child process with VOCALITH_EOU_FUSED set to `value` (unset when absent), since the
// switch is read from the environment; returns the child's exit status.
int inChild(const std::optional<std::string>& value, const std::function<bool()>& check) {
    // Flushing before fork keeps stdio text buffered in the parent from being written a second
    // time by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (value)
            setenv("VOCALITH_EOU_FUSED", value->c_str(), 1);
        else
            unsetenv("VOCALITH_EOU_FUSED");
        // A throwing check counts as a failure and its message goes to stderr instead of escaping
        // the child.
        bool passed = false;
        try {
            passed = check();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed: %s\n", error.what());
        }
        std::fflush(nullptr);
        // _exit skips atexit handlers and stdio flushing in the child's copy of the test process,
        // hence the explicit flush just before.
        _exit(passed ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell convention: a normal exit yields its code, and death by a signal yields
    // 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EouModelFolderTests, FusedDecoderIsUsedOnlyWhenTheSwitchIsExactlyOne) {
    struct Case {
        std::optional<std::string> value;
        bool withFused;
        bool fusedExpected;
        bool warningExpected;
    };
    // The fused decoder is used only for exactly "1" with the file present. Unset or "true" fall
    // back silently, and "1" without the file falls back with a warning.
    const Case cases[] = {
        {"1", true, true, false},
        {std::nullopt, true, false, false},
        {"true", true, false, false},
        {"1", false, false, true},
    };
    for (const auto& c : cases) {
        const int status = inChild(c.value, [&] {
            TempDir dir;
            writeModelFolder(dir.path(), c.withFused);
            StreamingEouAsrManager manager;
            // Only output written during loadModels is captured, so the warning check looks at
            // loading alone.
            CaptureFd err;
            manager.loadModels(dir.path());
            const std::string warnings = err.finish();
            // 0.1 s of silence is enough to queue one chunk (processedChunks is 1 in the next
            // test), which finish() decodes.
            manager.injectSilence(0.1);
            const std::string text = manager.finish();
            const bool warned = warnings.find("using reference decoder+joint path") != std::string::npos;
            if (manager.usesFusedDecoder() != c.fusedExpected || text != (c.fusedExpected ? "fused" : "") ||
                warned != c.warningExpected) {
                std::fprintf(stderr, "fused=%d text='%s' warned=%d\n", manager.usesFusedDecoder(),
                             text.c_str(), warned);
                return false;
            }
            return true;
        });
        EXPECT_EQ(status, 0) << (c.value ? *c.value : "(unset)") << (c.withFused ? " with" : " without")
                             << " fused model";
    }
}

TEST(EouModelFolderTests, LoadsThroughTheHubFromAFilledCache) {
    TempDir dir;
    const std::filesystem::path base = dir / "eou";
    // The folder sits under the name Repo gives parakeetEou160, and loadModels is given the base
    // directory with std::nullopt as its second argument.
    writeModelFolder(base / Repo(Repo::parakeetEou160).folderName(), false);
    StreamingEouAsrManager manager;
    manager.loadModels(base, std::nullopt);
    manager.injectSilence(0.1);
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.processedChunks(), 1);
}

}  // namespace
}  // namespace vocalith
