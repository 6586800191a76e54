/*
 * Loads a TorchScript model bundle through the dlopen'd backend and runs predictions on it. `load`
 * checks the bundle, picks the function to run and gets a backend handle, which the model owns
 * until it is destroyed. `run` lends the backend views of the input and state arrays. The backend
 * then calls `receiveOutputs` with all result tensors at once, through an `OutputContext` it
 * passes back untouched. `receive` checks every tensor against the description before it copies
 * anything. It copies aside any source that another destination overlaps, and only then writes the
 * outputs and the new state values. An exception thrown inside the callback is stored in the
 * context and rethrown once `predict` has returned, so it never crosses the C boundary.
 */
#include "Platform/ML/TorchModel.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "Platform/Log/SystemLog.hpp"
#include "Platform/ML/ArrayCopy.hpp"
#include "Platform/ML/BundleFiles.hpp"
#include "Platform/ML/CompilerStack.hpp"
#include "Platform/ML/TorchBackend.hpp"
#include "Platform/ML/ZipArchiveCheck.hpp"

namespace platform::ml::detail {

namespace fs = std::filesystem;

namespace {

// Largest rank accepted for a returned tensor; a negative rank or one above this is reported as an
// invalid rank.
constexpr int kTorchModelMaxRank = 32;
// Bounds an output the model sizes itself before it is allocated.
constexpr int64_t kMaxOutputElements = int64_t{1} << 32;

// Every rejection in `receive` goes through here, so the exception that `run` rethrows carries the
// invalidOutput kind.
[[noreturn]] void invalidOutput(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidOutput, message);
}

// A few entries on the stack, so a prediction with the usual handful of features allocates nothing here.
template <class T>
class SmallBuffer {
  public:
    // Up to 16 entries use `local_`, and larger sizes use `heap_`. Because `data_` may point into
    // this object's own `local_`, a SmallBuffer is used only where it was constructed.
    explicit SmallBuffer(std::size_t size) : size_(size) {
        if (size > local_.size()) heap_.resize(size);
        data_ = size > local_.size() ? heap_.data() : local_.data();
    }
    // No bounds check: callers keep index below size().
    T& operator[](std::size_t index) { return data_[index]; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::array<T, 16> local_{};
    std::vector<T> heap_;
    T* data_;
    std::size_t size_;
};

// Byte width of one element of each code; the value after the switch covers a raw value outside
// the enumerators.
std::size_t codeSize(ElementCode code) {
    switch (code) {
        case ElementCode::float16:
        case ElementCode::int16:
            return 2;
        case ElementCode::float32:
        case ElementCode::int32:
            return 4;
        case ElementCode::float64:
        case ElementCode::int64:
            return 8;
        case ElementCode::boolean:
        case ElementCode::uint8:
        case ElementCode::int8:
            return 1;
    }
    return 8;
}

// Tests whether two half-open byte ranges intersect; an empty range never overlaps anything.
// Example: a at 100 with 8 bytes and b at 104 with 8 bytes give 100 < 112 and 104 < 108, so they
// overlap.
bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return aBytes > 0 && bBytes > 0 && x < y + bBytes && y < x + aBytes;
}

// The span of storage the array's strides touch, in elements, turned into bytes. It dereferences
// without a check, relying on the array's own layout always having a reach.
std::size_t bytesReached(const MultiArray& array) {
    const int64_t reach =
        *reachedExtent(static_cast<int>(array.shape().size()), array.shape().data(), array.strides().data());
    return static_cast<std::size_t>(reach) * elementSize(array.dataType());
}

// Copies a model tensor into an array of the same shape; goes through a scratch copy when the tensor
// shares memory with the destination (a program may hand back its input or state).
void copyInto(const StridedView& source, int64_t sourceReach, int64_t count, const MultiArray& destination) {
    // Destination strides and the target code drive the conversion, and the source keeps its own
    // type and strides.
    const ElementCode target = elementCode(destination.dataType());
    const std::size_t sourceBytes = static_cast<std::size_t>(sourceReach) * codeSize(source.type);
    // Disjoint memory: convert straight from the source into the destination.
    if (!overlaps(source.data, sourceBytes, destination.dataPointer(), bytesReached(destination))) {
        copyConverting(source, target, destination.strides().data(), destination.dataPointer());
        return;
    }
    // The same start, type and strides mean every element already sits where it belongs, for
    // example when a state comes back as its own incoming tensor, so nothing is written.
    if (source.data == destination.dataPointer() && source.type == target &&
        std::equal(source.strides, source.strides + source.rank, destination.strides().begin())) {
        return;
    }
    // Otherwise the source is packed densely into scratch in its own type, `count` elements long,
    // and then converted from there, so no destination write can clobber an unread source element.
    const Shape dense = MultiArray::denseStrides(destination.shape());
    std::vector<char> scratch(static_cast<std::size_t>(count) * codeSize(source.type));
    copyConverting(source, source.type, dense.data(), scratch.data());
    const StridedView copy{source.type, source.rank, source.shape, dense.data(), scratch.data()};
    copyConverting(copy, target, destination.strides().data(), destination.dataPointer());
}

// Carries what `receive` needs across the C callback. `failure` holds the exception the callback
// could not throw, and `received` tells `run` whether the sink was ever called.
struct OutputContext {
    const ModelDescription* description;
    const PredictionOptions* options;
    MultiArray* produced;      // one per output, in description order
    const MultiArray* states;  // one per state, in description order; null without state
    std::exception_ptr failure;
    bool received = false;
};

// One per output slot, then one per state slot. An empty destination marks an unbacked output that
// is allocated only after every check has passed.
struct Delivery {
    StridedView source;
    int64_t count;
    int64_t reach;
    MultiArray destination;
    std::size_t outputIndex;  // SIZE_MAX for a state
    // The source copied aside, when another delivery's destination shares its memory.
    std::vector<char> snapshot;
    Shape snapshotStrides;
};

// Checks every tensor first and copies only then, so that a rejected prediction leaves the state as it was.
void receive(OutputContext& context, const QuilletMlTensor* tensors, std::size_t tensorCount) {
    const ModelDescription& description = *context.description;
    // States are matched only when `run` was given a state; otherwise state-named tensors are
    // ignored like unknown names.
    const std::size_t stateCount = context.states ? description.states.size() : 0;
    // Slot layout: outputs at 0..outputs-1, then state i at outputs.size() + i.
    SmallBuffer<Delivery> deliveries(description.outputs.size() + stateCount);
    SmallBuffer<char> delivered(description.outputs.size() + stateCount);
    // Per-slot flag saying a tensor has already been accepted for it.
    for (std::size_t i = 0; i < delivered.size(); ++i) delivered[i] = 0;

    for (std::size_t t = 0; t < tensorCount; ++t) {
        const QuilletMlTensor& tensor = tensors[t];
        // Unnamed tensors and names that match no slot are skipped, not rejected.
        if (!tensor.name) continue;
        const std::string_view name(tensor.name);
        std::size_t slot = delivered.size();
        for (std::size_t i = 0; i < description.outputs.size(); ++i) {
            if (description.outputs[i].name == name) slot = i;
        }
        // The state loop runs after the output loop, so a name shared by an output and a state
        // maps to the state slot.
        for (std::size_t i = 0; i < stateCount; ++i) {
            if (description.states[i].name == name) slot = description.outputs.size() + i;
        }
        // Only the first tensor with a given name is used, and later duplicates are ignored.
        if (slot == delivered.size() || delivered[slot]) continue;
        const bool isOutput = slot < description.outputs.size();
        const char* kind = isOutput ? "output" : "state";

        const auto code = elementCodeFromRaw(tensor.elementType);
        if (!code)
            invalidOutput(std::string(kind) + " '" + std::string(name) + "' has an unsupported element type");
        // A rank-0 tensor is a scalar and may leave shape and strides null.
        if (tensor.rank < 0 || tensor.rank > kTorchModelMaxRank ||
            (tensor.rank > 0 && (!tensor.shape || !tensor.strides))) {
            invalidOutput(std::string(kind) + " '" + std::string(name) + "' has an invalid rank");
        }
        const std::span<const int64_t> shape(tensor.shape, static_cast<std::size_t>(tensor.rank));
        const auto count = elementCount(tensor.rank, tensor.shape);
        const auto reach = reachedExtent(tensor.rank, tensor.shape, tensor.strides);
        // `elementCount` and `reachedExtent` give no value for layouts they reject. A tensor whose
        // reach is zero may carry null data.
        if (!count || !reach || (*reach > 0 && !tensor.data)) {
            invalidOutput(std::string(kind) + " '" + std::string(name) + "' has an invalid layout");
        }
        Delivery& delivery = deliveries[slot];
        delivery.source = StridedView{*code, tensor.rank, tensor.shape, tensor.strides, tensor.data};
        delivery.count = *count;
        delivery.reach = *reach;
        delivery.outputIndex = isOutput ? slot : SIZE_MAX;

        // A state must come back with exactly the shape of the stored state, because it is written
        // back into that storage.
        if (!isOutput) {
            delivery.destination = context.states[slot - description.outputs.size()];
            const Shape& expected = delivery.destination.shape();
            if (!std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) {
                invalidOutput("state '" + std::string(name) + "' came back with shape " +
                              describeShape(shape) + " instead of " + describeShape(expected));
            }
        } else {
            const FeatureDescription& feature = description.outputs[slot];
            // An output must fit the description. A backed output must also match its backing
            // exactly, while an unbacked one is bounded by kMaxOutputElements before allocation.
            if (!feature.allowsShape(shape)) {
                invalidOutput("output '" + feature.name + "' has shape " + describeShape(shape) +
                              " but the description allows " + feature.describeAllowedShapes());
            }
            const auto& backings = context.options->outputBackings();
            if (const auto backing = backings.find(feature.name); backing != backings.end()) {
                delivery.destination = backing->second;
                const Shape& expected = delivery.destination.shape();
                if (!std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) {
                    invalidOutput("output '" + feature.name + "' has shape " + describeShape(shape) +
                                  " but its backing has shape " + describeShape(expected));
                }
            } else if (*count > kMaxOutputElements) {
                invalidOutput("output '" + feature.name + "' is too large");
            }
        }
        delivered[slot] = 1;
    }
    // Missing slots are reported after the scan and before any copy, so a rejection still leaves
    // every state untouched.
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        if (delivered[i]) continue;
        if (i < description.outputs.size())
            invalidOutput("the model did not produce output '" + description.outputs[i].name + "'");
        invalidOutput("the model did not return state '" +
                      description.states[i - description.outputs.size()].name + "'");
    }

