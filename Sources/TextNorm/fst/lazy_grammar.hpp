#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst {

// One grammar carried in the program, decompressed on first use (once per process, also when several
// threads arrive together) and shared read-only afterwards.
class LazyGrammar {
public:
    explicit constexpr LazyGrammar(const char* storedName) : storedName_(storedName) {}

    const Grammar& get() const;
    const char* storedName() const { return storedName_; }
    bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }
    // How many times the grammar was decompressed: 0 or 1.
    int loadCount() const { return loads_.load(std::memory_order_acquire); }

private:
    const char* storedName_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<Grammar> grammar_;
    mutable std::atomic<bool> loaded_{false};
    mutable std::atomic<int> loads_{0};
};

}  // namespace textnorm::fst
