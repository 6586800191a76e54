#include "QuilletEngine/Paste.hpp"

#include "Platform/Input/Keyboard.hpp"
#include "QuilletEngine/EngineError.hpp"

namespace quillet::Paste {

bool run(const Args& args) {
    (void)args.flag("--prompt");
    const auto keyboard = platform::input::Keyboard::open();
    if (!keyboard || !keyboard->canPost()) {
        throw EngineError::notTrusted("Quillet needs Accessibility access to type for you.");
    }
    // Left Control and V, in the engine's virtual key codes.
    const auto controls = keyboard->keycodes(59);
    const auto vs = keyboard->keycodes(9);
    if (controls.empty() || vs.empty()) throw EngineError::processingFailed("Could not create key events");
    const std::uint32_t* control = &controls.front();
    const std::uint32_t* v = &vs.front();
    // The shortcut's modifier is held around the key, as a person types it.
    const bool posted = keyboard->post(*control, true) && keyboard->post(*v, true) && keyboard->post(*v, false);
    const bool released = keyboard->post(*control, false);
    if (!posted || !released) throw EngineError::processingFailed("Could not create key events");
    return true;
}

}  // namespace quillet::Paste
