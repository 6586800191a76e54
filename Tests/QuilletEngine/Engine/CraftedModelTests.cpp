// The committed models rewritten into archives whose every checksum is right but whose content attacks
// the loader (or holds damage that still runs), given to the engine as a process: it ends without a
// signal, within a bound on memory, and reports the model damaged or works.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.hpp"
#include "Support/CraftedCode.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipEntries.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
namespace crafted = test::crafted;

// Committed model folders; SetUp copies them into each test's temporary Models folder, so crafting
// a program never touches these.
const fs::path craftedModelsSource = QUILLET_COMMITTED_MODELS;
const std::string craftedAsrFolder = "parakeet-tdt-0.6b-v3";
const std::string craftedDiarizerFolder = "speaker-diarization";
// A damaged model is refused at load: LibTorch (about 160 MB) and the models loaded before it, far below
// this. The attacks made the engine take 3 to 6.5 GB.
constexpr long kCraftedPeakKilobytes = 1024 * 1024;

// The Decoder program's TorchScript source inside its archive, the default file craftedCode
// appends to.
const std::string craftedDecoderCode = "model/code/__torch__/asr_model.py";

using CraftedChange = std::function<void(std::string& program)>;

// `change` applied to the archive's entries, and the archive written again.
CraftedChange craftedEntries(std::function<void(std::vector<test::ZipEntry>&)> change) {
    // Unpacks every entry of the zip archive held in program, lets change edit, add or remove
    // entries, and rebuilds the archive in place; most crafted programs below are built this way.
    return [change](std::string& program) {
        auto all = test::zipEntries(program);
        change(all);
        program = test::zipArchive(all);
    };
}

// `code` added to the source file `file` of the program.
CraftedChange craftedCode(const std::string& code, const std::string& file = craftedDecoderCode) {
    // Captures by value because the change runs later, after this call has returned; the code goes
    // at the end of the file's current text.
    return craftedEntries([=](auto& all) { test::entryNamed(all, file).data += code; });
}

// An entry of `megabytes` of zeros, deflated to a few hundred kilobytes, in place of `name`'s.
CraftedChange craftedInflating(const std::string& name, int megabytes) {
    return craftedEntries([=](auto& all) {
        // Drops every entry of that name first, so the archive ends with exactly one entry by that
        // name.
        std::erase_if(all, [&](const test::ZipEntry& entry) { return entry.name == name; });
        // megabytes << 20 zero characters and a final "3": for 100 that is 104857600 + 1 =
        // 104857601 bytes, marked to be deflated so the archive itself stays small.
        all.push_back({name, std::string(static_cast<std::size_t>(megabytes) << 20, '0') + "3", true});
    });
}

// The storage record keys of every tensor the pickle saves under `attribute`.
std::vector<std::string> craftedRecordKeys(const std::string& pickle, const std::string& attribute) {
    // The attribute name as the pickle stores a text: "X", its length in four little-endian bytes,
    // then the name; for "running_var" that is X, 11, 0, 0, 0, running_var.
    std::string name = "X";
    for (int i = 0; i < 4; ++i) name += static_cast<char>(attribute.size() >> (8 * i) & 0xFF);
    name += attribute;
    std::vector<std::string> keys;
    // Every occurrence is searched, so an attribute saved by many modules yields one key per
    // occurrence.
    for (auto at = pickle.find(name); at != std::string::npos; at = pickle.find(name, at + 1)) {
        // The first text after it that is a number: the key of its storage.
        for (auto text = pickle.find('X', at + name.size());
             text != std::string::npos && text + 5 < pickle.size(); text = pickle.find('X', text + 1)) {
            // A candidate must be a text of 1 to 6 characters whose three high length bytes are
            // zero and which holds only digits, such as "X", 1, 0, 0, 0, "7"; the first one after
            // the name is its key, and text + 5 < size keeps the length bytes and one character
            // inside the pickle.
            const std::size_t length = static_cast<unsigned char>(pickle[text + 1]);
            if (length == 0 || length > 6 || pickle.compare(text + 2, 3, std::string(3, '\0')) != 0) continue;
            const std::string key = pickle.substr(text + 5, length);
            if (key.find_first_not_of("0123456789") != std::string::npos) continue;
            keys.push_back(key);
            break;
        }
    }
    return keys;
}

