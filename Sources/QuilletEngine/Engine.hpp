#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

struct Args;

inline constexpr std::string_view engineVersion = "0.1.0";
inline constexpr std::string_view vocalithVersion = "0.17.7";

// The text of "--help" and of every command-line mistake that shows it.
const std::string& usage();

// The line printed by "--version".
struct Version {
    std::string name = "quillet-engine";
    std::string version{engineVersion};
    std::string vocalith{vocalithVersion};
    std::string arch;  // this machine's architecture

    static Version current();
    void writeJson(JsonWriter& json) const {
        json.beginObject().field("name", name).field("version", version).field("vocalith", vocalith);
        json.field("arch", arch).endObject();
    }
};

struct Args;

// Which models `models download` fetches: "--asr" and "--diarization" choose for themselves when
// either is given, else both unless "--speaker-turns" alone asks for the speaker-turn model.
struct ModelSelection {
    bool asr = false;
    bool diarization = false;
    bool speakerTurns = false;

    static ModelSelection from(const Args& args);
    bool operator==(const ModelSelection&) const = default;
};

// Parses the words after the program name, applies the global options and runs one command.
// Returning means success; every failure is thrown (an EngineError for the expected ones).
void run(const std::vector<std::string>& words);

// "~" and "~user" at the start of a path name home folders.
std::string expandTilde(const std::string& path);

// The path joined to the current folder; as it is when there is no current folder to join it to
// (the folder was removed under the process).
std::filesystem::path absolutePath(const std::filesystem::path& path);

// Whether two paths name one file: the same file when both exist (links included), else the same
// place once made absolute and normal.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Fails with "usage" when a file that the command writes (the value of `option`) names one of its
// inputs: writing it would destroy a recording. Run before any model is loaded.
void refuseWritingOverInputs(const Args& args, const std::string& option, const std::vector<std::filesystem::path>& inputs);

}  // namespace quillet
