/*
 * Walks an accessibility tree depth-first with an explicit stack, bounded by depth and by node
 * count, and lists an application element's windows. walk reads each node's attributes and
 * children through SpeakerNode::read and lets the visitor decide whether to descend. After pushing
 * children, it trims the stack to the nodes still allowed. windows reads "AXWindows" and keeps
 * only its non-null elements.
 */
#include "QuilletEngine/AX.hpp"

#include <deque>
#include <utility>

namespace quillet::AX {

const std::vector<std::string>& textAttributes() {
    static const std::vector<std::string> names = {"AXTitle", "AXDescription", "AXValue", "AXHelp", "AXIdentifier"};
    return names;
}

void walk(const SpeakerNode& root, const std::vector<std::string>& names, std::int64_t maxDepth,
          std::int64_t maxNodes, const Visitor& visitor) {
    // A deque rather than a vector, so the oldest entries can be dropped from the front while the
    // back is used as the stack top.
    std::deque<std::pair<SpeakerNode, std::int64_t>> stack;
    stack.emplace_back(root, 0);
    std::int64_t taken = 0;
    while (!stack.empty()) {
        // Checked before each take, so a budget of zero visits nothing; with maxNodes 3, at most
        // three nodes are read, readable or not.
        if (taken >= maxNodes) return;
        auto [node, depth] = std::move(stack.back());
        stack.pop_back();
        ++taken;
        const auto snapshot = node.read(names, true);
        if (!snapshot) continue;
        if (visitor(node, *snapshot, depth) && depth < maxDepth) {
            // Children are pushed last-first, so the first child sits on top and is taken next,
            // which keeps the visit order pre-order in the tree's own order.
            for (auto child = snapshot->children.rbegin(); child != snapshot->children.rend(); ++child) {
                stack.emplace_back(*child, depth + 1);
            }
            // Entries deeper in the stack than the nodes still to take are never reached: dropping them
            // keeps a tree of very wide elements from filling memory.
            while (static_cast<std::int64_t>(stack.size()) > maxNodes - taken) stack.pop_front();
        }
    }
}

std::vector<SpeakerNode> windows(const platform::accessibility::ElementRef& application) {
    std::vector<SpeakerNode> out;
    if (!application) return out;
    const auto value = application->copyAttributeValue("AXWindows");
    if (value.status != platform::accessibility::AccessStatus::success || !value.value) return out;
    if (const auto* list = std::get_if<std::vector<platform::accessibility::ElementRef>>(&*value.value)) {
        for (const auto& window : *list) {
            if (window) out.emplace_back(window);
        }
    }
    return out;
}

}  // namespace quillet::AX
