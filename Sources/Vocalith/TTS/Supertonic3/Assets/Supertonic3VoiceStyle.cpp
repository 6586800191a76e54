/*
 * Reads a voice-style JSON file into memory and decodes it with Supertonic3VoiceStyleData. It then
 * checks both components against the [1, tokens, dim] shapes taken from Supertonic3Constants. It
 * returns the components as flat float vectors with their dims, named after the file stem. Read
 * and decode failures both surface as voiceStyleLoadFailed, and shape differences as
 * voiceStyleShapeMismatch.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyleData.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

using C = Supertonic3Constants;

std::vector<float> flattened(const Supertonic3VoiceStyleData::Component& component) {
    std::vector<float> values;
    // Reserves by the product of the three dims, which load has already matched to the expected
    // shape before calling this.
    values.reserve(size_t(component.dims[0] * component.dims[1] * component.dims[2]));
    // Rows are appended in order, so the result is row-major over outer, inner, value.
    for (const auto& rows : component.data)
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    return values;
}

}  // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream buffer;
        if (in) buffer << in.rdbuf();
        // The stream is false if opening failed or the copy set failbit; errno is turned into the
        // message text.
        if (!in || in.bad()) {
            std::error_code error(errno, std::generic_category());
            throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.message());
        }
        // Calling str() on an rvalue stream moves the buffer out instead of copying it (C++20).
        bytes = std::move(buffer).str();
    }
    Supertonic3VoiceStyleData data;
    try {
        // Both the JSON parser's exceptions and the runtime_errors from the checks are caught here
        // and prefixed with "decode: ".
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
    }
    // Comparing whole vectors also rejects a dims array of any other length.
    const std::vector<int64_t> ttlShape{1, C::ttlStyleTokens, C::ttlStyleDim};
    const std::vector<int64_t> dpShape{1, C::dpStyleTokens, C::dpStyleDim};
    if (data.styleTtl.dims != ttlShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    if (data.styleDp.dims != dpShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    // stem() drops the directory and the extension, so voice_styles/F2.json gives the name F2.
    return {file.stem().string(), flattened(data.styleTtl), data.styleTtl.dims, flattened(data.styleDp),
            data.styleDp.dims};
}

}  // namespace vocalith
