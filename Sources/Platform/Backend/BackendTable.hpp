#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/Backend/BackendLibrary.hpp"

namespace platform {

// A backend's versioned C table (a struct whose first member is `abi`), opened on first use and kept for
// the life of the process. Throws BackendUnavailable naming the library when it cannot be opened or was
// built for another version of the table. Thread-safe.
template <typename Table>
const Table& openBackendTable(const char* fileName, const char* symbol, std::uint32_t abi) {
    static std::mutex lock;
    static const Table* table = nullptr;
    std::lock_guard guard(lock);
    if (table) return *table;
    auto* entry = reinterpret_cast<const Table* (*)()>(openBackendSymbol(fileName, symbol));
    const Table* candidate = entry();
    if (!candidate || candidate->abi != abi) {
        throw BackendUnavailable(std::string("backend ") + fileName + " is of another version than this program");
    }
    table = candidate;
    return *table;
}

}  // namespace platform
