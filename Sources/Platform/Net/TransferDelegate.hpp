#pragma once

#include <cstddef>
#include <memory>

#include "Platform/Net/Response.hpp"
#include "Platform/Net/TransferHandle.hpp"

namespace platform::net {

// Receives the events of one streamed transfer, in order, on the thread that runs the transfer.
class TransferDelegate {
public:
    enum class Disposition { allow, cancel };

    virtual ~TransferDelegate() = default;
    // Before any network activity; the handle may be kept to cancel the transfer from elsewhere.
    virtual void didStart(const std::shared_ptr<TransferHandle>& /*handle*/) {}
    // The final response's head, before its body.
    virtual Disposition didReceiveResponse(const Response& response) = 0;
    // One chunk of the body; called only after the response was allowed.
    virtual void didReceiveData(const char* bytes, std::size_t size) = 0;
};

}  // namespace platform::net
