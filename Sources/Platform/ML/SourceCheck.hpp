#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::ml::detail {

// LibTorch compiles a program's TorchScript source in-process by recursion over its brackets, blocks,
// elif chains and expressions: 200,000 nested brackets overflow its stack, and a long chain of operators
// in one statement does the same in the trees it builds and frees. This bounds each of them, far above
// what a model's code needs. It also refuses `__setstate__`, which LibTorch would run while loading.
// Returns what is wrong, or nothing.
std::optional<std::string> torchScriptSourceFault(std::string_view source);

}  // namespace platform::ml::detail
