#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace vocalith::test {

// The kind of StyleTTS2Error the call throws (and its text, when asked); a call that throws none fails the test.
template <class F>
StyleTTS2Error::Kind styleTTS2ErrorKind(F&& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const StyleTTS2Error& error) {
        if (text) *text = error.what();
        return error.kind();
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return StyleTTS2Error::Kind::notInitialized;
}

}  // namespace vocalith::test
