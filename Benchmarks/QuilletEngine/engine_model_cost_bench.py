#!/usr/bin/python3
"""The engine's `diarize`, `transcribe` and `meeting` against the cost of its own models called directly.

    Benchmarks/QuilletEngine/engine_model_cost_bench.py [--minutes M] [--rounds N]
                                                        [--commands diarize,transcribe,meeting] [--cpu N]
                                                        [--engine PATH] [--floor-program PATH] [--models DIR]
                                                        [--work DIR]

On benchmark-hour's synthetic speech (made once, cached), each round runs, back to back on one pinned core
with one thread, the engine as a whole process and quillet_model_floor (built beside the engine): a C++
program that loads the committed models through the same platform layer and TorchScript backend and calls
them over the windows the engine plans, in the stacks the engine makes, and nothing else. Both sides are
whole processes (both load LibTorch and the models) timed by /usr/bin/time: processor time (user +
system), minor page faults, peak resident memory. The engine runs with QUILLET_DEBUG=1, whatever the
caller's environment: its "[Profiling]" lines on standard error count the model calls it made, and the
floor makes as many (the lines are one write per pass; the timings in them are taken either way). The
first round runs the engine first, since the floor takes its counts from the engine's last run; then the
side that goes first alternates. When a count cannot be read, the command gets no ratio and the bench
fails.

- diarize: Segmentation and FBank over 10 s windows 2 s apart, four a call, and as many Embedding calls as
  the engine's own "[Profiling] Embedding timings" line reports (clustering and scoring left out).
- transcribe: Preprocessor and Encoder over as many windows as the engine's "[Profiling] Chunk windows"
  line says it encoded: the planned chunks, then, for the windows it encoded beyond its plan (seam
  repair, empty-decode recovery), full windows spread over the recording; each zero-padded to 15 s (the
  decoder and joint calls per frame left out).
- meeting: both of the above for each side (the call and the microphone; the floor skips the echo
  canceller and takes the microphone as it is).
Prints "ratio |" lines: medians of the per-round ratios, engine over floor; and, where the engine
transcribes, the windows it encoded over those its plan holds (the model calls it adds).
"""

import argparse
import importlib.machinery
import importlib.util
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
# The model folders each command's floor loads.
FLOOR_MODELS = {"diarize": (("speaker-diarization", ("Segmentation", "FBank", "Embedding")),),
                "transcribe": (("parakeet-tdt-0.6b-v3", ("Preprocessor", "Encoder")),)}
FLOOR_MODELS["meeting"] = FLOOR_MODELS["diarize"] + FLOOR_MODELS["transcribe"]
# The extractor's valid masks show in the line only as totals over them beside their means (and, when it
# reused embeddings, as the count they were skipped from).
EMBEDDING_LINE = re.compile(r"\[Profiling\] Embedding timings: .*?embeddingTotal=([0-9.]+)ms \(perValid=([0-9.]+)ms\), "
                            r"pldaTotal=([0-9.]+)ms \(perValid=([0-9.]+)ms\)(?:.*?skipped=(\d+)/(\d+))?")
CHUNK_LINE = re.compile(r"\[Profiling\] Chunk windows: planned=(\d+) encoded=(\d+)")
# How many diarization passes and transcriptions of a long recording each command makes.
PASSES = {"diarize": (1, 0), "transcribe": (0, 1), "meeting": (2, 2)}


# ---------------------------------------------------------------------------------------------------------
# Runs

def one_core_environment(base):
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLET_MODELS_DIR", "GLIBC_TUNABLES")}
    env.update({"HOME": base, "TMPDIR": base, "XDG_DATA_HOME": os.path.join(base, "share"),
                "REGISTRY_URL": "http://127.0.0.1:9"})
    env.update({name: "1" for name in THREAD_VARIABLES})
    # The engine's counts of its model calls, which the floor repeats.
    env["QUILLET_DEBUG"] = "1"
    return env


