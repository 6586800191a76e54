#include "Platform/ML/TorchBackend.hpp"

#include <cstdlib>
#include <mutex>

#include "Platform/Backend/BackendLibrary.hpp"
#include "Platform/ML/ModelError.hpp"

namespace platform::ml::detail {

const QuilletMlTorchApi& torchBackend() {
    static std::mutex lock;
    static const QuilletMlTorchApi* api = nullptr;
    std::lock_guard guard(lock);
    if (api) return *api;
    // LibTorch's OpenMP workers otherwise spin at every barrier: beside a call application or other work
    // on the machine that made inference many times slower. It is read once, when LibTorch is loaded; a
    // value the user set is kept.
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    // The backend runs OpenBLAS one thread per caller; without this OpenBLAS still starts a pool of its
    // own, one thread per processor, when it loads.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    try {
        auto entry = reinterpret_cast<const QuilletMlTorchApi* (*)()>(
            platform::openBackendSymbol(QUILLET_ML_TORCH_LIBRARY, QUILLET_ML_TORCH_ENTRY));
        const QuilletMlTorchApi* candidate = entry();
        if (!candidate || candidate->version != QUILLET_ML_TORCH_API_VERSION) {
            throw ModelError(ModelError::Kind::backendUnavailable,
                             std::string("the TorchScript backend ") + QUILLET_ML_TORCH_LIBRARY +
                                 " is of another version than this program");
        }
        api = candidate;
    } catch (const platform::BackendUnavailable& error) {
        throw ModelError(ModelError::Kind::backendUnavailable,
                         std::string("the TorchScript backend is unavailable: ") + error.what());
    }
    return *api;
}

}  // namespace platform::ml::detail