    // A program may return one state's incoming tensor as another state's new value: such a source must
    // be read before any destination is written.
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        Delivery& delivery = deliveries[i];
        const std::size_t sourceBytes =
            static_cast<std::size_t>(delivery.reach) * codeSize(delivery.source.type);
        // Each source is tested against every other destination. On the first overlap it is packed
        // densely into its own snapshot, and `break` stops the search because one copy serves all
        // later readers. Overlap with its own destination is left to `copyInto`.
        for (std::size_t j = 0; j < deliveries.size(); ++j) {
            const MultiArray& other = deliveries[j].destination;
            // Unbacked outputs have no destination yet and are skipped; their storage is allocated
            // below, after the snapshots.
            if (j == i || !other ||
                !overlaps(delivery.source.data, sourceBytes, other.dataPointer(), bytesReached(other))) {
                continue;
            }
            const StridedView& source = delivery.source;
            delivery.snapshotStrides =
                MultiArray::denseStrides(Shape(source.shape, source.shape + source.rank));
            delivery.snapshot.resize(static_cast<std::size_t>(delivery.count) * codeSize(source.type));
            copyConverting(source, source.type, delivery.snapshotStrides.data(), delivery.snapshot.data());
            delivery.source = StridedView{source.type, source.rank, source.shape,
                                          delivery.snapshotStrides.data(), delivery.snapshot.data()};
            // A dense copy reaches exactly its element count. For example, shape [2,3] with
            // strides [3,1] reaches 6 elements, and its count is 6.
            delivery.reach = delivery.count;
            break;
        }
    }

    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        Delivery& delivery = deliveries[i];
        // Unbacked outputs get fresh storage shaped like the tensor, in the description's element
        // type.
        if (!delivery.destination) {
            const FeatureDescription& feature = description.outputs[delivery.outputIndex];
            delivery.destination = MultiArray(
                Shape(delivery.source.shape, delivery.source.shape + delivery.source.rank), feature.dataType);
        }
        copyInto(delivery.source, delivery.reach, delivery.count, delivery.destination);
        // Only outputs are moved into `produced`; a state has already received its new value
        // through its destination.
        if (delivery.outputIndex != SIZE_MAX)
            context.produced[delivery.outputIndex] = std::move(delivery.destination);
    }
}

