/*
 * Tests grammar loading along two paths. One is gzip-wrapped OpenFST binaries read by loadArchive
 * and loadFst; the other is the bundled images read by bundled::load and checked by
 * Grammar::fromImage. Well-formed inputs must load with their states, weights and arc order
 * intact. Each kind of damage must either be refused with an error or stop the process with a
 * named assertion message. The FreshProcess tests run in a new process so that per-language lazy
 * loading can be observed from an unloaded start, including under concurrent first use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveFixtures.hpp"
#include "TextNorm/fst/bundled.hpp"
#include "TextNorm/fst/languages.hpp"

namespace {

using namespace textnorm::test;
using textnorm::fst::GrammarArc;

// 0 --a:x--> 1 (final 0.5), 0 --b:y/-0.25--> 2 (not final); arcs deliberately not sorted.
ArchiveFst smallFst() {
    ArchiveFst f;
    f.start = 0;
    f.states = {
        {kNotFinal, {{label('b'), label('y'), -0.25f, 2}, {label('a'), label('x'), 0.0f, 1}}},
        {0.5f, {}},
        {kNotFinal, {}},
    };
    return f;
}

// The loader keeps arcs in stored order (the 'b' arc first) rather than sorting them. A non-final
// state reports an empty optional, not a weight.
TEST(GrammarLoading, KeepsStatesFinalWeightsAndArcOrder) {
    const auto g = loadFst(smallFst());
    ASSERT_EQ(g.numStates(), 3);
    EXPECT_EQ(g.start(), 0);
    EXPECT_FALSE(g.finalWeight(0).has_value());
    EXPECT_EQ(g.finalWeight(1), 0.5f);
    EXPECT_FALSE(g.finalWeight(2).has_value());
    const auto arcs = g.arcs(0);
    ASSERT_EQ(arcs.size(), 2u);
    EXPECT_EQ(arcs[0].ilabel, label('b'));
    EXPECT_EQ(arcs[0].weight, -0.25f);
    EXPECT_EQ(arcs[0].nextState, 2);
    EXPECT_EQ(arcs[1].olabel, label('x'));
}

TEST(GrammarLoading, AcceptsHeaderVariants) {
    // A start of -1 means no start state, and it loads rather than failing; version 3 is accepted
    // like the default.
    auto noStart = smallFst();
    noStart.start = -1;
    EXPECT_FALSE(loadFst(noStart).start().has_value());

    auto newer = smallFst();
    newer.version = 3;
    EXPECT_EQ(loadFst(newer).numStates(), 3);

    // Symbol tables announced by the flags are read past: magic, name, available key, size, entries.
    std::string table;
    // Both helpers append the value's raw bytes in host byte order.
    const auto put32 = [&](int32_t v) { table.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put64 = [&](int64_t v) { table.append(reinterpret_cast<const char*>(&v), 8); };
    put32(2125658996);
    put32(4);
    table += "syms";
    put64(2);
    put64(2);
    put32(3);
    table += "<e>";
    put64(0);
    put32(1);
    table += "a";
    put64(1);
    auto withTables = smallFst();
    // Setting these flags announces symbol tables, so two copies of the table are spliced into the
    // serialised bytes. The loader must skip both and still find three states and state 0's two
    // arcs.
    withTables.flags = 3;
    std::string bytes = textnorm::grammars::serialiseFst(withTables);
    bytes.insert(66, table + table);
    const auto g = loadArchive(textnorm::grammars::gzipArchive("tables.fst", bytes));
    EXPECT_EQ(g.numStates(), 3);
    EXPECT_EQ(g.arcs(0).size(), 2u);
}

TEST(GrammarLoadingDeathTest, BadGzipStopsTheProcess) {
    const std::string good = archiveOf(smallFst());
    std::vector<std::pair<const char*, std::string>> cases;
    // Flipping the last byte corrupts the gzip ISIZE trailer. The byte eight from the end is the
    // first byte of the CRC32, which precedes ISIZE.
    std::string wrongSize = good;
    wrongSize.back() = static_cast<char>(wrongSize.back() ^ 0x01);
    cases.emplace_back("wrong ISIZE", wrongSize);
    std::string wrongCrc = good;
    wrongCrc[wrongCrc.size() - 8] = static_cast<char>(wrongCrc[wrongCrc.size() - 8] ^ 0x01);
    cases.emplace_back("wrong CRC", wrongCrc);
    cases.emplace_back("truncated", good.substr(0, good.size() / 2));
    cases.emplace_back("trailing bytes", good + "x");
    // Uncompressed FST bytes and an empty string must fail the gzip check too, not reach the
    // binary parser.
    cases.emplace_back("not gzip", textnorm::grammars::serialiseFst(smallFst()));
    cases.emplace_back("empty", "");
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(loadArchive(bytes), "bundled grammar is valid gzip");
    }
}

TEST(GrammarLoadingDeathTest, BadBinaryStopsTheProcess) {
    std::vector<std::pair<const char*, ArchiveFst>> cases;
    // Each case breaks one thing the loader requires: a non-vector FST type, log-semiring arcs, an
    // older version, an unsupported flag bit, an arc to a missing state, or a start past the last
    // state.
    auto constType = smallFst();
    constType.fstType = "const";
    cases.emplace_back("const fst", constType);
    auto logArcs = smallFst();
    logArcs.arcType = "log";
    cases.emplace_back("log arcs", logArcs);
    auto oldVersion = smallFst();
    oldVersion.version = 1;
    cases.emplace_back("version 1", oldVersion);
    auto flags = smallFst();
    flags.flags = 8;
    cases.emplace_back("flags 8", flags);
    auto danglingArc = smallFst();
    danglingArc.states[0].arcs[0].nextState = 7;
    cases.emplace_back("arc to a missing state", danglingArc);
    auto badStart = smallFst();
    badStart.start = 3;
    cases.emplace_back("start out of range", badStart);
    for (const auto& [name, fst] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(loadFst(fst), "bundled grammar is valid OpenFST binary");
    }
    // Valid gzip around a binary that is three bytes short, then around one whose leading magic
    // byte is zeroed, must fail the binary check rather than the gzip one.
    std::string bytes = textnorm::grammars::serialiseFst(smallFst());
    EXPECT_DEATH(loadArchive(textnorm::grammars::gzipArchive("t.fst", bytes.substr(0, bytes.size() - 3))),
                 "bundled grammar is valid OpenFST binary");
    bytes[0] = 0;
    EXPECT_DEATH(loadArchive(textnorm::grammars::gzipArchive("t.fst", bytes)), "bundled grammar is valid OpenFST binary");
}

// The program's grammars are images the engine reads in place; they hold what the grammar says.
TEST(GrammarLoading, EveryBundledGrammarLoadsWithItsStartState) {
    for (const char* name :
         {"de_classify.fst", "de_verbalize.fst", "en_classify.fst", "en_verbalize.fst", "en_postprocess.fst",
          "es_classify.fst", "es_verbalize.fst", "fr_classify.fst", "fr_verbalize.fst", "hi_classify.fst",
          "hi_verbalize.fst", "hi_postprocess.fst", "ja_classify.fst", "ja_verbalize.fst", "zh_classify.fst",
          "zh_verbalize.fst"}) {
        SCOPED_TRACE(name);
        const auto* bundled = textnorm::fst::bundled::find(name);
        ASSERT_NE(bundled, nullptr);
        const auto g = textnorm::fst::bundled::load(bundled->data, bundled->size);
        EXPECT_GT(g.numStates(), 1);
        ASSERT_TRUE(g.start().has_value());
        EXPECT_FALSE(g.arcs(*g.start()).empty());
    }
    EXPECT_EQ(textnorm::fst::bundled::find("en_classify"), nullptr);
}

// A damaged image is a defect of the program: decompression or the structure check stops the process
// rather than letting the engine read out of bounds.
TEST(GrammarLoadingDeathTest, ADamagedBundledGrammarStopsTheProcess) {
    const auto* bundled = textnorm::fst::bundled::find("fr_verbalize.fst");
    ASSERT_NE(bundled, nullptr);
    std::string bytes(reinterpret_cast<const char*>(bundled->data), bundled->size);
    // XOR with 0x5A flips bits in the middle of the image so it no longer decompresses or checks.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    const auto load = [](const std::string& b) {
        textnorm::fst::bundled::load(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    EXPECT_DEATH(load(bytes), "bundled grammar is a valid image");
    EXPECT_DEATH(load(bytes.substr(0, bytes.size() - 1)), "bundled grammar is a valid image");
    EXPECT_DEATH(load("not an image"), "bundled grammar is a valid image");
}

// Images that decompress but break the engine's assumptions are refused by the check.
TEST(GrammarLoading, TheImageCheckRefusesBrokenStructure) {
    using namespace textnorm::fst;
    // Rebuilds smallFst as an image Source. arcBegin holds each state's first arc index plus an
    // end sentinel, which here gives {0, 2, 2, 2}. The lambda then applies one damage and returns
    // true only if fromImage refuses the block and reports a non-empty error.
    const auto brokenBy = [](auto&& damage) {
        const ArchiveFst f = smallFst();
        image::Source source;
        source.start = f.start;
        for (const auto& state : f.states) {
            source.finalWeights.push_back(state.finalWeight);
            source.arcBegin.push_back(static_cast<uint32_t>(source.arcs.size()));
            for (const auto& a : state.arcs) source.arcs.push_back({a.ilabel, a.olabel, a.weight, a.nextState});
        }
        source.arcBegin.push_back(static_cast<uint32_t>(source.arcs.size()));
        image::Block block = image::build(source);
        damage(block);
        std::string error;
        return !Grammar::fromImage(std::move(block), error).has_value() && !error.empty();
    };
    const auto view = [](image::Block& b) { return image::view(b); };
    // Arc 0 is sent to state 3, one past the three states.
    EXPECT_TRUE(brokenBy([&](image::Block& b) { const_cast<image::Arc*>(view(b).arcs)[0].next = 3; }));
    EXPECT_TRUE(brokenBy([&](image::Block& b) { const_cast<image::Arc*>(view(b).arcs)[1].weight = 99; }));
    // A NaN final weight must be refused.
    EXPECT_TRUE(brokenBy([&](image::Block& b) { const_cast<float*>(view(b).weights)[0] = std::nanf(""); }));
    EXPECT_TRUE(brokenBy([&](image::Block& b) { const_cast<image::State*>(view(b).states)[1].reads = 77; }));
    // The arcs of state 0 descend; a header that calls them sorted would send the search astray.
    EXPECT_TRUE(brokenBy([](image::Block& b) { reinterpret_cast<image::Header*>(b.data.get())->flags |= image::kInputSorted; }));
    // The damages here are a wrong leading byte, a byte count one short, and a header claiming one
    // more state than is stored.
    EXPECT_TRUE(brokenBy([](image::Block& b) { b.data[0] = 'X'; }));
    EXPECT_TRUE(brokenBy([](image::Block& b) { b.bytes -= 1; }));
    EXPECT_TRUE(brokenBy([](image::Block& b) { reinterpret_cast<image::Header*>(b.data.get())->stateCount += 1; }));
    // With no damage the check passes, so each true result above comes from its damage alone.
    EXPECT_FALSE(brokenBy([](image::Block&) {}));

    // State 0's arcs said to run far past the last one: every word of this image after its arc reads as
    // a valid arc, so only a bound on the offset keeps the check from reading off the end of the block.
    image::Source source;
    source.start = 0;
    source.finalWeights = {0.0f, 0.0f, 0.0f};
    // One arc in all: state 0 owns it, and states 1 and 2 own none.
    source.arcBegin = {0, 1, 1, 1};
    source.arcs = {{0, 0, 0.0f, 1}};
    image::Block block = image::build(source);
    // 1u << 30 makes state 0's arc range end near a billion arcs into a block that holds one.
    const_cast<image::State*>(image::view(block).states)[1].arcBegin = 1u << 30;
    std::string error;
    EXPECT_FALSE(Grammar::fromImage(std::move(block), error).has_value());
}

// Lazy loading is per process; these run in a fresh copy of the test program.
class FreshProcess : public testing::Test {
protected:
    // With the threadsafe style, each death or exit test re-runs the test program, so the lazily
    // loaded grammars start unloaded.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exit code is 0 only if every check holds. English normalisation must load English's three
// grammars and none of another language's. A second call must not reload, so the load counts stay
// at 1.
TEST_F(FreshProcess, FirstEnglishRequestLoadsOnlyEnglish) {
    EXPECT_EXIT(
        {
            namespace f = textnorm::fst;
            bool ok = f::en::normalize("I have 23 apples.") == "I have twenty three apples.";
            ok = ok && f::en::CLASSIFY.isLoaded() && f::en::VERBALIZE.isLoaded() && f::en::POST.isLoaded();
            ok = ok && !f::de::CLASSIFY.isLoaded() && !f::es::VERBALIZE.isLoaded() && !f::hi::POST.isLoaded();
            f::en::normalize("And 5 more.");
            ok = ok && f::en::CLASSIFY.loadCount() == 1 && f::en::POST.loadCount() == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Eight threads make the first Spanish request at once. Each writes only its own slot of results,
// which is sized before any thread starts and read only after all are joined. Each archive must
// still be loaded once, and every thread must get the same reading.
TEST_F(FreshProcess, ConcurrentFirstSpanishRequestsInflateEachArchiveOnce) {
    EXPECT_EXIT(
        {
            namespace f = textnorm::fst;
            std::vector<std::string> results(8);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < results.size(); ++i) {
                threads.emplace_back([&results, i] { results[i] = f::es::normalize("Tengo 21 manzanas."); });
            }
            for (auto& t : threads) t.join();
            bool ok = f::es::CLASSIFY.loadCount() == 1 && f::es::VERBALIZE.loadCount() == 1;
            for (const auto& r : results) ok = ok && r == "Tengo veintiuna manzanas.";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
