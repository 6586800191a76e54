/*
 * Runs the hotkey command. It parses "--keys" into a HotkeyMatcher and opens the keyboard,
 * grabbing only the shortcut's own key. It then passes each keyboard event to the matcher and
 * prints every word the matcher returns as a JSON line. Codes found in sideMask go to the
 * matcher's modifier path and other codes to its key path. Grabbed events get the matcher's
 * hold-back verdict through decide.
 */
#include "QuilletEngine/Hotkey.hpp"

#include "Platform/Input/Keyboard.hpp"
#include "QuilletEngine/Capture.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/HotkeyMatcher.hpp"
#include "QuilletEngine/Output.hpp"

namespace quillet::Hotkey {

// Built once on first call; in this file only its keys are read, to route a code to the modifier
// path.
const std::map<std::uint16_t, std::uint32_t>& sideMask() {
    static const std::map<std::uint16_t, std::uint32_t> mask = {
        {59, 0x1},  {56, 0x2},  {60, 0x4},    {55, 0x8},      {54, 0x10},
        {58, 0x20}, {61, 0x40}, {62, 0x2000}, {63, 0x800000},
    };
    return mask;
}

void run(const Args& args) {
    const std::string keys = args.required("--keys");
    HotkeyMatcher matcher(keys);

    const std::string untrusted = "Hold to talk needs Accessibility access.";
    auto keyboard = platform::input::Keyboard::open();
    // A missing keyboard and one that cannot watch both end in not_trusted, exit status 10, before
    // anything is printed.
    if (!keyboard || !keyboard->canWatch()) throw EngineError::notTrusted(untrusted);
    // Presses of the shortcut's key wait for the matcher's verdict; every other key is only watched.
    std::vector<std::uint32_t> grabbed;
    // A modifier-only shortcut has no key, so nothing is grabbed and every event is only watched.
    if (const auto key = matcher.shortcutKey()) grabbed = keyboard->keycodes(*key);
    if (!keyboard->startWatching(grabbed)) throw EngineError::notTrusted(untrusted);

    readControl([](const std::string& line) {
        if (line == "stop") Output::exitProcess(0);
    });
    Output::line(HotkeyEvent{"ready"});

    for (;;) {
        const platform::input::KeyEvent event = keyboard->next();
        if (event.kind == platform::input::KeyEvent::Kind::end) return;
        const auto now = HotkeyMatcher::Clock::now();
        std::optional<std::string> word;
        bool swallow = false;
        // Repeats of a modifier are dropped here, so the matcher sees only real presses and
        // releases.
        if (event.code && sideMask().contains(*event.code)) {
            if (!event.isRepeat) word = matcher.modifier(*event.code, event.down, now);
        } else if (event.code) {
            std::tie(word, swallow) = matcher.key(*event.code, event.down, event.isRepeat, now);
        }
        // Every grabbed event gets a decision, false when the matcher gave no verdict to hold it
        // back.
        if (event.kind == platform::input::KeyEvent::Kind::grabbed) keyboard->decide(swallow);
        if (word) Output::line(HotkeyEvent{*word});
    }
}

}  // namespace quillet::Hotkey
