/*
 * Builds each AudioConverterError kind with its fixed message. Only conversionFailed keeps an
 * underlying error text, and only sampleBufferCopyFailed records a status code.
 */
#include "Vocalith/Shared/AudioConverterError.hpp"

namespace vocalith {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    // Without an underlying description the message ends in "Unknown error", while
    // underlyingError() stays empty.
    std::string text = "Audio conversion failed: " + (underlying ? *underlying : std::string("Unknown error"));
    return AudioConverterError(Kind::conversionFailed, std::move(text), std::move(underlying));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    // The status is embedded in the message and also kept in status() for callers that branch on
    // the number.
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                               std::nullopt, status);
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.");
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

}  // namespace vocalith