// The C output sink. It marks `received` first, so `run` can tell a rejected delivery from a
// missing one. It turns any exception into a stored failure and a nonzero return, which the
// backend treats as a rejection.
int receiveOutputs(void* context, const QuilletMlTensor* tensors, size_t count) {
    auto& output = *static_cast<OutputContext*>(context);
    output.received = true;
    try {
        receive(output, tensors, count);
        return 0;
    } catch (...) {
        output.failure = std::current_exception();
        return 1;
    }
}

}  // namespace

// Takes ownership of the backend handle, which the destructor releases.
TorchModel::TorchModel(ModelDescription description, ModelConfiguration configuration,
                       const QuilletMlTorchApi* api, void* handle, std::string name)
    : Model(std::move(description), std::move(configuration)),
      api_(api),
      handle_(handle),
      name_(std::move(name)) {}

// `load` only builds a model from a non-null handle.
TorchModel::~TorchModel() {
    api_->releaseModel(handle_);
}

// Reads the description, then requires the program file to be a regular file and a sound zip
// archive. Passing an error_code makes a filesystem error count as a missing file instead of
// throwing.
ModelDescription TorchModel::checkedDescription(const fs::path& bundleFolder) {
    ModelDescription description = readBundleDescription(bundleFolder);
    const fs::path program = bundleFolder / kProgramFile;
    std::error_code error;
    if (!fs::is_regular_file(program, error)) {
        throw ModelError(ModelError::Kind::invalidBundle,
                         "model bundle " + bundleFolder.string() + " has no " + kProgramFile);
    }
    if (const auto fault = zipArchiveFault(program)) {
        throw ModelError(ModelError::Kind::invalidBundle, "model bundle " + bundleFolder.string() + ": " +
                                                              kProgramFile + " is damaged: " + *fault);
    }
    return description;
}

