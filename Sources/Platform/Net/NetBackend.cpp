#include "Platform/Net/NetBackend.hpp"

#include <mutex>
#include <string>

#include "Platform/Backend/BackendLibrary.hpp"

namespace platform::net {

const QuilletNetBackendV1& netBackend() {
    static std::mutex lock;
    static const QuilletNetBackendV1* table = nullptr;
    std::lock_guard guard(lock);
    if (table) return *table;
    auto* entry = reinterpret_cast<const QuilletNetBackendV1* (*)()>(
        openBackendSymbol(QUILLET_NET_BACKEND_FILE, QUILLET_NET_BACKEND_SYMBOL));
    const QuilletNetBackendV1* candidate = entry();
    if (!candidate || candidate->abi != QUILLET_NET_BACKEND_ABI) {
        throw BackendUnavailable(std::string("the network backend ") + QUILLET_NET_BACKEND_FILE +
                                 " is of another version than this program");
    }
    table = candidate;
    return *table;
}

}  // namespace platform::net
