#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// A safetensors file that cannot be read as one, or a tensor read that does not fit its entry. The
// description is the reader's own text; the fields let a caller phrase the failure its own way.
class SafetensorsError : public Error {
public:
    enum class Kind {
        truncatedHeader,       // fewer than 8 bytes
        headerLengthTooLarge,  // the length word is above the largest signed 64-bit integer
        headerOverflow,        // the header runs past the end of the file
        headerNotJson,
        headerNotObject,
        malformedEntry,
        badShape,
        badOffsets,
        negativeSpan,          // end before begin
        overflowsFile,         // the tensor ends past the end of the file
        missingTensor,
        misaligned,
        unsupportedDtype,
        unexpectedDtype,
    };

    struct Details {
        std::string file;    // the file's name
        std::string tensor;  // the entry concerned, if any
        std::string dtype;
        std::string jsonError;     // the JSON reader's own description
        uint64_t headerLength = 0;
        int64_t fileSize = 0;
        int64_t begin = 0;
        // For overflowsFile: where the tensor would end in the file (saturated at the largest int64).
        int64_t end = 0;
        int64_t byteCount = 0;
        int elementSize = 0;
    };

    SafetensorsError(Kind kind, Details details) : Error(describe(kind, details)), kind_(kind), details_(std::move(details)) {}

    Kind kind() const { return kind_; }
    const Details& details() const { return details_; }

private:
    static std::string describe(Kind kind, const Details& d) {
        switch (kind) {
            case Kind::truncatedHeader: return d.file + ": truncated header";
            case Kind::headerLengthTooLarge:
            case Kind::headerOverflow:
            case Kind::headerNotObject: return d.file + ": bad JSON header";
            case Kind::headerNotJson: return d.jsonError;
            case Kind::malformedEntry:
            case Kind::badShape:
            case Kind::badOffsets:
            case Kind::negativeSpan:
            case Kind::overflowsFile: return d.file + ": entry " + d.tensor;
            case Kind::missingTensor: return "missing tensor '" + d.tensor + "'";
            case Kind::misaligned:
                return "tensor '" + d.tensor + "': " + std::to_string(d.byteCount) + " bytes not " +
                       std::to_string(d.elementSize) + "-aligned";
            case Kind::unsupportedDtype: return "tensor '" + d.tensor + "': unsupported dtype " + d.dtype;
            case Kind::unexpectedDtype: return "tensor '" + d.tensor + "': expected I32, got " + d.dtype;
        }
        return d.file;
    }

    Kind kind_;
    Details details_;
};

}  // namespace vocalith
