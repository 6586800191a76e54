#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillet {

// The hold-to-talk shortcut as a state machine over modifier changes and key events, in virtual key
// codes; it knows nothing of where the events come from.
class HotkeyMatcher {
public:
    using Clock = std::chrono::steady_clock;

    // Parses "--keys" ("Command+Shift+Space", "F13", "Fn", "Control+Alt"); usage errors for bad names.
    explicit HotkeyMatcher(const std::string& keys);

    // The modifier names with their key codes; a name without "Right" stands for both keys of its kind.
    static const std::map<std::string, std::set<std::uint16_t>>& modifierCodes();
    static const std::map<std::string, std::uint16_t>& keyCodes();

    // "down" or "up", or none.
    std::optional<std::string> modifier(std::uint16_t code, bool down, Clock::time_point now);
    // The event word ("down", "up" or "cancel") or none, and whether the keystroke must be held back.
    std::pair<std::optional<std::string>, bool> key(std::uint16_t code, bool down, bool isRepeat,
                                                    Clock::time_point now);

    const std::vector<std::set<std::uint16_t>>& parts() const { return parts_; }
    std::optional<std::uint16_t> shortcutKey() const { return key_; }
    bool active() const { return active_; }

private:
    bool allPartsHeld() const;
    bool exact() const;

    std::vector<std::set<std::uint16_t>> parts_;
    std::optional<std::uint16_t> key_;
    std::set<std::uint16_t> held_;
    bool active_ = false;
    Clock::time_point activeSince_ = Clock::time_point::min();
    bool spoiled_ = false;
    bool keyDown_ = false;
};

}  // namespace quillet
