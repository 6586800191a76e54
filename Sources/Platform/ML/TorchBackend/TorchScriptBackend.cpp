// The one file that sees LibTorch: loads, runs and writes TorchScript programs behind a C table.
#include <ATen/Parallel.h>
#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/csrc/jit/frontend/sugared_value.h>
#include <torch/csrc/jit/ir/alias_analysis.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
    message =
        first == std::string::npos ? std::string("unknown failure") : message.substr(first, last - first + 1);
    if (sink) sink(context, message.c_str());
}

// LibTorch errors carry a C++ backtrace after the first line; callers want the reason.
std::string reason(const std::exception& error) {
    if (const auto* torchError = dynamic_cast<const c10::Error*>(&error))
        return torchError->what_without_backtrace();
    return error.what();
}

// LibTorch's CPU allocator reports a failed allocation as a plain c10::Error.
bool isOutOfMemory(const std::exception& error) {
    return dynamic_cast<const std::bad_alloc*>(&error) ||
           dynamic_cast<const c10::OutOfMemoryError*>(&error) ||
           std::string_view(error.what()).find("can't allocate memory") != std::string_view::npos;
}

bool scalarTypeOf(int32_t code, c10::ScalarType& type) {
    switch (code) {
        case 0:
            type = c10::kHalf;
            return true;
        case 1:
            type = c10::kFloat;
            return true;
        case 2:
            type = c10::kDouble;
            return true;
        case 3:
            type = c10::kInt;
            return true;
        case 4:
            type = c10::kLong;
            return true;
        case 5:
            type = c10::kBool;
            return true;
        case 6:
            type = c10::kByte;
            return true;
        case 7:
            type = c10::kChar;
            return true;
        case 8:
            type = c10::kShort;
            return true;
        default:
            return false;
    }
}

int32_t codeOf(c10::ScalarType type) {
    switch (type) {
        case c10::kHalf:
            return 0;
        case c10::kFloat:
            return 1;
        case c10::kDouble:
            return 2;
        case c10::kInt:
            return 3;
        case c10::kLong:
            return 4;
        case c10::kBool:
            return 5;
        case c10::kByte:
            return 6;
        case c10::kChar:
            return 7;
        case c10::kShort:
            return 8;
        default:
            return -1;
    }
}

at::Tensor wrap(const QuilletMlTensor& tensor) {
    c10::ScalarType type;
    if (!scalarTypeOf(tensor.elementType, type)) throw std::runtime_error("unsupported element type");
    const c10::IntArrayRef sizes(tensor.shape, static_cast<size_t>(tensor.rank));
    const c10::IntArrayRef strides(tensor.strides, static_cast<size_t>(tensor.rank));
    return torch::from_blob(tensor.data, sizes, strides, torch::TensorOptions().dtype(type));
}