// Picks the function to run. It is the configured name, or else the first listed function, or else
// "forward" when none is listed. A configured name must be one of the listed functions when the
// list is non-empty. Example: an empty list and a configured "encode" give functions ["encode"]
// and run "encode".
std::shared_ptr<TorchModel> TorchModel::load(const fs::path& bundleFolder,
                                             const ModelConfiguration& configuration) {
    ModelDescription description = checkedDescription(bundleFolder);
    const fs::path program = bundleFolder / kProgramFile;
    std::vector<std::string> functions = description.functionNames;
    std::string run = functions.empty() ? std::string("forward") : functions.front();
    if (configuration.functionName) {
        run = *configuration.functionName;
        if (!functions.empty() && std::find(functions.begin(), functions.end(), run) == functions.end()) {
            throw ModelError(ModelError::Kind::invalidBundle,
                             "model bundle " + bundleFolder.string() + " has no function '" + run + "'");
        }
    }
    if (functions.empty()) functions.push_back(run);
    std::vector<const char*> names;
    // These pointers borrow from `functions`, which outlives the load call.
    for (const auto& function : functions) names.push_back(function.c_str());

    const QuilletMlTorchApi& api = torchBackend();
    BackendError failure;
    void* handle = nullptr;
    // The lambda captures by reference, so `handle` and `failure` are filled by the call run
    // inside onCompilerStack.
    onCompilerStack([&] {
        handle = api.loadModel(program.c_str(), names.data(), names.size(), run.c_str(), &BackendError::sink,
                               &failure);
    });
    // A failure text with the out-of-memory prefix becomes an outOfMemory error with the prefix
    // stripped; any other failure means a bad bundle.
    if (!handle) {
        constexpr std::string_view outOfMemory = QUILLET_ML_OUT_OF_MEMORY;
        if (failure.message.starts_with(outOfMemory)) {
            throw ModelError(ModelError::Kind::outOfMemory,
                             "model bundle " + bundleFolder.string() + ": loading " + kProgramFile +
                                 " ran out of memory: " + failure.message.substr(outOfMemory.size()));
        }
        throw ModelError(ModelError::Kind::invalidBundle,
                         "model bundle " + bundleFolder.string() + ": " + failure.message);
    }
    // Built once, on the first successful load.
    static const platform::log::SystemLog log("platform.ml", "Model");
    log.emit(platform::log::Type::debug, "loaded " + bundleFolder.filename().string() + " (compute units " +
                                             std::string(computeUnitsName(configuration.computeUnits)) +
                                             ", running on the CPU)");
    return std::shared_ptr<TorchModel>(new TorchModel(std::move(description), configuration, &api, handle,
                                                      bundleFolder.filename().string()));
}