// Every float of the records of `attribute` (a normalisation's statistics) set to `value`.
CraftedChange craftedStatistics(const std::string& attribute, float value, bool justOne = false) {
    // Finds the storage keys of attribute in model/data.pkl, then overwrites the raw data entries
    // model/data/<key> of those keys; justOne keeps only the first key found.
    return [=](std::string& program) {
        auto all = test::zipEntries(program);
        auto keys = craftedRecordKeys(test::entryNamed(all, "model/data.pkl").data, attribute);
        // ASSERT_FALSE returns only from this lambda, so a missing attribute fails the test but
        // leaves program unchanged, and the case still runs with it.
        ASSERT_FALSE(keys.empty());
        if (justOne) keys.resize(1);
        program = test::withStoredEntriesChanged(
            program,
            [&](std::string_view entry) {
                for (const auto& key : keys) {
                    if (entry == "model/data/" + key) return true;
                }
                return false;
            },
            [&](std::string& data) {
                // Writes value into each whole four-byte slot in host byte order; a tail shorter
                // than four bytes keeps its old content.
                for (std::size_t i = 0; i + 4 <= data.size(); i += 4) std::memcpy(data.data() + i, &value, 4);
            });
    };
}

// Gives each test its own temporary folder holding a Models copy of both committed model folders
// and a tmp folder used as TMPDIR, so tests may damage models freely.
class CraftedModels : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(models);
        fs::create_directories(temp / "tmp");
        for (const auto& folder : {craftedAsrFolder, craftedDiarizerFolder}) {
            fs::copy(craftedModelsSource / folder, models / folder, fs::copy_options::recursive);
        }
    }

    // Each engine run starts in the temporary folder with temporary files under temp/tmp, the
    // registry set to hub, the other registry, token and models variables given no value, and at
    // most 120 s of processor time.
    test::EngineOptions options(const std::string& hub = "http://127.0.0.1:9") const {
        test::EngineOptions options;
        options.cwd = temp.path();
        options.env = {{"REGISTRY_URL", hub},
                       {"MODEL_REGISTRY_URL", std::nullopt},
                       {"HF_TOKEN", std::nullopt},
                       {"QUILLET_MODELS_DIR", std::nullopt},
                       {"TMPDIR", (temp / "tmp").string()},
                       {"OMP_WAIT_POLICY", "PASSIVE"}};
        options.processorSecondsLimit = 120;
        return options;
    }

    test::EngineRun command(const std::string& name, const std::string& hub = "http://127.0.0.1:9",
                            std::vector<std::string> extra = {}, std::uint64_t addressSpaceBytes = 0) {
        // transcribe reads the held-out speech file and any other command the diarization
        // conversation; the models folder is always the fixture's copy.
        const fs::path input = name == "transcribe"
                                   ? craftedModelsSource / "heldout" / "heldout-00.wav"
                                   : craftedModelsSource / "heldout-diarization" / "conversation1.wav";
        std::vector<std::string> words{name, "--input", input.string(), "--models-dir", models.string()};
        words.insert(words.end(), extra.begin(), extra.end());
        test::EngineOptions limited = options(hub);
        // Zero keeps the options' default, so only cases that name a limit get one.
        if (addressSpaceBytes != 0) limited.addressSpaceBytes = addressSpaceBytes;
        return test::runEngine(words, limited);
    }

    fs::path programOf(const std::string& folder, const std::string& bundle) const {
        // For example programOf("speaker-diarization", "FBank") is
        // Models/speaker-diarization/FBank.mlmodelc/model.pt, the archive a case rewrites.
        return models / folder / (bundle + ".mlmodelc") / "model.pt";
    }

    std::vector<fs::path> repairFolders() const {
        std::vector<fs::path> found;
        // Staging folders are recognised only by the ".repair-" prefix inside the diarizer folder;
        // this iterator throws if that folder is missing, which SetUp rules out.
        for (const auto& entry : fs::directory_iterator(models / craftedDiarizerFolder)) {
            if (entry.path().filename().string().starts_with(".repair-")) found.push_back(entry.path());
        }
        return found;
    }

    test::TempDir temp;
    // Declared after temp because members initialise in declaration order and this one is built
    // from temp's path.
    fs::path models = temp / "Models";
};

