/*
 * Turns a "--keys" text into parts, each a set of modifier codes any one of which satisfies it,
 * and an optional key code. It then tracks the held modifiers to decide when the shortcut goes
 * down, goes up or is cancelled. modifier() and key() share held_, active_ and spoiled_. A
 * shortcut with a key fires on that key's press while exactly its modifiers are held. A
 * modifier-only shortcut fires on the modifier press that completes it and is cancelled by another
 * key pressed within the window.
 */
#include "QuilletEngine/HotkeyMatcher.hpp"

#include <algorithm>

#include "QuilletEngine/EngineError.hpp"

namespace quillet {

namespace {

// A press of another key this soon after a modifier-only shortcut went down was the start of another
// combination, not talk.
constexpr auto cancelWindow = std::chrono::milliseconds(500);

}  // namespace

const std::map<std::string, std::set<std::uint16_t>>& HotkeyMatcher::modifierCodes() {
    static const std::map<std::string, std::set<std::uint16_t>> codes = {
        {"Fn", {63}},           {"Command", {54, 55}},   {"Control", {59, 62}},
        {"Alt", {58, 61}},      {"Shift", {56, 60}},     {"RightCommand", {54}},
        {"RightControl", {62}}, {"RightAlt", {61}},      {"RightShift", {60}},
    };
    return codes;
}

const std::map<std::string, std::uint16_t>& HotkeyMatcher::keyCodes() {
    static const std::map<std::string, std::uint16_t> codes = {
        {"A", 0},     {"S", 1},      {"D", 2},      {"F", 3},      {"H", 4},      {"G", 5},     {"Z", 6},
        {"X", 7},     {"C", 8},      {"V", 9},      {"B", 11},     {"Q", 12},     {"W", 13},    {"E", 14},
        {"R", 15},    {"Y", 16},     {"T", 17},     {"1", 18},     {"2", 19},     {"3", 20},    {"4", 21},
        {"6", 22},    {"5", 23},     {"=", 24},     {"9", 25},     {"7", 26},     {"-", 27},    {"8", 28},
        {"0", 29},    {"]", 30},     {"O", 31},     {"U", 32},     {"[", 33},     {"I", 34},    {"P", 35},
        {"Enter", 36}, {"L", 37},    {"J", 38},     {"'", 39},     {"K", 40},     {";", 41},    {"\\", 42},
        {",", 43},    {"/", 44},     {"N", 45},     {"M", 46},     {".", 47},     {"Tab", 48},  {"Space", 49},
        {"`", 50},    {"F1", 122},   {"F2", 120},   {"F3", 99},    {"F4", 118},   {"F5", 96},   {"F6", 97},
        {"F7", 98},   {"F8", 100},   {"F9", 101},   {"F10", 109},  {"F11", 103},  {"F12", 111}, {"F13", 105},
        {"F14", 107}, {"F15", 113},  {"F16", 106},  {"F17", 64},   {"F18", 79},   {"F19", 80},  {"F20", 90},
        {"Left", 123}, {"Right", 124}, {"Down", 125}, {"Up", 126},
    };
    return codes;
}

HotkeyMatcher::HotkeyMatcher(const std::string& keys) {
    std::vector<std::string> pieces;
    // Splits on '+' and skips empty pieces; start may run to one past the end so the last piece is
    // still taken. "Control+Alt" gives "Control" and "Alt", and "+F13" gives "F13".
    for (std::size_t start = 0; start <= keys.size();) {
        const auto plus = std::min(keys.find('+', start), keys.size());
        if (plus > start) pieces.push_back(keys.substr(start, plus - start));
        start = plus + 1;
    }
    if (pieces.empty()) throw EngineError::usage("--keys is empty");

    std::vector<std::string> modifierNames;
    const std::string& last = pieces.back();
    // A modifier as the last piece makes the whole shortcut modifier-only and leaves key_ empty.
    // Otherwise the last piece must be a key and every earlier piece a modifier.
    if (modifierCodes().contains(last)) {
        modifierNames = pieces;
    } else if (const auto found = keyCodes().find(last); found != keyCodes().end()) {
        key_ = found->second;
        modifierNames.assign(pieces.begin(), pieces.end() - 1);
    } else {
        throw EngineError::usage("Unknown key '" + last + "'");
    }
    for (const std::string& name : modifierNames) {
        const auto found = modifierCodes().find(name);
        if (found == modifierCodes().end()) throw EngineError::usage("Unknown modifier '" + name + "'");
        parts_.push_back(found->second);
    }
}

// True when each part has at least one of its codes held; true at once for a bare key with no
// parts.
bool HotkeyMatcher::allPartsHeld() const {
    return std::all_of(parts_.begin(), parts_.end(), [&](const auto& part) {
        return std::any_of(part.begin(), part.end(), [&](std::uint16_t code) { return held_.contains(code); });
    });
}

// True when no held code lies outside every part, so an extra modifier, such as Shift added to
// Command+Space, keeps the shortcut from firing.
bool HotkeyMatcher::exact() const {
    return std::all_of(held_.begin(), held_.end(), [&](std::uint16_t code) {
        return std::any_of(parts_.begin(), parts_.end(), [&](const auto& part) { return part.contains(code); });
    });
}

std::optional<std::string> HotkeyMatcher::modifier(std::uint16_t code, bool down, Clock::time_point now) {
    if (down) {
        held_.insert(code);
    } else {
        held_.erase(code);
    }
    // Releasing every modifier clears spoiled_, so a cancelled or interrupted combination can fire
    // again on the next fresh press.
    if (held_.empty()) spoiled_ = false;
    // While active, only losing a part ends the hold; extra modifiers pressed during it are
    // ignored.
    if (active_) {
        if (!allPartsHeld()) {
            active_ = false;
            return "up";
        }
        return std::nullopt;
    }
    // Only a modifier-only shortcut fires here, on the press that completes it with no other
    // modifier held.
    if (down && !key_ && !spoiled_ && allPartsHeld() && exact()) {
        active_ = true;
        activeSince_ = now;
        return "down";
    }
    return std::nullopt;
}

std::pair<std::optional<std::string>, bool> HotkeyMatcher::key(std::uint16_t code, bool down, bool isRepeat,
                                                               Clock::time_point now) {
    if (key_ && code == *key_) {
        if (!down) {
            // A release of the key whose press was not taken as the shortcut passes through and
            // changes nothing.
            if (!keyDown_) return {std::nullopt, false};
            keyDown_ = false;
            if (active_) {
                active_ = false;
                return {"up", true};
            }
            return {std::nullopt, true};
        }
        // Once the shortcut owns the key, further presses and auto-repeats are held back but give
        // no word.
        if (active_ || keyDown_) return {std::nullopt, true};
        if (isRepeat) return {std::nullopt, false};
        if (!allPartsHeld() || !exact()) return {std::nullopt, false};
        active_ = true;
        keyDown_ = true;
        activeSince_ = now;
        return {"down", true};
    }
    // Releases and repeats of other keys never change state.
    if (!down || isRepeat) return {std::nullopt, false};
    if (!key_ && active_) {
        // If a modifier-only shortcut has been held under 500 ms and another key is pressed, it is
        // cancelled and stays spoiled until every modifier is up. After the window, the press is
        // ignored and talk goes on.
        if (now - activeSince_ < cancelWindow) {
            active_ = false;
            spoiled_ = true;
            return {"cancel", false};
        }
        return {std::nullopt, false};
    }
    // Another key pressed while the parts are held but the shortcut is not active spoils them, so
    // they cannot fire until all are released.
    if (!key_ && allPartsHeld()) spoiled_ = true;
    return {std::nullopt, false};
}

}  // namespace quillet
