#pragma once

// The C interface between platform::ml and the dlopen'd TorchScript backend (libquillet_ml_torch.so).
// Element type codes are those of platform::ml::detail::ElementCode.

#include <cstddef>
#include <cstdint>

extern "C" {

struct QuilletMlTensor {
    const char* name;
    int32_t elementType;
    int32_t rank;
    const int64_t* shape;
    const int64_t* strides;  // in elements
    void* data;
};

// Receives a failure text; called at most once per call into the backend.
typedef void (*QuilletMlErrorSink)(void* context, const char* message);
// Receives every output tensor of one prediction at once, valid only during the call; returns nonzero
// when it rejects them.
typedef int (*QuilletMlOutputSink)(void* context, const QuilletMlTensor* tensors, size_t count);

struct QuilletMlTorchApi {
    uint32_t version;
    // Loads model.pt, checks that each of `functions` takes and returns Dict[str, Tensor], and binds
    // `run` for predictions. Returns null on failure.
    void* (*loadModel)(const char* path, const char* const* functions, size_t functionCount, const char* run,
                       QuilletMlErrorSink error, void* errorContext);
    void (*releaseModel)(void* model);
    // Runs the bound function once; safe to call from several threads on one model. Returns 0 on success.
    int (*predict)(void* model, const QuilletMlTensor* inputs, size_t inputCount, QuilletMlOutputSink output,
                   void* outputContext, QuilletMlErrorSink error, void* errorContext);
    // Compiles TorchScript source into a module holding `buffers`, and the plain attributes named in
    // `attributeNames` with the values of the TorchScript expressions in `attributeValues` (a dotted name
    // puts one in a submodule), and saves it at `path`. Returns 0 on success.
    int (*writeModule)(const char* path, const char* source, const QuilletMlTensor* buffers,
                       size_t bufferCount, const char* const* attributeNames,
                       const char* const* attributeValues, size_t attributeCount, QuilletMlErrorSink error,
                       void* errorContext);
};

// A failure text that starts with this says that memory ran out, which tells nothing about the program.
#define QUILLET_ML_OUT_OF_MEMORY "out of memory: "

#define QUILLET_ML_TORCH_API_VERSION 2u
#define QUILLET_ML_TORCH_LIBRARY "libquillet_ml_torch.so"
#define QUILLET_ML_TORCH_ENTRY "quillet_ml_torch_api"

const QuilletMlTorchApi* quillet_ml_torch_api(void);
}