TEST_F(CraftedModels, EachIsReportedDamagedOrWorksWithoutASignalWithinBoundedMemory) {
    // Eight bytes, the first two set and the rest zero, that the bonus case writes over the eight
    // bytes following the text it finds.
    std::string nan(8, '\0');
    nan[0] = '\x7f';
    nan[1] = '\xf8';
    const struct {
        const char* name;
        std::string folder;
        std::string bundle;
        CraftedChange craft;
        std::string command;
        int exitCode;
        const char* says;
        std::uint64_t addressSpaceBytes = 0;  // a limit, so that an allocation past it fails
    } cases[] = {
        {"data.pkl renamed data.Pkl, with a memo gap (6.5 GB before)", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) {
             // Only one short run of the pickle's bytes and the entry's name change; with the name
             // data.Pkl the load still reports the memo entry, while the next case shows the name
             // DATA.PKL alone loads and works.
             test::replaceOnce(test::entryNamed(all, "model/data.pkl").data, std::string("q\x04.", 3),
                               std::string("r\x00\xc2\xeb\x0b.", 6));
             test::entryNamed(all, "model/data.pkl").name = "model/data.Pkl";
         }),
         "transcribe", 5, "stores memo entry 200000000"},
        {"data.pkl renamed DATA.PKL", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) { test::entryNamed(all, "model/data.pkl").name = "model/DATA.PKL"; }),
         "transcribe", 0, ""},
        {"a memo store after a mark, then a tensor past its storage (SIGSEGV before)", craftedDiarizerFolder,
         "FBank", craftedEntries([](auto& all) {
             std::string& pickle = test::entryNamed(all, "model/data.pkl").data;
             // Two edits to the FBank pickle, each replacing one byte run once, together give a
             // tensor the load must report as reaching past its storage.
             test::replaceOnce(pickle, std::string("}(X\x08\x00\x00\x00training", 14),
                               std::string("}(q\x00X\x08\x00\x00\x00training", 16));
             test::replaceOnce(pickle, std::string("Qq\x10K\x00", 5),
                               std::string("Qq\x10J\x00\xe1\xf5\x05", 8));
         }),
         "diarize", 5, "reaches past its storage"},
        {"a list attribute of 2.7 million items in a deflated pickle (3 GB before)", craftedAsrFolder,
         "Decoder", craftedEntries([](auto& all) {
             std::string batches;
             // Three groups of 900000 one-byte items, 3 × 900000 = 2,700,000 in all, put where the
             // matched bytes stood.
             for (int i = 0; i < 3; ++i) batches += "(" + std::string(900000, 'N') + "e";
             test::replaceOnce(test::entryNamed(all, "model/data.pkl").data, std::string("M\x80\x02u", 4),
                               std::string("M\x80\x02X\x02\x00\x00\x00zz]", 11) + batches + "u");
             // Stored deflated, so the archive stays small while the pickle it holds is large.
             test::entryNamed(all, "model/data.pkl").deflate = true;
         }),
         "transcribe", 5, "allocate more than"},
        {"200000 nested brackets in an unused method (SIGSEGV before)", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) {
             // The method is appended but never called; the load must refuse it anyway, as nesting
             // 200000 brackets.
             test::entryNamed(all, "model/code/__torch__/asr_model.py").data +=
                 "\n  def deep(self: __torch__.asr_model.DecoderBundle) -> int:\n    return " +
                 std::string(200000, '(') + "1" + std::string(200000, ')') + "\n";
         }),
         "transcribe", 5, "nests brackets"},
        {"every running variance of the Encoder infinite", craftedAsrFolder, "Encoder",
         craftedStatistics("running_var", std::numeric_limits<float>::infinity()), "transcribe", 5,
         "running_var"},
        {"the word search's bonus NaN", craftedAsrFolder, "Encoder",
         [&](std::string& program) {
             program = test::withStoredEntriesChanged(
                 program, [](std::string_view entry) { return entry == "model/data.pkl"; },
                 [&](std::string& pickle) {
                     // If the bytes are absent, ASSERT_NE fails the test and returns from this
                     // lambda unchanged; 11 is the found text's length, so the eight replaced
                     // bytes follow it directly.
                     const auto at = pickle.find(std::string("bonusr\xb4\x02\x00\x00G", 11));
                     ASSERT_NE(at, std::string::npos);
                     pickle.replace(at + 11, 8, nan);
                 });
         },
         "transcribe", 5, "not finite (NaN)"},
        {"every running variance of the Segmentation infinite", craftedDiarizerFolder, "Segmentation",
         craftedStatistics("running_var", std::numeric_limits<float>::infinity()), "diarize", 5,
         "running_var"},
        {"one running mean of the Embedding minus infinity", craftedDiarizerFolder, "Embedding",
         craftedStatistics("running_mean", -std::numeric_limits<float>::infinity(), true), "diarize", 5,
         "running_mean"},
        {"the Segmentation's statistics kept as plain attributes, every running variance infinite (exit 0 "
         "before)",
         craftedDiarizerFolder, "Segmentation",
         [](std::string& program) {
             // Two changes in order: the "running_var" names are blanked out of every batchnorm
             // .py file, then every running_var storage is set to infinity, so the statistics
             // become plain attributes that must still be checked.
             craftedEntries([](auto& all) {
                 for (auto& entry : all) {
                     if (entry.name.find("batchnorm") == std::string::npos || !entry.name.ends_with(".py"))
                         continue;
                     // The same length, so that the debug records' source ranges still fit.
                     test::replaceOnce(entry.data, "\"running_var\", ", "               ");
                 }
             })(program);
             craftedStatistics("running_var", std::numeric_limits<float>::infinity())(program);
         },
         "diarize", 5, "statistic '"},
        {"an infinite epsilon in the Encoder's normalisations (exit 0 before)", craftedAsrFolder, "Encoder",
         craftedEntries([](auto& all) {
             // The epsilon text becomes "inf" padded with spaces to the same 22 characters, and
             // the expected message names aten::batch_norm.
             test::replaceOnce(
                 test::entryNamed(all, "model/code/__torch__/torch/nn/modules/batchnorm.py").data,
                 "1.0000000000000001e-05, )", "inf                   , )");
         }),
         "transcribe", 5, "computes with inf in aten::batch_norm"},
        {"a type comment nesting 20000 brackets (SIGSEGV before)", craftedAsrFolder, "Decoder",
         craftedCode(crafted::typeCommentBrackets(20000)), "transcribe", 5, "nests brackets"},
        {"the same type comment in the FBank (SIGSEGV before)", craftedDiarizerFolder, "FBank",
         craftedCode(crafted::typeCommentBrackets(20000), "model/code/__torch__.py"), "diarize", 5,
         "nests brackets"},
        {"a type comment of 200000 operators (SIGSEGV before)", craftedAsrFolder, "Decoder",
         craftedCode(crafted::typeCommentOperators(200000)), "transcribe", 5, "operators or items"},
        {"3000 methods, each calling the next (SIGSEGV before)", craftedAsrFolder, "Decoder",
         craftedCode(crafted::methodChain(3000)), "transcribe", 5, "definitions one inside another"},
        {"3000 methods, each calling the next through getattr (loaded on the deep stack before)",
         craftedAsrFolder, "Decoder",
         craftedCode(crafted::methodChain(
             3000, [](int k) { return "getattr(self, \"a" + std::to_string(k) + "\")"; })),
         "transcribe", 5, "definitions one inside another"},
        {"3000 classes, each named in the last one's string annotation (loaded on the deep stack before)",
         craftedAsrFolder, "Decoder", craftedEntries([](auto& all) {
             // The Decoder source gains the code that names the first class, and a new module m.py
             // holds the 3000 classes, each named in a string annotation of the one before.
             test::entryNamed(all, craftedDecoderCode).data += crafted::kFirstNamedClassCalled;
             all.push_back({"model/code/__torch__/m.py", crafted::classesNamedInStrings(3000)});
         }),
         "transcribe", 5, "definitions one inside another"},
        {"500000 blank lines (SIGSEGV before)", craftedAsrFolder, "Decoder",
         craftedCode(crafted::blankLines(500000)), "transcribe", 5, "blank lines and comments in a row"},
        {"a tuple of 260000 items (16 s before)", craftedAsrFolder, "Decoder",
         craftedCode(crafted::tupleOf(260000)), "transcribe", 5, "operators or items"},
        {"blocks nested 574 deep by tabs", craftedAsrFolder, "Decoder",
         craftedCode(crafted::blocksByTabs(574)), "transcribe", 5, "nests blocks"},
        {"model/version inflating to 100 MB (read whole and copied, exit 0 before)", craftedAsrFolder,
         "Decoder", craftedInflating("model/version", 100), "transcribe", 5, "inflate to more than"},
        {"model/.data/version inflating to 100 MB (read whole and copied, exit 0 before)", craftedAsrFolder,
         "Decoder", craftedInflating("model/.data/version", 100), "transcribe", 5, "inflate to more than"},
        {"an entry no one reads inflating to 100 MB (inflated by the checksum, exit 0 before)",
         craftedAsrFolder, "Decoder", craftedInflating("model/extra/junk", 100), "transcribe", 5,
         "inflate to more than"},
        {"forward calling methods that each call the next twice, 17 deep (minutes before)", craftedAsrFolder,
         "Decoder", craftedEntries([](auto& all) {
             std::string& code = test::entryNamed(all, craftedDecoderCode).data;
             // decoderForwardCalling rewrites the source so forward calls d0, and
             // doublingCalls(17) appends the chain; two calls at each of 17 levels inline to at
             // least 2^17 = 131072 calls, past the 65536 the message names.
             code = crafted::decoderForwardCalling(code, "d0") + crafted::doublingCalls(17);
         }),
         "transcribe", 5, "grows to more than 65536 operations once its calls are inlined"},
        {"forward calling 40 methods, each from inside 62 blocks (8 s before)", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) {
             std::string& code = test::entryNamed(all, craftedDecoderCode).data;
             // Same hook, with 40 methods each called from inside 62 blocks; the expected message
             // counts block depth only once calls are inlined.
             code = crafted::decoderForwardCalling(code, "d0") + crafted::callsInsideBlocks(40, 62);
         }),
         "transcribe", 5, "nests blocks more than 256 deep once its calls are inlined"},
        {"every bound of the code check at once (80 MB of stack to load)", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) {
             // The one crafted Decoder expected to load and work with status 0: a program at each
             // bound of the check, split between extra Decoder methods and a new deep.py module.
             const auto program = crafted::programAtTheBounds();
             test::entryNamed(all, craftedDecoderCode).data += program.methods;
             all.push_back({"model/code/__torch__/deep.py", program.deepModule});
         }),
         "transcribe", 0, ""},
        {"the Decoder's width 600 million: 2.4 GB at its first prediction", craftedAsrFolder, "Decoder",
         craftedEntries([](auto& all) {
             // Paired with the 3 << 30 = 3221225472-byte address-space limit below, so the
             // prediction's allocation fails and surfaces as the damaged message rather than
             // ending the process.
             test::replaceOnce(test::entryNamed(all, "model/data.pkl").data, std::string("M\x80\x02u", 4),
                               std::string("J\x00\x46\xc3\x23u", 6));
         }),
         "transcribe", 5, "is damaged: its prediction ran out of memory", std::uint64_t{3} << 30},
    };
    // Each case crafts a copy of the program's good bytes, runs its command, checks for no signal,
    // the expected status and a peak under the bound, then writes the good bytes back so the next
    // case starts from the committed model.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer reserves terabytes of address space for itself.
        if (c.addressSpaceBytes != 0) continue;