// False for the values that carry no tensor memory: numbers, strings, sizes and the like, and
// containers of nothing else.
bool mayHoldTensors(const c10::TypePtr& type) {
    switch (type->kind()) {
        case c10::TypeKind::IntType:
        case c10::TypeKind::FloatType:
        case c10::TypeKind::ComplexType:
        case c10::TypeKind::NumberType:
        case c10::TypeKind::BoolType:
        case c10::TypeKind::StringType:
        case c10::TypeKind::NoneType:
        case c10::TypeKind::DeviceObjType:
            return false;
        case c10::TypeKind::ListType:
        case c10::TypeKind::TupleType:
        case c10::TypeKind::DictType:
        case c10::TypeKind::OptionalType: {
            const auto contained = type->containedTypes();
            return std::any_of(contained.begin(), contained.end(), mayHoldTensors);
        }
        default:
            return true;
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
            return std::any_of(values.begin(), values.end(),
                               [&](Value* value) { return lent.count(value) > 0; });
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

// What a value a model holds is for, which decides what it may hold. Damage makes a model that runs and
// answers noise or nothing at all, which its caller cannot always tell from silence (a model that
// decodes inside itself answers as it does for silence), so what no trained model can hold is refused:
// - a weight, and the mean a normalisation keeps, are finite and their squares are too: training and the
//   statistics square them (a norm, a variance), so one beyond 2^64 could not have come from either;
// - a normalisation's variance is finite, never negative, and not zero throughout (a layer whose every
//   channel saw one value throughout training would normalise by noise);
// - every number outside a tensor (the floats of a word search) is finite;
// - other tensors, whether buffers, plain attributes or constants of the code, may hold infinities, as
//   masks and bounds do, but never NaN.
enum class HeldAs : uint8_t { weight, statistic, buffer, attribute, constant };

// The checks a tensor is held to; each stricter bound includes the looser ones.
enum Demand : uint8_t {
    kNoNaN = 1,
    kFinite = 2 | kNoNaN,
    kSquareFinite = 4 | kFinite,
    kVariance = 8 | kFinite,
};

bool isStatisticName(std::string_view name) {
    return name.ends_with("running_mean") || name.ends_with("running_var");
}

uint8_t demandOf(HeldAs role, std::string_view name) {
    switch (role) {
        case HeldAs::weight:
            return kSquareFinite;
        case HeldAs::statistic:
            return name.ends_with("running_var") ? kVariance : kSquareFinite;
        case HeldAs::buffer:
        case HeldAs::attribute:
        case HeldAs::constant:
            return kNoNaN;
    }
    return kFinite;
}

// What a tensor holds that `demand` forbids ("holds ..."), or nothing.
std::string tensorFault(const at::Tensor& tensor, uint8_t demand) {
    const bool complex = tensor.is_complex();
    bool nan = false, nonFinite = false, huge = false, negative = false, allZero = false;
    if (tensor.scalar_type() == c10::kFloat && tensor.is_contiguous()) {
        // One branch-free pass against the demand's bound, so that the compiler vectorises it: the weights
        // of a large model are read in a few milliseconds. Only a tensor past it, or a variance (a few
        // values a channel), is read again to tell what it holds.
        const auto* bits = static_cast<const uint32_t*>(tensor.data_ptr());
        const int64_t n = tensor.numel();
        const uint32_t bound = (demand & 4) ? 0x5f7fffffu : (demand & 2) ? 0x7f7fffffu : 0x7f800000u;
        uint32_t outside = 0;
        for (int64_t i = 0; i < n; ++i) outside |= static_cast<uint32_t>((bits[i] & 0x7fffffffu) > bound);
        if (outside || (demand & 8)) {
            bool nonZero = false;
            for (int64_t i = 0; i < n; ++i) {
                const uint32_t magnitude = bits[i] & 0x7fffffffu;
                nan = nan || magnitude > 0x7f800000u;
                nonFinite = nonFinite || magnitude >= 0x7f800000u;
                huge = huge || magnitude >= 0x5f800000u;         // 2^64
                negative = negative || (bits[i] > 0x80000000u);  // any sign but that of -0
                nonZero = nonZero || magnitude != 0;
            }
            allZero = !nonZero && n > 0;
        }
    } else {
        nan = at::isnan(tensor).any().item<bool>();
        if (demand & ~kNoNaN) nonFinite = nan || !at::isfinite(tensor).all().item<bool>();
        if (!nonFinite && (demand & 4)) huge = !(at::abs(tensor) < 18446744073709551616.0).all().item<bool>();
        if (!nonFinite && (demand & 8) && !complex) {
            negative = at::lt(tensor, 0).any().item<bool>();
            allZero = tensor.numel() > 0 && at::eq(tensor, 0).all().item<bool>();
        }
    }
    if (demand == kNoNaN) return nan ? "holds NaN" : "";
    if (nonFinite) return "holds a value that is not a finite number";
    if ((demand & 4) && huge) return "holds a value of 2^64 or more, which no trained model holds";
    if ((demand & 8) && !complex && negative) return "holds a negative variance";
    if ((demand & 8) && !complex && allZero) return "holds a variance of zero throughout";
    return "";
}

std::string describeHeld(HeldAs role, const std::string& name) {
    switch (role) {
        case HeldAs::weight:
            return "weight '" + name + "'";
        case HeldAs::statistic:
            return "statistic '" + name + "'";
        case HeldAs::buffer:
            return "buffer '" + name + "'";
        case HeldAs::attribute:
            return "attribute '" + name + "'";
        case HeldAs::constant:
            return "a constant of '" + name + "'";
    }
    return "'" + name + "'";
}

// Walks every value a model holds: the attributes of its modules and of the objects they hold, whatever
// lists, tuples and dicts hold, and the constants of its code, each container once however often it is
// held. Iterative, so that nesting costs no stack.
class NonNumberWalk {
  public:
    // The first value under `value` (named `name`, held as `role`) that its role forbids, described;
    // empty when there is none.
    std::string fault(const c10::IValue& value, const std::string& name, HeldAs role) {
        if (auto found = visit(value, role, [&] { return name; }); !found.empty()) return found;
        while (!pending_.empty()) {
            Pending next = std::move(pending_.back());
            pending_.pop_back();
            if (auto found = expand(next); !found.empty()) return found;
        }
        return {};
    }

  private:
    struct Pending {
        c10::IValue value;
        std::string name;
        HeldAs role;
    };

    template <class Name>
    std::string visit(const c10::IValue& value, HeldAs role, const Name& name) {
        if (value.isTensor()) {
            const at::Tensor& tensor = value.toTensor();
            // Integers and booleans hold no NaN; complex numbers hold it in either part.
            if (!tensor.defined() || !(tensor.is_floating_point() || tensor.is_complex())) return {};
            std::string named;
            if (role == HeldAs::buffer || role == HeldAs::attribute) {
                named = name();
                if (isStatisticName(named)) role = HeldAs::statistic;
            }
            // A tensor held twice (a weight tied to an attribute) is checked once for each demand either
            // place makes of it.
            const uint8_t demand = demandOf(role, named);
            uint8_t& done = checkedTensors_[tensor.unsafeGetTensorImpl()];
            if ((demand & ~done) == 0) return {};
            done |= demand;
            const std::string found = tensorFault(tensor, demand);
            if (found.empty()) return {};
            return describeHeld(role, named.empty() ? name() : named) + " " + found;
        }
        if (value.isDouble() || value.isComplexDouble()) {
            const bool finite = value.isDouble() ? std::isfinite(value.toDouble())
                                                 : std::isfinite(value.toComplexDouble().real()) &&
                                                       std::isfinite(value.toComplexDouble().imag());
            if (finite) return {};
            return describeHeld(role, name()) + " holds a value that is not a finite number";
        }
        // A container of no tensors is skipped whole: the archive check has already refused a float in it
        // as it read the pickle in sequence, where walking the word search's dicts and lists of tens of
        // thousands of floats here took longer than checking every weight.
        const bool tensorsInside =
            value.isObject() || (value.isList() && mayHoldTensors(value.toList().elementType())) ||
            (value.isGenericDict() && (mayHoldTensors(value.toGenericDict().keyType()) ||
                                       mayHoldTensors(value.toGenericDict().valueType()))) ||
            (value.isTuple() && mayHoldTensors(value.type()));
        if (tensorsInside && seen_.insert(value.internalToPointer()).second)
            pending_.push_back({value, name(), role});
        return {};
    }

    std::string expand(const Pending& held) {
        const auto item = [&](auto label) {
            return [&held, label] { return held.name + "[" + label() + "]"; };
        };
        if (held.value.isList()) {
            const auto items = held.value.toListRef();
            for (size_t i = 0; i < items.size(); ++i) {
                if (auto found = visit(items[i], held.role, item([i] { return std::to_string(i); }));
                    !found.empty())
                    return found;
            }
        } else if (held.value.isTuple()) {
            const auto& items = held.value.toTupleRef().elements();
            for (size_t i = 0; i < items.size(); ++i) {
                if (auto found = visit(items[i], held.role, item([i] { return std::to_string(i); }));
                    !found.empty())
                    return found;
            }
        } else if (held.value.isGenericDict()) {
            for (const auto& entry : held.value.toGenericDict()) {
                const auto key = [&entry] {
                    if (entry.key().isString()) return entry.key().toStringRef();
                    std::ostringstream text;
                    text << entry.key();
                    return text.str();
                };
                if (auto found = visit(entry.key(), held.role, item(key)); !found.empty()) return found;
                if (auto found = visit(entry.value(), held.role, item(key)); !found.empty()) return found;
            }
        } else if (held.value.isObject()) {
            const auto object = held.value.toObject();
            const c10::ClassTypePtr type = object->type();
            const bool isModule = type->is_module();
            for (size_t i = 0; i < type->numAttributes(); ++i) {
                const HeldAs role = !isModule               ? HeldAs::attribute
                                    : type->is_parameter(i) ? HeldAs::weight
                                    : type->is_buffer(i)    ? HeldAs::buffer
                                                            : HeldAs::attribute;
                const auto name = [&] {
                    const std::string& attribute = type->getAttributeName(i);
                    return held.name.empty() ? attribute : held.name + "." + attribute;
                };
                if (auto found = visit(object->getSlot(i), role, name); !found.empty()) return found;
            }
        }
        return {};
    }

    std::vector<Pending> pending_;
    std::unordered_set<const void*> seen_;
    // The demands each tensor checked so far has been held to.
    std::unordered_map<const void*, uint8_t> checkedTensors_;
};

// An infinity in code is what the code means where it fills, masks, bounds, compares or stands for an
// impossible score; as an operand of arithmetic it turns every value it meets into an infinity or NaN,
// and as a lower bound of +inf (or an upper one of -inf) it does the same to whatever it bounds.
bool garblesWithInfinity(const torch::jit::Use& use, double value) {
    static const std::unordered_set<c10::Symbol> arithmetic = [] {
        std::unordered_set<c10::Symbol> symbols;
        for (const char* name : {"mul", "div", "add", "sub", "rsub", "pow", "float_power", "true_divide",
                                 "floor_divide", "remainder", "fmod", "lerp", "addcmul", "addcdiv"}) {
            symbols.insert(c10::Symbol::aten(name));
            symbols.insert(c10::Symbol::aten(std::string(name) + "_"));
        }
        return symbols;
    }();
    if (arithmetic.count(use.user->kind())) return true;
    const c10::FunctionSchema* schema = use.user->maybeSchema();
    if (!schema || use.offset >= schema->arguments().size()) return false;
    const std::string& argument = schema->arguments()[use.offset].name();
    // Scale factors and a normalisation's epsilon multiply or divide what they are given.
    if (argument == "alpha" || argument == "beta" || argument == "eps") return true;
    if (value > 0) return argument == "min" || argument == "min_val";
    return argument == "max" || argument == "max_val";
}

// The function or method that `node` calls, compiled, if it is a call of one.
torch::jit::GraphFunction* calledFunction(const torch::jit::Node* node) {
    torch::jit::Function* callee = nullptr;
    if (node->kind() == c10::prim::CallFunction) {
        if (const auto type = node->input(0)->type()->cast<c10::FunctionType>()) callee = type->function();
    } else if (node->kind() == c10::prim::CallMethod) {
        if (const auto type = node->input(0)->type()->cast<c10::ClassType>()) {
            callee = type->findMethod(node->s(c10::attr::name));
        }
    }
    torch::jit::GraphFunction* graphFunction = callee ? torch::jit::tryToGraphFunction(*callee) : nullptr;
    if (graphFunction) graphFunction->ensure_defined();
    return graphFunction;
}

// The parameter of the function or method a call passes `use` to, if it is one.
torch::jit::Value* calleeParameter(const torch::jit::Use& use) {
    if (use.user->kind() == c10::prim::CallFunction && use.offset == 0) return nullptr;
    torch::jit::GraphFunction* graphFunction = calledFunction(use.user);
    if (!graphFunction) return nullptr;
    const size_t index = use.user->kind() == c10::prim::CallFunction ? use.offset - 1 : use.offset;
    const auto parameters = graphFunction->graph()->inputs();
    return index < parameters.size() ? parameters[index] : nullptr;
}

// The number or tensor that `use` makes of what it is given, unchanged; null for any other use. Neither a
// list nor what a branch or loop gives back is followed: a search starts its best score at -inf, keeps it
// beside finite ones and adds to whichever it holds.
torch::jit::Value* carriedBy(const torch::jit::Use& use) {
    static const std::unordered_set<c10::Symbol> unchanged = {
        c10::aten::tensor, c10::aten::scalar_tensor, c10::aten::as_tensor,      c10::prim::NumToTensor,
        c10::aten::Float,  c10::aten::FloatImplicit, c10::aten::ScalarImplicit, c10::aten::to};
    return use.offset == 0 && unchanged.count(use.user->kind()) ? use.user->output() : nullptr;
}

// Where an infinity `value` carries garbles what it meets (above), followed into the functions and
// methods it is passed to and through what carries it on (above); nothing when it does not.
std::optional<c10::Symbol> infinityGarbles(torch::jit::Value* value, double number) {
    std::vector<torch::jit::Value*> pending{value};
    std::unordered_set<torch::jit::Value*> followed{value};
    while (!pending.empty()) {
        torch::jit::Value* next = pending.back();
        pending.pop_back();
        for (const torch::jit::Use& use : next->uses()) {
            if (garblesWithInfinity(use, number)) return use.user->kind();
            for (torch::jit::Value* onward : {calleeParameter(use), carriedBy(use)}) {
                if (onward && followed.insert(onward).second) pending.push_back(onward);
            }
        }
    }
    return std::nullopt;
}

// Constants of the program's code, its literals and the tensors of its constant table alike: a scalar
// that is NaN, or infinite where it garbles (above); tensors and containers as any value held. The
// compiler folds what it can (`float("inf")`, `1e999`, `1e300 * 1e300`) into constants before this sees
// them.
std::string codeFault(const torch::jit::Module& module, NonNumberWalk& walk) {
    for (torch::jit::Function* function : module._ivalue()->compilation_unit()->get_functions()) {
        torch::jit::GraphFunction* graphFunction = torch::jit::tryToGraphFunction(*function);
        if (!graphFunction) continue;
        graphFunction->ensure_defined();
        const std::string name = function->qualname().qualifiedName();
        std::vector<torch::jit::Block*> blocks{graphFunction->graph()->block()};
        while (!blocks.empty()) {
            torch::jit::Block* block = blocks.back();
            blocks.pop_back();
            for (torch::jit::Node* node : block->nodes()) {
                for (torch::jit::Block* inner : node->blocks()) blocks.push_back(inner);
                if (node->kind() != c10::prim::Constant) continue;
                const auto value = torch::jit::toIValue(node->output());
                if (!value) continue;
                if (!value->isDouble()) {
                    if (auto found = walk.fault(*value, name, HeldAs::constant); !found.empty()) return found;
                    continue;
                }
                const double number = value->toDouble();
                if (std::isfinite(number)) continue;
                if (std::isnan(number)) return describeHeld(HeldAs::constant, name) + " is NaN";
                if (const auto where = infinityGarbles(node->output(), number)) {
                    return "'" + name + "' computes with " + (number > 0 ? "inf" : "-inf") + " in " +
                           where->toQualString();
                }
            }
        }
    }
    return {};
}

std::string nonNumberFault(const torch::jit::Module& module) {
    NonNumberWalk walk;
    if (auto found = walk.fault(module._ivalue(), "", HeldAs::attribute); !found.empty()) {
        return "model.pt is damaged: " + found;
    }
    if (auto found = codeFault(module, walk); !found.empty()) return "model.pt is damaged: " + found;
    return {};
}

// What inlining makes of a function: TorchScript inlines every call in the function a prediction runs
// (and mayWriteToArguments does before it), each call site getting a copy of the callee's body. A few
// kilobytes of code whose functions each call the next twice, twenty deep, inline to millions of nodes;
// calls made inside nested blocks inline to blocks nested as deep as all of them together. Both cost
// the compiler's passes time that grows faster than they do, so both are bounded, far above what a
// model needs. Measured from the compiled functions, each once, without inlining anything.
class InlinedExtent {
  public:
    struct Extent {
        double nodes = 0;  // can pass any integer before the bound refuses it
        size_t depth = 0;  // of nested blocks
    };

    Extent of(torch::jit::GraphFunction& function) {
        const auto known = extents_.find(&function);
        if (known != extents_.end()) return known->second;
        // A call back into a function being measured (which the compiler refuses) adds nothing.
        extents_.emplace(&function, Extent{});
        Extent extent;
        std::vector<std::pair<torch::jit::Block*, size_t>> blocks{{function.graph()->block(), 0}};
        while (!blocks.empty()) {
            const auto [block, depth] = blocks.back();
            blocks.pop_back();
            extent.depth = std::max(extent.depth, depth);
            for (torch::jit::Node* node : block->nodes()) {
                extent.nodes += 1;
                for (torch::jit::Block* inner : node->blocks()) blocks.emplace_back(inner, depth + 1);
                if (torch::jit::GraphFunction* callee = calledFunction(node)) {
                    const Extent inlined = of(*callee);
                    extent.nodes += inlined.nodes;
                    extent.depth = std::max(extent.depth, depth + inlined.depth);
                }
            }
        }
        extents_[&function] = extent;
        return extent;
    }

  private:
    std::unordered_map<torch::jit::GraphFunction*, Extent> extents_;
};

// The committed models inline to at most 5,873 nodes and 15 levels of blocks; 65,536 nodes of calls
// that double took 3 s to inline, and 2,172 levels 3 s.
constexpr double kMaxInlinedNodes = 65536;
constexpr size_t kMaxInlinedDepth = 256;

std::string inliningFault(torch::jit::Function& function) {
    torch::jit::GraphFunction* graphFunction = torch::jit::tryToGraphFunction(function);
    if (!graphFunction) return {};
    graphFunction->ensure_defined();
    const InlinedExtent::Extent extent = InlinedExtent().of(*graphFunction);
    const std::string name = "model.pt is damaged: function '" + function.name() + "'";
    if (extent.nodes > kMaxInlinedNodes) {
        return name + " grows to more than " + std::to_string(static_cast<int64_t>(kMaxInlinedNodes)) +
               " operations once its calls are inlined";
    }
    if (extent.depth > kMaxInlinedDepth) {
        return name + " nests blocks more than " + std::to_string(kMaxInlinedDepth) +
               " deep once its calls are inlined";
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
        if (const std::string fault = inliningFault(method->function()); !fault.empty()) {
            report(error, errorContext, fault);
            return nullptr;
        }
        return new LoadedModel{module, *method, mayWriteToArguments(*method)};
    } catch (const std::exception& failure) {
        report(error, errorContext,
               isOutOfMemory(failure) ? QUILLET_ML_OUT_OF_MEMORY + reason(failure)
                                      : "model.pt cannot be loaded: " + reason(failure));
        return nullptr;
    }
}

void releaseModel(void* model) {
    delete static_cast<LoadedModel*>(model);
}

int predict(void* model, const QuilletMlTensor* inputs, size_t inputCount, QuilletMlOutputSink output,
            void* outputContext, QuilletMlErrorSink error, void* errorContext) {
    try {
        c10::InferenceMode guard;
        auto& loaded = *static_cast<LoadedModel*>(model);
        c10::Dict<std::string, at::Tensor> arguments;
        arguments.reserve(inputCount);
        for (size_t i = 0; i < inputCount; ++i) {
            arguments.insert(inputs[i].name,
                             loaded.copiesArguments ? wrap(inputs[i]).clone() : wrap(inputs[i]));
        }
        std::vector<c10::IValue> stack;
        stack.reserve(1);
        stack.emplace_back(std::move(arguments));
        const c10::IValue result = loaded.method(std::move(stack));
        if (!result.isGenericDict()) {
            report(error, errorContext,
                   "the model returned " + result.tagKind() + " instead of a dictionary of tensors");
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
            views[index] = QuilletMlTensor{name.c_str(),
                                           codeOf(tensor.scalar_type()),
                                           static_cast<int32_t>(tensor.dim()),
                                           tensor.sizes().data(),
                                           tensor.strides().data(),
                                           tensor.numel() > 0 ? tensor.data_ptr() : nullptr};
            ++index;
        }
        return output(outputContext, views, index) == 0 ? 0 : 1;
    } catch (const std::exception& failure) {
        report(error, errorContext,
               (isOutOfMemory(failure) ? QUILLET_ML_OUT_OF_MEMORY : "") + reason(failure));
        return 1;
    }
}

// Source for a bundle reads as a saved program's code does, which names infinity and NaN `inf` and `nan`.
struct BundleSourceResolver : torch::jit::NativeResolver {
    std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name,
                                                           torch::jit::GraphFunction& function,
                                                           const torch::jit::SourceRange& location) override {
        if (name == "inf" || name == "nan") {
            const double value = name == "inf" ? std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::quiet_NaN();
            return std::make_shared<torch::jit::SimpleValue>(
                function.graph()->insertConstant(value, location));
        }
        return NativeResolver::resolveValue(name, function, location);
    }
};

// The value of a TorchScript expression, with its type as the compiler sees it.
std::pair<c10::TypePtr, c10::IValue> evaluate(const std::string& expression) {
    torch::jit::Module scratch("Scratch");
    scratch.define("def value(self):\n    return " + expression + "\n",
                   std::make_shared<BundleSourceResolver>());
    torch::jit::Method method = scratch.get_method("value");
    c10::IValue value = method(std::vector<c10::IValue>{});
    return {method.function().getSchema().returns().at(0).type(), std::move(value)};
}

// Sets a plain attribute of `module`, or of its submodule for each part of a dotted name before the last,
// made when it is missing.
void registerAttribute(torch::jit::Module module, std::string_view name, const std::string& expression) {
    for (size_t dot; (dot = name.find('.')) != std::string_view::npos; name.remove_prefix(dot + 1)) {
        const std::string part(name.substr(0, dot));
        if (!module.hasattr(part)) {
            torch::jit::Module inner(c10::QualifiedName("__torch__", "Inner"),
                                     module._ivalue()->compilation_unit(),
                                     /*shouldMangle=*/true);
            module.register_module(part, inner);
        }
        module = module.attr(part).toModule();
    }
    auto [type, value] = evaluate(expression);
    module.register_attribute(std::string(name), type, std::move(value));
}

int writeModule(const char* path, const char* source, const QuilletMlTensor* buffers, size_t bufferCount,
                const char* const* attributeNames, const char* const* attributeValues, size_t attributeCount,
                QuilletMlErrorSink error, void* errorContext) {
    try {
        configureRuntime();
        torch::jit::Module module("Model");
        for (size_t i = 0; i < bufferCount; ++i)
            module.register_buffer(buffers[i].name, wrap(buffers[i]).clone());
        for (size_t i = 0; i < attributeCount; ++i)
            registerAttribute(module, attributeNames[i], attributeValues[i]);
        module.define(source, std::make_shared<BundleSourceResolver>());
        module.save(path);
        return 0;
    } catch (const std::exception& failure) {
        report(error, errorContext, reason(failure));
        return 1;
    }
}

const QuilletMlTorchApi kApi{QUILLET_ML_TORCH_API_VERSION, &loadModel, &releaseModel, &predict, &writeModule};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletMlTorchApi* quillet_ml_torch_api(void) {
    return &kApi;
}
