#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuilletEngine/SpeakerNode.hpp"

namespace quillet {

// Reading other applications' interface trees.
namespace AX {

// The label-like attributes, in the order their texts are taken.
const std::vector<std::string>& textAttributes();

// Receives a node, its snapshot and its depth; returns whether to descend into the node's children.
using Visitor = std::function<bool(const SpeakerNode&, const SpeakerSnapshot&, std::int64_t)>;

// Depth-first, in pre-order, reading `names` and the children of every node. A node that cannot be read
// still counts towards `maxNodes`; a node at `maxDepth` is visited but its children are not.
void walk(const SpeakerNode& root, const std::vector<std::string>& names, std::int64_t maxDepth,
          std::int64_t maxNodes, const Visitor& visitor);

// An application element's windows; empty when they cannot be read.
std::vector<SpeakerNode> windows(const platform::accessibility::ElementRef& application);

}  // namespace AX

}  // namespace quillet