#endif
        const fs::path program = programOf(c.folder, c.bundle);
        const std::string good = test::readFile(program);
        std::string crafted = good;
        c.craft(crafted);
        test::writeFile(program, crafted);
        const auto run = command(c.command, "http://127.0.0.1:9", {}, c.addressSpaceBytes);
        // Printed for every case, pass or fail; peakKilobytes / 1024 gives whole MB.
        std::cout << c.name << ": exit " << run.exitCode << ", peak " << run.peakKilobytes / 1024 << " MB, "
                  << run.processorSeconds << " s of processor\n";
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // kCraftedPeakKilobytes is 1024 × 1024 KB, that is 1 GiB.
        EXPECT_LT(run.peakKilobytes, kCraftedPeakKilobytes);
        if (c.exitCode == 5) {
            // A status 5 must name the bundle, as in "Decoder.mlmodelc is damaged: ", and contain
            // the case's text, and the crafted file must still be on disk byte for byte.
            for (const std::string& says : {c.bundle + ".mlmodelc is damaged: ", std::string(c.says)}) {
                EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
            }
            EXPECT_EQ(test::readFile(program), crafted) << "a damaged model is reported, not deleted";
        }
        // Reached even after a failed expectation, since EXPECT_* does not leave the loop.
        test::writeFile(program, good);
    }
}

