/*
 * The command-line entry point. run parses the words into Args and applies the global options
 * before anything else. It answers --version and --help, then routes the first positional word to
 * its command, printing results through Output. Path helpers expand a leading tilde, make paths
 * absolute and detect when two paths name the same file, so outputs can be refused when they would
 * overwrite inputs.
 */
#include "QuilletEngine/Engine.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "QuilletEngine/ActiveSpeakerCommand.hpp"
#include "QuilletEngine/AppleCalendar.hpp"
#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/Capture.hpp"
#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Echo+Command.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Hotkey.hpp"
#include "QuilletEngine/LiveTranscriber.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/Meeting.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/Paste.hpp"
#include "QuilletEngine/Record.hpp"
#include "QuilletEngine/ScreenNameWatcher.hpp"
#include "QuilletEngine/Transcriber.hpp"
#include "QuilletEngine/Voice.hpp"

namespace quillet {

namespace {

constexpr std::string_view modelsUsage = "models status | models download [--asr] [--diarization] [--speaker-turns]";

}  // namespace

const std::string& usage() {
    // Built once on first call and shared by every later call.
    static const std::string text = std::string("quillet-engine ") + std::string(engineVersion) + "\n" +
        "Usage:\n"
        "  quillet-engine --version\n"
        "  quillet-engine models status\n"
        "  quillet-engine models download [--asr] [--diarization] [--speaker-turns]\n"
        "  quillet-engine transcribe --input <audio> [--language auto|en|...] [--output <file.json>]\n"
        "  quillet-engine diarize --input <audio> [--max-speakers N] [--output <file.json>]\n"
        "  quillet-engine calendar --from <ISO 8601> --to <ISO 8601> [--request]\n"
        "  quillet-engine paste [--prompt]\n"
        "  quillet-engine hotkey --keys <shortcut>   (Fn, RightAlt, Control+Command, Alt+Space; \"stop\" on stdin ends it)\n"
        "  quillet-engine live --input <audio>   (replays a file through record's live lines)\n"
        "  quillet-engine meeting --mic <audio> --system <audio> [--clean-out <wav>] [--language ..] [--max-speakers N] [--output <file.json>]\n"
        "  quillet-engine voice --input <audio> [--output <file.json>]   (a read-aloud clip: its main voice's embedding)\n"
        "  quillet-engine echo --mic <audio> --system <audio> --out <wav>   (the mic with the call's echo taken out)\n"
        "  quillet-engine encode --input <wav> --out <file.m4a>   (AAC for upload)\n"
        "  quillet-engine screen-names [--app <bundle id>]   (one shot of the call's window, its small text printed)\n"
        "  quillet-engine active-speaker   (who Zoom, Teams or Meet shows as talking, as it changes; \"stop\" on stdin ends it)\n"
        "  quillet-engine ax-dump --app <bundle id>   (an app's Accessibility tree, for building a reader)\n"
        "Global: --models-dir <dir> (or QUILLET_MODELS_DIR), --allow-download (fetch missing models on demand)";
    return text;
}

Version Version::current() {
    Version version;
    utsname host{};
    // The machine field from uname, or "unknown" if uname fails.
    version.arch = uname(&host) == 0 ? host.machine : "unknown";
    return version;
}

// "~/notes" becomes HOME plus "/notes", and "~name/notes" becomes that user's home plus "/notes".
// Text without a leading tilde is returned unchanged.
std::string expandTilde(const std::string& path) {
    if (!path.starts_with('~')) return path;
    const auto slash = path.find('/');
    // The user name is the text between the tilde and the first slash; it is empty for "~" and
    // "~/...".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty()) {
        // An empty or unset HOME falls back to the password entry of the current user.
        if (const char* home = std::getenv("HOME"); home && *home) return home + rest;
        if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir + rest;
        return path;
    }
    if (const passwd* entry = getpwnam(user.c_str()); entry && entry->pw_dir) return entry->pw_dir + rest;
    return path;  // an unknown user keeps the text as typed
}

