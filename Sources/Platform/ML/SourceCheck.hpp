#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml::detail {

// LibTorch compiles a program's TorchScript source in-process by recursion over its brackets, blocks,
// elif chains and expressions: 200,000 nested brackets overflow its stack, and a long chain of operators
// in one statement does the same in the trees it builds and frees. This bounds each of them, far above
// what a model's code needs. Compiling takes time in proportion to the operators, so `operators` counts
// them over all the sources of one program, which may hold a few times a model's own. It also refuses
// `__setstate__`, which LibTorch would run while loading.
// Returns what is wrong, or nothing.
std::optional<std::string> torchScriptSourceFault(std::string_view source, std::size_t& operators);

}  // namespace platform::ml::detail
