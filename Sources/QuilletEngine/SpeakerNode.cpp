/*
 * Reads attributes of one accessibility element, trying one batched request first. When the batch
 * does not fully succeed, it falls back to one request per attribute. The results go into a
 * snapshot keyed by attribute name. The snapshot's helpers then turn those values into trimmed,
 * non-blank texts for the readers.
 */
#include "QuilletEngine/SpeakerNode.hpp"

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet {

namespace ax = platform::accessibility;

std::optional<SpeakerSnapshot> SpeakerNode::read(const std::vector<std::string>& names, bool children) const {
    // A node without an element reads as gone, exactly like an element that vanished.
    if (!element_) return std::nullopt;
    std::vector<std::string> asked;
    // AXChildren is asked first so that the children arrive in the same round trip as the named
    // attributes; a name given twice is asked twice but stored once.
    if (children) asked.push_back("AXChildren");
    asked.insert(asked.end(), names.begin(), names.end());

    SpeakerSnapshot snapshot;
    auto all = element_->copyAttributeValues(asked);
    // These two statuses end the read at once, with no one-by-one retry.
    if (all.status == ax::AccessStatus::cannotComplete || all.status == ax::AccessStatus::invalidElement) {
        return std::nullopt;
    }
    // The batch is used only when it answers every asked name, because values are matched to names
    // by position and a shorter list would misplace them.
    if (all.status == ax::AccessStatus::success && all.value && all.value->size() == asked.size()) {
        for (std::size_t i = 0; i < asked.size(); ++i) snapshot.values[asked[i]] = std::move((*all.value)[i]);
    } else {
        // The one-by-one path: an element that vanishes ends the read, any other failure leaves that
        // attribute out.
        for (const auto& name : asked) {
            auto one = element_->copyAttributeValue(name);
            if (one.status == ax::AccessStatus::invalidElement) return std::nullopt;
            if (one.status == ax::AccessStatus::success && one.value) snapshot.values[name] = std::move(*one.value);
        }
    }
    if (children) {
        const auto found = snapshot.values.find("AXChildren");
        if (found != snapshot.values.end()) {
            // A children value that is not an element list leaves snapshot.children empty, and
            // null entries in the list are skipped.
            if (const auto* list = std::get_if<std::vector<ax::ElementRef>>(&found->second)) {
                for (const auto& child : *list) {
                    if (child) snapshot.children.emplace_back(child);
                }
            }
        }
    }
    return snapshot;
}

std::optional<std::string> SpeakerSnapshot::string(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&found->second);
    if (!text) return std::nullopt;
    // Trimming strips Unicode white space at both ends, so a label made only of spaces counts as
    // missing.
    std::string trimmed = SpeakerText::trimmed(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::vector<std::string> SpeakerSnapshot::texts() const {
    std::vector<std::string> out;
    for (const auto& name : AX::textAttributes()) {
        if (auto text = string(name)) out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace quillet