def timed(command, env, cpu, cwd):
    timing = os.path.join(cwd, "time.txt")
    completed = subprocess.run(["nice", "/usr/bin/time", "-v", "-o", timing, "taskset", "-c", str(cpu)] + command,
                               env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise RuntimeError(f"{command[0]} exit {completed.returncode}: {completed.stderr.decode(errors='replace')[-2000:]}")
    with open(timing) as f:
        text = f.read()
    field = lambda pattern: float(re.search(pattern, text).group(1))  # noqa: E731
    return {"cpu": field(r"User time \(seconds\): (\S+)") + field(r"System time \(seconds\): (\S+)"),
            "sys": field(r"System time \(seconds\): (\S+)"),
            "faults": field(r"Minor \(reclaiming a frame\) page faults: (\d+)"),
            "rssMB": field(r"Maximum resident set size \(kbytes\): (\d+)") / 1024.0,
            "stdout": completed.stdout.decode(errors="replace"),
            "stderr": completed.stderr.decode(errors="replace")}


def masks_between(*pairs):
    """The one count that every printed (total, mean) pair allows, each figure rounded to the decimals it
    shows; None when they allow none or several (means too short for the count to be told apart)."""
    low, high = 0, float("inf")
    for total, mean in pairs:
        slack = lambda text: 0.5 * 10 ** -len(text.partition(".")[2])  # noqa: E731
        most, least = float(total) + slack(total), float(mean) - slack(mean)
        low = max(low, math.ceil(max(0.0, float(total) - slack(total)) / (float(mean) + slack(mean))))
        if least > 0:
            high = min(high, math.floor(most / least))
    return low if low == high else None


def engine_counts(command, stderr):
    """The engine's model calls from its profiling lines, in order: embedding calls per diarization pass,
    and (planned, encoded) windows per transcription; None when a line the command makes is missing or
    does not tell its count."""
    embeddings = []
    for embedding, embedding_mean, plda, plda_mean, skipped, valid in EMBEDDING_LINE.findall(stderr):
        valid = int(valid) if valid else masks_between((embedding, embedding_mean), (plda, plda_mean))
        if valid is None:
            return None
        embeddings.append(valid - int(skipped or 0))
    windows = [(int(planned), int(encoded)) for planned, encoded in CHUNK_LINE.findall(stderr)]
    if (len(embeddings), len(windows)) != PASSES[command]:
        return None
    return {"embeddings": embeddings, "windows": windows}


def make_speech(work, minutes):
    loader = importlib.machinery.SourceFileLoader("benchmark_hour",
                                                  os.path.join(ROOT, "scripts", "realspeech", "benchmark-hour"))
    spec = importlib.util.spec_from_loader("benchmark_hour", loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["benchmark_hour"] = module  # its synthesis workers are found by this name
    loader.exec_module(module)
    seconds = round(minutes * 60)
    folder = os.path.join(work, f"{seconds}s")
    module.make_hour(folder, seconds, 2)
    return folder


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def floor_jobs(command, folder, counts):
    """The floor's job list for one command: which files it transcribes and diarizes, each with the
    engine's count of its windows or embedding calls."""
    windows = [encoded for _, encoded in counts["windows"]]
    embeddings = counts["embeddings"]
    mix, system, mic = (os.path.join(folder, name) for name in ("mix.wav", "system.wav", "mic.wav"))
    if command == "transcribe":
        return ["--transcribe", f"{mix}:{windows[0]}"]
    if command == "diarize":
        return ["--diarize", f"{mix}:{embeddings[0]}"]
    # The meeting transcribes the microphone, then the call; it diarizes the call, then the microphone.
    return ["--transcribe", f"{mic}:{windows[0]}", "--transcribe", f"{system}:{windows[1]}",
            "--diarize", f"{system}:{embeddings[0]}", "--diarize", f"{mic}:{embeddings[1]}"]


def engine_arguments(command, folder):
    if command == "meeting":
        return ["meeting", "--mic", os.path.join(folder, "mic.wav"), "--system", os.path.join(folder, "system.wav")]
    return [command, "--input", os.path.join(folder, "mix.wav")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("QUILLET_BENCH_RUNS", "3")))
    parser.add_argument("--commands", default="diarize,transcribe,meeting")
    # By default the last core this process may use (not core 0, where the system's own work lands).
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--engine", default=os.environ.get("QUILLET_ENGINE",
                                                           os.path.join(ROOT, "build-release", "quillet-engine")))
    parser.add_argument("--floor-program", help="quillet_model_floor (default: the one built beside the engine)")
    parser.add_argument("--models", default=os.path.join(ROOT, "Models"))
    parser.add_argument("--work", default=os.path.join(ROOT, ".cache", "realspeech", "bench"))
    args = parser.parse_args()

    if args.rounds < 1:
        raise SystemExit("engine_model_cost_bench: --rounds must be 1 or more")
    commands = [c for c in args.commands.split(",") if c]
    engine = os.path.abspath(args.engine)
    floor = os.path.abspath(args.floor_program or os.path.join(os.path.dirname(engine), "Benchmarks",
                                                               "QuilletEngine", "quillet_model_floor"))
    # Said before the speech is made (minutes of work), rather than as a failed run after it.
    missing = [path for path in (engine, floor) if not os.access(path, os.X_OK)]
    for command in commands:
        if command not in FLOOR_MODELS:
            raise SystemExit(f"unknown command {command!r}: expected one of {', '.join(FLOOR_MODELS)}")
        for folder, names in FLOOR_MODELS[command]:
            missing += [path for path in (os.path.join(args.models, folder, n + ".mlmodelc", "model.pt") for n in names)
                        if not os.path.isfile(path)]
    if missing:
        raise SystemExit("engine_model_cost_bench: missing " + ", ".join(sorted(set(missing))))
    speech = os.path.abspath(make_speech(args.work, args.minutes))
    with tempfile.TemporaryDirectory() as scratch:
        # The engine may repair a models folder it finds faulty: it gets a copy, never the repository's.
        models = os.path.join(scratch, "models")
        shutil.copytree(args.models, models)
        env = one_core_environment(scratch)
        status = 0
        for command in commands:
            engine_cmd = [engine] + engine_arguments(command, speech) + ["--models-dir", models]
            what = f"quillet-engine {command}, {args.minutes:g} min, one core"
            engine_runs, floor_runs, loads, seen = [], [], [], []
            for round_index in range(args.rounds):
                loads.append(load_average())
                # Round 1 runs the engine first: the floor makes as many model calls as it did.
                order = ["engine", "floor"] if round_index % 2 == 0 else ["floor", "engine"]
                for side in order:
                    if side == "engine":
                        run = timed(engine_cmd, env, args.cpu, scratch)
                        counts = engine_counts(command, run["stderr"])
                        if counts is None:
                            break
                        if counts not in seen:
                            seen.append(counts)
                        engine_runs.append(run)
                    else:
                        floor_cmd = [floor, "--models", models] + floor_jobs(command, speech, seen[-1])
                        run = timed(floor_cmd, env, args.cpu, scratch)
                        floor_runs.append(run)
                    print(f"round {round_index + 1} {command} {side}: cpu {run['cpu']:.2f} s (sys {run['sys']:.2f}), "
                          f"minor faults {run['faults']:.0f}, peak {run['rssMB']:.0f} MB, load {loads[-1]}",
                          flush=True)
                if counts is None:
                    break
            if counts is None:
                told = run["stderr"][-2000:].strip()
                print(f"no ratio | {what}: the engine's standard error lacks the [Profiling] lines that count its "
                      f"model calls, or they do not tell the count, so the floor cannot make as many"
                      + (f"; it holds:\n{told}" if told else ""),
                      flush=True)
                status = 1
                continue
            floor_report = json.loads(floor_runs[-1]["stdout"])
            computes = [json.loads(r["stdout"])["computeSeconds"] for r in floor_runs]
            median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
            cpu_ratios = [e["cpu"] / f["cpu"] for e, f in zip(engine_runs, floor_runs)]
            fault_ratios = [e["faults"] / f["faults"] for e, f in zip(engine_runs, floor_runs)]
            # The engine's counts, per pass ("326/344"), and each change between rounds ("…, then …").
            def listed(key, pick):
                return ", then ".join("/".join(str(pick(n)) for n in c[key]) for c in seen)
            embeddings = listed("embeddings", lambda n: n)
            windows = listed("windows", lambda n: n[1])
            planned = sum(p for p, _ in seen[-1]["windows"])
            encoded = sum(e for _, e in seen[-1]["windows"])
            calls = []
            if PASSES[command][1]:
                calls.append(f"{floor_report['transcribeWindows']} chunk windows as the engine's {windows} "
                             f"(its plan {planned}, the floor's {floor_report['plannedWindows']})")
            if PASSES[command][0]:
                calls.append(f"{floor_report['diarizeWindows']} diarizer windows, embedding calls as the engine's "
                             f"{embeddings}")
            peer = (f"its models called directly from C++ through platform::ml (quillet_model_floor, one thread, "
                    f"{', '.join(calls)}); load {min(loads)}-{max(loads)}")
            print(f"ratio | {what}, CPU over equal model calls | ours {median(engine_runs, 'cpu'):.2f} s, "
                  f"peer {median(floor_runs, 'cpu'):.2f} s, ours/peer {statistics.median(cpu_ratios):.3f} "
                  f"[{min(cpu_ratios):.3f}-{max(cpu_ratios):.3f}] | {args.rounds} rounds | peer: {peer}")
            if PASSES[command][1] and planned > 0:
                print(f"ratio | {what}, model windows the engine adds to its plan (seam repair, empty-decode "
                      f"recovery) | ours {encoded} encoded, peer {planned} planned, ours/peer "
                      f"{encoded / planned:.3f} | last round | peer: the engine's own chunk plan")
            print(f"ratio | {what}, minor page faults | ours {median(engine_runs, 'faults'):.0f}, "
                  f"peer {median(floor_runs, 'faults'):.0f}, ours/peer {statistics.median(fault_ratios):.2f} | "
                  f"{args.rounds} rounds | peer: {peer}")
            print(f"figure | {what}: the models' own processor time inside the floor's calls (no start-up, no "
                  f"reading) | median {statistics.median(computes):.2f} s; engine over it "
                  f"{median(engine_runs, 'cpu') / statistics.median(computes):.3f}")
            print(f"figure | {what}, system time / peak memory | ours {median(engine_runs, 'sys'):.2f} s / "
                  f"{median(engine_runs, 'rssMB'):.0f} MB, peer {median(floor_runs, 'sys'):.2f} s / "
                  f"{median(floor_runs, 'rssMB'):.0f} MB", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
