// The one file that sees LibTorch: loads, runs and writes TorchScript programs behind a C table.
#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/alias_analysis.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/TorchBackendApi.hpp"

namespace {

struct LoadedModel {
    torch::jit::Module module;
    torch::jit::Method method;
    // The caller's arrays are lent to the program without a copy unless it may write to them.
    bool copiesArguments;
};

void report(QuilletMlErrorSink sink, void* context, std::string message) {
    const auto first = message.find_first_not_of(" \n\t");
    const auto last = message.find_last_not_of(" \n\t");
    message = first == std::string::npos ? std::string("unknown failure") : message.substr(first, last - first + 1);
    if (sink) sink(context, message.c_str());
}

// LibTorch errors carry a C++ backtrace after the first line; callers want the reason.
std::string reason(const std::exception& error) {
    if (const auto* torchError = dynamic_cast<const c10::Error*>(&error)) return torchError->what_without_backtrace();
    return error.what();
}

// LibTorch's CPU allocator reports a failed allocation as a plain c10::Error.
bool isOutOfMemory(const std::exception& error) {
    return dynamic_cast<const std::bad_alloc*>(&error) || dynamic_cast<const c10::OutOfMemoryError*>(&error) ||
           std::string_view(error.what()).find("can't allocate memory") != std::string_view::npos;
}

bool scalarTypeOf(int32_t code, c10::ScalarType& type) {
    switch (code) {
        case 0: type = c10::kHalf; return true;
        case 1: type = c10::kFloat; return true;
        case 2: type = c10::kDouble; return true;
        case 3: type = c10::kInt; return true;
        case 4: type = c10::kLong; return true;
        case 5: type = c10::kBool; return true;
        case 6: type = c10::kByte; return true;
        case 7: type = c10::kChar; return true;
        case 8: type = c10::kShort; return true;
        default: return false;
    }
}

int32_t codeOf(c10::ScalarType type) {
    switch (type) {
        case c10::kHalf: return 0;
        case c10::kFloat: return 1;
        case c10::kDouble: return 2;
        case c10::kInt: return 3;
        case c10::kLong: return 4;
        case c10::kBool: return 5;
        case c10::kByte: return 6;
        case c10::kChar: return 7;
        case c10::kShort: return 8;
        default: return -1;
    }
}

at::Tensor wrap(const QuilletMlTensor& tensor) {
    c10::ScalarType type;
    if (!scalarTypeOf(tensor.elementType, type)) throw std::runtime_error("unsupported element type");
    const c10::IntArrayRef sizes(tensor.shape, static_cast<size_t>(tensor.rank));
    const c10::IntArrayRef strides(tensor.strides, static_cast<size_t>(tensor.rank));
    return torch::from_blob(tensor.data, sizes, strides, torch::TensorOptions().dtype(type));
}

// False for the values that carry no tensor memory: numbers, strings, sizes and the like.
bool mayHoldTensors(const c10::TypePtr& type) {
    switch (type->kind()) {
        case c10::TypeKind::IntType:
        case c10::TypeKind::FloatType:
        case c10::TypeKind::ComplexType:
        case c10::TypeKind::NumberType:
        case c10::TypeKind::BoolType:
        case c10::TypeKind::StringType:
        case c10::TypeKind::NoneType:
        case c10::TypeKind::DeviceObjType: return false;
        case c10::TypeKind::ListType:
        case c10::TypeKind::TupleType:
        case c10::TypeKind::OptionalType: {
            const auto contained = type->containedTypes();
            return std::any_of(contained.begin(), contained.end(), mayHoldTensors);
        }
        default: return true;
    }
}

// Whether the program may write to the tensors of its argument dictionary, or keep them in the module
// for later calls. Decided on the inlined graph with TorchScript's alias analysis, which errs towards
// "may" for an operator it does not know. Operator schemas do not always say when a result shares memory
// with an argument (dropout when not training and type_as hand back their input itself; set_ makes its
// target share the source's storage), so whatever is computed from lent memory counts as lent too, and a
// node that writes to one of its own operands while it reads lent memory is taken to write to it.
bool mayWriteToArguments(const torch::jit::Method& method) {
    using torch::jit::Value;
    try {
        const std::shared_ptr<torch::jit::Graph> graph = method.graph()->copy();
        torch::jit::Inline(*graph);
        torch::jit::AliasDb aliases(graph);
        Value* arguments = graph->inputs().at(1);
        // Every value that may be, or hold, memory of an argument tensor.
        torch::jit::ValueSet lent{arguments};
        std::vector<torch::jit::Node*> nodes;
        std::vector<torch::jit::Block*> blocks{graph->block()};
        while (!blocks.empty()) {
            torch::jit::Block* block = blocks.back();
            blocks.pop_back();
            for (torch::jit::Node* node : block->nodes()) {
                nodes.push_back(node);
                for (torch::jit::Block* inner : node->blocks()) blocks.push_back(inner);
                for (Value* output : node->outputs()) {
                    if (aliases.mayContainAlias(arguments, output)) lent.insert(output);
                }
            }
        }
        const auto anyLent = [&](at::ArrayRef<Value*> values) {
            return std::any_of(values.begin(), values.end(), [&](Value* value) { return lent.count(value) > 0; });
        };
        const auto lend = [&](at::ArrayRef<Value*> values) {
            bool grew = false;
            for (Value* value : values) {
                if (mayHoldTensors(value->type())) grew |= lent.insert(value).second;
            }
            return grew;
        };
        // Until nothing changes, as a loop carries values back to its start.
        for (bool grew = true; grew;) {
            grew = false;
            for (torch::jit::Node* node : nodes) {
                bool reads = anyLent(node->inputs());
                for (torch::jit::Block* inner : node->blocks()) reads = reads || anyLent(inner->outputs());
                if (!reads) continue;
                if (node->kind() == c10::prim::SetAttr || aliases.isMutable(node)) return true;
                grew |= lend(node->outputs());
                for (torch::jit::Block* inner : node->blocks()) grew |= lend(inner->inputs());
            }
        }
        for (torch::jit::Node* node : nodes) {
            if (aliases.writesToAlias(node, lent)) return true;
        }
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// Whether every value is a finite number (`allowInfinity`: or an infinity).
bool holdsOnlyNumbers(const at::Tensor& tensor, bool allowInfinity) {
    if (tensor.scalar_type() == c10::kFloat && tensor.is_contiguous()) {
        // Branch-free over the exponent bits, so that the compiler vectorises it: the weights of a large
        // model are read in a few milliseconds.
        const auto* bits = static_cast<const uint32_t*>(tensor.data_ptr());
        constexpr uint32_t exponent = 0x7f800000u;
        const uint32_t mask = allowInfinity ? 0x7fffffffu : exponent;
        const uint32_t bad = allowInfinity ? exponent : exponent - 1;
        uint32_t outside = 0;
        for (int64_t i = 0, n = tensor.numel(); i < n; ++i) outside |= static_cast<uint32_t>((bits[i] & mask) > bad);
        return outside == 0;
    }
    return allowInfinity ? !at::isnan(tensor).any().item<bool>() : at::isfinite(tensor).all().item<bool>();
}

// Damaged weights make a model that runs and answers noise or nothing at all, which its caller cannot
// always tell from silence: a weight is never infinite or NaN, nor are the statistics a normalisation
// keeps (an infinite variance or mean silences or garbles everything after it), and no buffer is NaN.
// Other buffers may hold infinities (attention masks and bounds do). Floats outside tensors are checked
// in the pickle, before LibTorch reads it.
std::string nonNumberFault(const torch::jit::Module& module) {
    for (const auto& weight : module.named_parameters(true)) {
        if (weight.value.is_floating_point() && !holdsOnlyNumbers(weight.value, false)) {
            return "model.pt is damaged: weight '" + weight.name + "' holds a value that is not a finite number";
        }
    }
    for (const auto& buffer : module.named_buffers(true)) {
        if (!buffer.value.is_floating_point()) continue;
        const std::string_view name = buffer.name;
        if (name.ends_with("running_mean") || name.ends_with("running_var")) {
            if (!holdsOnlyNumbers(buffer.value, false)) {
                return "model.pt is damaged: statistic '" + buffer.name + "' holds a value that is not a finite number";
            }
        } else if (!holdsOnlyNumbers(buffer.value, true)) {
            return "model.pt is damaged: buffer '" + buffer.name + "' holds NaN";
        }
    }
    return {};
}

bool isTensorDictionary(const c10::TypePtr& type) {
    const auto dict = type->cast<c10::DictType>();
    return dict && dict->getKeyType()->kind() == c10::TypeKind::StringType &&
           dict->getValueType()->kind() == c10::TypeKind::TensorType;
}

// OpenBLAS under LibTorch (Debian links it for the matrix products); absent with another BLAS.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

void configureRuntime() {
    static const bool configured = [] {
        // One thread per caller: the library's own workers are the parallelism. LibTorch's intra-op pool and
        // OpenBLAS's pool would queue concurrent callers on one set of threads that spin while they wait.
        at::set_num_threads(1);
        if (openblas_set_num_threads) openblas_set_num_threads(1);
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // Already fixed by an earlier user of LibTorch in this process.
        }
        // The models have fixed shapes: the profiling executor's instrumented first runs (again for each
        // new batch size) cost more than the specialisation they buy, and are paid on every load.
        torch::jit::getExecutorMode() = false;
        return true;
    }();
    (void)configured;
}

void* loadModel(const char* path, const char* const* functions, size_t functionCount, const char* run,
                QuilletMlErrorSink error, void* errorContext) {
    try {
        configureRuntime();
        torch::jit::Module module = torch::jit::load(path, torch::kCPU);
        module.eval();
        if (const std::string fault = nonNumberFault(module); !fault.empty()) {
            report(error, errorContext, fault);
            return nullptr;
        }
        for (size_t i = 0; i < functionCount; ++i) {
            const std::string name = functions[i];
            const auto method = module.find_method(name);
            if (!method) {
                report(error, errorContext, "model.pt has no function '" + name + "'");
                return nullptr;
            }
            const auto& schema = method->function().getSchema();
            if (schema.arguments().size() != 2 || !isTensorDictionary(schema.arguments()[1].type()) ||
                schema.returns().size() != 1 || !isTensorDictionary(schema.returns()[0].type())) {
                report(error, errorContext,
                       "function '" + name + "' of model.pt must take and return Dict[str, Tensor], not " +
                           c10::toString(schema));
                return nullptr;
            }
        }
        auto method = module.find_method(run);
        if (!method) {
            report(error, errorContext, std::string("model.pt has no function '") + run + "'");
            return nullptr;
        }
        return new LoadedModel{module, *method, mayWriteToArguments(*method)};
    } catch (const std::exception& failure) {
        report(error, errorContext,
               (isOutOfMemory(failure) ? QUILLET_ML_OUT_OF_MEMORY : "") + std::string("model.pt cannot be loaded: ") +
                   reason(failure));
        return nullptr;
    }
}

void releaseModel(void* model) { delete static_cast<LoadedModel*>(model); }

int predict(void* model, const QuilletMlTensor* inputs, size_t inputCount, QuilletMlOutputSink output,
            void* outputContext, QuilletMlErrorSink error, void* errorContext) {
    try {
        c10::InferenceMode guard;
        auto& loaded = *static_cast<LoadedModel*>(model);
        c10::Dict<std::string, at::Tensor> arguments;
        arguments.reserve(inputCount);
        for (size_t i = 0; i < inputCount; ++i) {
            arguments.insert(inputs[i].name, loaded.copiesArguments ? wrap(inputs[i]).clone() : wrap(inputs[i]));
        }
        std::vector<c10::IValue> stack;
        stack.reserve(1);
        stack.emplace_back(std::move(arguments));
        const c10::IValue result = loaded.method(std::move(stack));
        if (!result.isGenericDict()) {
            report(error, errorContext, "the model returned " + result.tagKind() + " instead of a dictionary of tensors");
            return 1;
        }
        const c10::impl::GenericDict outputs = result.toGenericDict();
        // Tensors converted here must outlive the sink call.
        std::array<QuilletMlTensor, 16> local{};
        std::array<at::Tensor, 16> localKept;
        std::vector<QuilletMlTensor> heap;
        std::vector<at::Tensor> heapKept;
        const size_t count = outputs.size();
        if (count > local.size()) {
            heap.resize(count);
            heapKept.resize(count);
        }
        QuilletMlTensor* views = count > local.size() ? heap.data() : local.data();
        at::Tensor* kept = count > local.size() ? heapKept.data() : localKept.data();
        size_t index = 0;
        for (const auto& entry : outputs) {
            if (!entry.key().isString()) continue;
            const std::string& name = entry.key().toStringRef();
            if (!entry.value().isTensor()) {
                report(error, errorContext, "output '" + name + "' is not a tensor");
                return 1;
            }
            at::Tensor tensor = entry.value().toTensor();
            if (tensor.layout() != c10::kStrided) tensor = tensor.to_dense();
            if (tensor.is_conj() || tensor.is_neg()) tensor = tensor.resolve_conj().resolve_neg();
            if (codeOf(tensor.scalar_type()) < 0) {
                if (tensor.is_complex()) {
                    report(error, errorContext, "output '" + name + "' is complex");
                    return 1;
                }
                tensor = tensor.to(c10::kFloat);
            }
            kept[index] = tensor;
            views[index] = QuilletMlTensor{name.c_str(), codeOf(tensor.scalar_type()), static_cast<int32_t>(tensor.dim()),
                                           tensor.sizes().data(), tensor.strides().data(),
                                           tensor.numel() > 0 ? tensor.data_ptr() : nullptr};
            ++index;
        }
        return output(outputContext, views, index) == 0 ? 0 : 1;
    } catch (const std::exception& failure) {
        report(error, errorContext, reason(failure));
        return 1;
    }
}

int writeModule(const char* path, const char* source, const QuilletMlTensor* buffers, size_t bufferCount,
                QuilletMlErrorSink error, void* errorContext) {
    try {
        configureRuntime();
        torch::jit::Module module("Model");
        for (size_t i = 0; i < bufferCount; ++i) module.register_buffer(buffers[i].name, wrap(buffers[i]).clone());
        module.define(source);
        module.save(path);
        return 0;
    } catch (const std::exception& failure) {
        report(error, errorContext, reason(failure));
        return 1;
    }
}

const QuilletMlTorchApi kApi{QUILLET_ML_TORCH_API_VERSION, &loadModel, &releaseModel, &predict, &writeModule};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletMlTorchApi* quillet_ml_torch_api(void) { return &kApi; }
