/*
 * Declares the error type for audio conversion, an Error subclass. Its private constructor leaves
 * the static factories as the way to build one. Each factory tags a Kind and a description and,
 * depending on the kind, an underlying message or a status code.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class AudioConverterError : public Error {
public:
    // Identifies which factory built the error. Each factory sets exactly one kind.
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // `underlying` is the localized description of the error that made the conversion fail.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying = std::nullopt);
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }
    // Empty unless conversionFailed was given an underlying description.
    const std::optional<std::string>& underlyingError() const { return underlying_; }
    // Only sampleBufferCopyFailed passes a status. Every other kind keeps the default 0.
    int32_t status() const { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::optional<std::string> underlying = std::nullopt,
                        int32_t status = 0)
        : Error(std::move(description)), kind_(kind), underlying_(std::move(underlying)), status_(status) {}

    Kind kind_;
    std::optional<std::string> underlying_;
    int32_t status_ = 0;
};

}  // namespace vocalith