// A hub that lists a crafted model with its right hashes: the download ends without a signal (it died of
// SIGSEGV before) and fails naming the damage, as fetching the hub's copy again cannot mend it; the file
// it leaves is refused the same way by every later run.
TEST_F(CraftedModels, ADownloadOfACraftedModelIsReportedDamaged) {
    // Repository path and revision the engine downloads the diarizer from; the hub serves every
    // file under them.
    const std::string repo = vocalith::Repo::diarizer.remotePath();
    const std::string revision = vocalith::Repo::diarizer.revision();
    const struct {
        const char* name;
        CraftedChange craft;
        const char* says;
    } cases[] = {
        {"a memo store after a mark, then a tensor past its storage", craftedEntries([](auto& all) {
             std::string& pickle = test::entryNamed(all, "model/data.pkl").data;
             test::replaceOnce(pickle, std::string("}(X\x08\x00\x00\x00training", 14),
                               std::string("}(q\x00X\x08\x00\x00\x00training", 16));
             test::replaceOnce(pickle, std::string("Qq\x10K\x00", 5),
                               std::string("Qq\x10J\x00\xe1\xf5\x05", 8));
         }),
         "entry 'model/data.pkl' gives a tensor that reaches past"},
        {"a type comment nesting 20000 brackets",
         craftedCode(crafted::typeCommentBrackets(20000), "model/code/__torch__.py"), "nests brackets"},
        {"model/version inflating to 100 MB", craftedInflating("model/version", 100), "inflate to more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestHub hub;
        // A fresh hub per case serves every file of the committed diarizer, with only
        // FBank.mlmodelc/model.pt crafted, so the hub's copy is the only source and holds the
        // damage.
        for (const auto& entry :
             fs::recursive_directory_iterator(craftedModelsSource / craftedDiarizerFolder)) {
            if (!entry.is_regular_file()) continue;
            const std::string path =
                fs::relative(entry.path(), craftedModelsSource / craftedDiarizerFolder).generic_string();
            std::string bytes = test::readFile(entry.path());
            if (path == "FBank.mlmodelc/model.pt") c.craft(bytes);
            hub.addFile(repo, path, bytes, {}, revision);
        }
        const fs::path fresh = temp / "Fresh";
        // Removed first, so each case downloads into an empty folder with nothing left by an
        // earlier case.
        fs::remove_all(fresh);
        const auto run = test::runEngine(
            {"models", "download", "--diarization", "--models-dir", fresh.string()}, options(hub.baseURL()));
        EXPECT_EQ(run.signal, 0);
        // Status 6 with download_failed on stderr, naming model.pt in FBank.mlmodelc as damaged
        // together with the case's text.
        EXPECT_EQ(run.exitCode, 6) << run.err;
        EXPECT_LT(run.peakKilobytes, kCraftedPeakKilobytes);
        EXPECT_NE(
            run.err.find(
                R"({"error":{"code":"download_failed","message":"Diarizer download failed: model bundle )"),
            std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("FBank.mlmodelc: model.pt is damaged: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;

        const fs::path input = craftedModelsSource / "heldout" / "heldout-00.wav";
        // A later diarize on the same folder, without --allow-download, fails with status 5, so
        // the downloaded file stays refused.
        const auto later = test::runEngine(
            {"diarize", "--input", input.string(), "--models-dir", fresh.string()}, options(hub.baseURL()));
        EXPECT_EQ(later.signal, 0);
        EXPECT_EQ(later.exitCode, 5) << later.err;
        EXPECT_NE(later.err.find("FBank.mlmodelc is damaged: "), std::string::npos) << later.err;
    }
}

// A repair killed while it fetches leaves its staging folder; the next load removes it, and the next
// repair completes with nothing left over.
TEST_F(CraftedModels, ARepairKilledMidTransferIsCleanedUpByTheNextRun) {
    test::TestHub hub;
    const std::string repo = vocalith::Repo::diarizer.remotePath();
    const std::string revision = vocalith::Repo::diarizer.revision();
    for (const auto& entry : fs::recursive_directory_iterator(craftedModelsSource / craftedDiarizerFolder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(repo,
                    fs::relative(entry.path(), craftedModelsSource / craftedDiarizerFolder).generic_string(),
                    test::readFile(entry.path()), {}, revision);
    }
    const std::string segmentation = "Segmentation.mlmodelc/model.pt";
    // The hub serves the Segmentation program slowly, leaving time to see part of it arrive and
    // kill the engine mid-transfer.
    hub.addFault(test::TestHub::resolvePath(repo, revision, segmentation), test::HubFault::slow(64 * 1024));
    // One bit flipped among the weights: a CRC-32 fails.
    const fs::path program = models / craftedDiarizerFolder / segmentation;
    std::string bytes = test::readFile(program);
    // One byte in the middle of the local copy gets its lowest bit flipped, 0x41 becoming 0x40 for
    // example, so the run with --allow-download starts a repair.
    bytes[bytes.size() / 2] ^= 0x01;
    test::writeFile(program, bytes);

    const fs::path input = craftedModelsSource / "heldout" / "heldout-00.wav";
    {
        test::EngineProcess repair(
            {"diarize", "--input", input.string(), "--models-dir", models.string(), "--allow-download"},
            options(hub.baseURL()));
        // True once any staging folder holds a non-empty .partial file; the error_code overloads
        // keep the scan from throwing while the engine creates and changes those files.
        const auto partialArrived = [&] {
            for (const auto& folder : repairFolders()) {
                std::error_code error;
                for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
                    if (entry.path().extension() == ".partial" && entry.file_size(error) > 0) return true;
                }
            }
            return false;
        };
        // Polls every 50 ms, at most 600 times, about 30 s, and stops early once the engine exits
        // or data has arrived.
        for (int i = 0; i < 600 && repair.running() && !partialArrived(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The kill must land mid-transfer; an engine that had already exited would leave nothing
        // to test.
        ASSERT_TRUE(repair.running()) << "the repair ended before it was killed";
        kill(repair.pid(), SIGKILL);
        repair.wait();
    }
    // SIGKILL gives the engine no chance to remove anything, so exactly one staging folder must
    // remain.
    ASSERT_EQ(repairFolders().size(), 1u);

    // A load without permission to download keeps the damaged model and removes the debris.
    const auto offline = test::runEngine(
        {"diarize", "--input", input.string(), "--models-dir", models.string()}, options(hub.baseURL()));
    EXPECT_EQ(offline.exitCode, 5) << offline.err;
    EXPECT_TRUE(repairFolders().empty());

    const auto repaired = test::runEngine(
        {"diarize", "--input", input.string(), "--models-dir", models.string(), "--allow-download"},
        options(hub.baseURL()));
    // With --allow-download the repair now completes: status 0, no staging folder left, and the
    // Segmentation program equal to the committed one.
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_TRUE(repairFolders().empty());
    EXPECT_EQ(test::readFile(program),
              test::readFile(craftedModelsSource / craftedDiarizerFolder / segmentation));
}

// Finite values no trained model holds, in the Encoder, which decodes inside itself: with them it computes
// NaN and answers as it does for silence, an empty transcript with exit 0. The load refuses them as
// damage, naming the model, with the way out.
TEST_F(CraftedModels, ImpossibleStatisticsAndWeightsInTheEncoderAreADamagedModel) {
    const struct {
        const char* name;
        CraftedChange craft;
        const char* says;
    } cases[] = {
        {"every running variance -1", craftedStatistics("running_var", -1.0f), "holds a negative variance"},
        {"every running variance 0", craftedStatistics("running_var", 0.0f),
         "holds a variance of zero throughout"},
        {"every running mean 3e38", craftedStatistics("running_mean", 3e38f),
         "holds a value of 2^64 or more"},
        {"one weight tensor 3e38", craftedStatistics("weight", 3e38f, true), "holds a value of 2^64 or more"},
    };
    // Every case rewrites the same Encoder program from the same good bytes; it is restored once
    // after the loop, and a final transcribe with status 0 shows the restored model works.
    const fs::path program = programOf(craftedAsrFolder, "Encoder");
    const std::string good = test::readFile(program);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string crafted = good;
        c.craft(crafted);
        test::writeFile(program, crafted);
        const auto run = command("transcribe");
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_EQ(run.out, "");
        // The message names the model, the case's damage and the way out through --allow-download;
        // stdout stays empty, so no empty transcript is written.
        for (const std::string& says :
             {std::string(
                  "Could not load Parakeet: Model parakeet-tdt-0.6b-v3/Encoder.mlmodelc is damaged: "),
              std::string(c.says),
              std::string(". Run with --allow-download to replace it with a fresh copy.")}) {
            EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
        }
        EXPECT_EQ(test::readFile(program), crafted) << "a damaged model is reported, not deleted";
    }
    test::writeFile(program, good);
    EXPECT_EQ(command("transcribe").exitCode, 0);
}

}  // namespace
}  // namespace quillet
