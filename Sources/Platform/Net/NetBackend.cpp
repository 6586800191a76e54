/*
 * Hands openBackendTable the backend library's file name, exported symbol and ABI number, and
 * returns the table it yields.
 */
#include "Platform/Net/NetBackend.hpp"

#include "Platform/Backend/BackendTable.hpp"

namespace platform::net {

const QuilletNetBackendV1& netBackend() {
    return openBackendTable<QuilletNetBackendV1>(QUILLET_NET_BACKEND_FILE, QUILLET_NET_BACKEND_SYMBOL,
                                                 QUILLET_NET_BACKEND_ABI);
}

}  // namespace platform::net