FeatureProvider TorchModel::run(const FeatureProvider& inputs, ModelState* state,
                                const PredictionOptions& options) const {
    const ModelDescription& description = this->description();
    const auto& backings = options.outputBackings();
    // Each backing must name a real output and hold an array before the backend runs.
    for (const auto& [name, array] : backings) {
        if (!description.output(name)) {
            throw ModelError(ModelError::Kind::invalidInput,
                             "output backing '" + name + "' names no output of the model");
        }
        if (!array)
            throw ModelError(ModelError::Kind::invalidInput, "output backing '" + name + "' is empty");
    }

    // Tensors are the inputs in description order, followed by the states when a state is given.
    const std::size_t stateCount = state ? description.states.size() : 0;
    SmallBuffer<QuilletMlTensor> tensors(description.inputs.size() + stateCount);
    SmallBuffer<MultiArray> states(stateCount);
    const auto& features = inputs.features();
    for (std::size_t i = 0; i < description.inputs.size(); ++i) {
        const FeatureDescription& input = description.inputs[i];
        // Checked by Model::prediction: present and an array.
        const MultiArray array = features.find(input.name)->second.multiArrayValue();
        tensors[i] = QuilletMlTensor{input.name.c_str(),
                                     static_cast<int32_t>(elementCode(array.dataType())),
                                     static_cast<int32_t>(array.shape().size()),
                                     array.shape().data(),
                                     array.strides().data(),
                                     array.dataPointer()};
    }
    for (std::size_t i = 0; i < stateCount; ++i) {
        const FeatureDescription& feature = description.states[i];
        // The state arrays are kept in `states` for the whole call, because their tensors point
        // into them and `receive` writes back through them.
        states[i] = stateArray(*state, feature.name);
        const MultiArray& array = states[i];
        tensors[description.inputs.size() + i] =
            QuilletMlTensor{feature.name.c_str(),
                            static_cast<int32_t>(elementCode(array.dataType())),
                            static_cast<int32_t>(array.shape().size()),
                            array.shape().data(),
                            array.strides().data(),
                            array.dataPointer()};
    }

    SmallBuffer<MultiArray> produced(description.outputs.size());
    // States are passed to the callback only when a state was given, which keeps state slots out
    // of `receive` otherwise.
    OutputContext context{&description, &options, produced.data(), state ? states.data() : nullptr,
                          nullptr,      false};
    BackendError failure;
    const int status = api_->predict(handle_, tensors.data(), tensors.size(), &receiveOutputs, &context,
                                     &BackendError::sink, &failure);
    // A failure raised inside the callback takes precedence over the status the backend returned.
    if (context.failure) std::rethrow_exception(context.failure);
    constexpr std::string_view outOfMemory = QUILLET_ML_OUT_OF_MEMORY;
    if (status != 0 && failure.message.starts_with(outOfMemory)) {
        // Inputs are held to the description's shapes, so a model that asks for more than there is
        // computes sizes a sound one does not. LibTorch puts the allocator's words last, after a traceback.
        const std::string_view text = std::string_view(failure.message).substr(outOfMemory.size());
        // Keeps only the text after the last newline, or all of it when there is none.
        const std::size_t line = text.find_last_of('\n');
        throw ModelError(ModelError::Kind::outOfMemory,
                         name_ + " is damaged: its prediction ran out of memory: " +
                             std::string(line == std::string_view::npos ? text : text.substr(line + 1)));
    }
    if (status != 0) {
        throw ModelError(ModelError::Kind::predictionFailed,
                         "prediction of " + name_ + " failed: " + failure.message);
    }
    // The backend reported success but never delivered any tensors.
    if (!context.received) invalidOutput("the model produced no outputs");
    // Every backing names an output, so equal counts mean every output is backed, and the provider
    // of the backings is returned as the result.
    if (backings.size() == description.outputs.size()) return options.outputBackingsProvider();
    FeatureProvider::Dictionary results;
    // Otherwise results come from `produced`, which holds backed outputs too, since their
    // destinations were moved in.
    for (std::size_t i = 0; i < description.outputs.size(); ++i)
        results.emplace(description.outputs[i].name, produced[i]);
    return FeatureProvider(std::move(results));
}

}  // namespace platform::ml::detail
