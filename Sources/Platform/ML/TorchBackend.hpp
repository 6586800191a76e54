#pragma once

#include <string>

#include "Platform/ML/TorchBackendApi.hpp"

namespace platform::ml::detail {

// The TorchScript backend, opened on first use. Throws ModelError (backendUnavailable) naming the library
// when it cannot be opened.
const QuilletMlTorchApi& torchBackend();

// Collects a backend failure text.
struct BackendError {
    std::string message;
    static void sink(void* context, const char* text) {
        static_cast<BackendError*>(context)->message = text ? text : "unknown failure";
    }
};

}  // namespace platform::ml::detail
