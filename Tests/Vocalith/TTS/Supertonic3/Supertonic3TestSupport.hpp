#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith::supertonic3test {

// The kind and text of the Supertonic3Error the body throws; emptyText with "no error" when it throws none.
inline std::pair<Supertonic3Error::Kind, std::string> failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const Supertonic3Error& error) {
        return {error.kind(), error.description()};
    }
    return {Supertonic3Error::Kind::emptyText, "no error"};
}

// Model id = scalar value, for every scalar below U+3200.
inline std::vector<int64_t> identityTable() {
    std::vector<int64_t> table(0x3200);
    for (size_t i = 0; i < table.size(); ++i) table[i] = int64_t(i);
    return table;
}

}  // namespace vocalith::supertonic3test
