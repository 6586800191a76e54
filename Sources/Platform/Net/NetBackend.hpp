#pragma once

#include "Platform/Net/NetBackendApi.h"

namespace platform::net {

// The libcurl backend's function table, loaded on first use. Throws platform::BackendUnavailable naming
// the library when it cannot be opened or is of another version.
const QuilletNetBackendV1& netBackend();

}  // namespace platform::net