std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // On error the path comes back as given, possibly still relative.
    return error ? path : absolute;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    // equivalent only succeeds when both paths exist. The normalised comparison below still
    // catches an output that does not exist yet but names the same place as an input.
    if (std::filesystem::equivalent(a, b, error) && !error) return true;
    const auto normal = [](const std::filesystem::path& path) {
        std::error_code ignored;
        const auto canonical = std::filesystem::weakly_canonical(absolutePath(path), ignored);
        // If weakly_canonical fails, the comparison falls back to a purely lexical form.
        return ignored ? absolutePath(path).lexically_normal() : canonical;
    };
    // An empty path never counts as the same file.
    return !a.empty() && !b.empty() && normal(a) == normal(b);
}

// Does nothing when the option is absent; otherwise throws a usage error on the first input it
// matches.
void refuseWritingOverInputs(const Args& args, const std::string& option, const std::vector<std::filesystem::path>& inputs) {
    const auto target = args.option(option);
    if (!target) return;
    for (const auto& input : inputs) {
        if (sameFile(*target, input)) throw EngineError::usage(option + " must not name one of the inputs");
    }
}

ModelSelection ModelSelection::from(const Args& args) {
    const bool a = args.flag("--asr");
    const bool d = args.flag("--diarization");
    const bool s = args.flag("--speaker-turns");
    // With --asr or --diarization given, the flags are taken as they stand. With none, asr and
    // diarization are chosen; with only --speaker-turns, only speaker turns.
    if (a || d) return {a, d, s};
    return {!s, !s, s};
}

void run(const std::vector<std::string>& words) {
    const Args args(words);
    // Set before dispatch so every model lookup of the command sees the override.
    if (args.option("--models-dir")) ModelStore::setOverrideRoot(expandTilde(args.required("--models-dir")));
    const bool allowDownload = args.flag("--allow-download");

    // Checked before --help and before any command, so --version wins over both.
    if (args.flag("--version")) {
        Output::line(Version::current());
        return;
    }
    // Without a command word, the usage text is raised as an error.
    if (args.flag("--help") || args.positional.empty()) throw EngineError::usage(usage());
    // Read once here; only the commands printed through Output::result use it.
    const std::optional<std::string> output = args.option("--output");

    const std::string& command = args.positional.front();
    if (command == "models") {
        // A missing subcommand becomes an empty string and ends in the models usage error.
        const std::string sub = args.positional.size() > 1 ? args.positional[1] : "";
        if (sub == "status") {
            Output::line(ModelStore::status());
        } else if (sub == "download") {
            const auto selection = ModelSelection::from(args);
            ModelStore::download(selection.asr, selection.diarization, selection.speakerTurns);
        } else {
            throw EngineError::usage(std::string(modelsUsage));
        }
    } else if (command == "mix") {
        Output::line(mix(args));
    } else if (command == "encode") {
        Output::line(encode(args));
    } else if (command == "echo") {
        Output::line(cleanMic(args));
    } else if (command == "transcribe") {
        Output::result(transcribe(args, allowDownload), output);
    } else if (command == "diarize") {
        Output::result(diarize(args, allowDownload), output);
    } else if (command == "meeting") {
        Output::result(meeting(args, allowDownload), output);
    } else if (command == "voice") {
        Output::result(voiceSample(args, allowDownload), output);
    } else if (command == "ax-dump") {
        ActiveSpeakerCommand::dump(args);
    } else if (command == "active-speaker") {
        ActiveSpeakerCommand::watch();
    } else if (command == "live") {
        liveReplay(args);
    } else if (command == "record") {
        record(args);
    } else if (command == "mic-monitor") {
        micMonitor();
    } else if (command == "screen-names") {
        screenNamesOnce(args);
    } else if (command == "hotkey") {
        Hotkey::run(args);
    } else if (command == "paste") {
        Output::line(PasteResult{Paste::run(args)});
    } else if (command == "calendar") {
        Output::line(AppleCalendar::run(args));
    } else {
        // Any other word raises a usage error naming it, followed by the full usage text.
        throw EngineError::usage("Unknown command '" + command + "'.\n" + usage());
    }
}

}  // namespace quillet
