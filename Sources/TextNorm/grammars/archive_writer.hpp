#pragma once

// Writes grammars in the archive format that load_gz reads: a binary transducer file inside one gzip
// member. Tests use it for small hand-made archives (the program carries its grammars as images).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::grammars {

struct ArchiveArc {
    int32_t ilabel = 0;
    int32_t olabel = 0;
    float weight = 0.0f;
    int32_t nextState = 0;
};

struct ArchiveState {
    float finalWeight = 0.0f;  // +infinity: not final
    std::vector<ArchiveArc> arcs;
};

struct ArchiveFst {
    std::string fstType = "vector";
    std::string arcType = "standard";
    int32_t version = 2;
    int32_t flags = 0;
    uint64_t properties = 0;
    int64_t start = 0;
    std::vector<ArchiveState> states;
};

std::string serialiseFst(const ArchiveFst& fst);
// One gzip member with only the file name set, OS Unix and a fixed time, so builds are reproducible.
std::string gzipArchive(std::string_view storedName, std::string_view content);

}  // namespace textnorm::grammars
