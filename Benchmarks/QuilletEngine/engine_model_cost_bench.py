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
system), minor page faults, peak resident memory. The first round runs the engine first, since the floor
takes its count of embedding calls from the engine's last run; then the side that goes first alternates.

- diarize: Segmentation and FBank over 10 s windows 2 s apart, four a call, and as many Embedding calls as
  the engine's own "[Profiling] Embedding timings" line reports (clustering and scoring left out).
- transcribe: Preprocessor and Encoder over the planned chunks, each zero-padded to 15 s (the decoder and
  joint calls per frame left out, and the engine's extra windows: seam repair, empty-decode recovery).
- meeting: both of the above for each side (the call and the microphone; the floor skips the echo
  canceller and takes the microphone as it is).
Prints "ratio |" lines: medians of the per-round ratios, engine over floor.
"""

import argparse
import importlib.machinery
import importlib.util
import json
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
EMBEDDING_LINE = re.compile(r"\[Profiling\] Embedding timings: .*?embeddingTotal=([0-9.]+)ms \(perValid=([0-9.]+)ms\)"
                            r"(?:.*?skipped=(\d+)/\d+)?")


# ---------------------------------------------------------------------------------------------------------
# Runs

def one_core_environment(base):
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLET_MODELS_DIR", "GLIBC_TUNABLES")}
    env.update({"HOME": base, "TMPDIR": base, "XDG_DATA_HOME": os.path.join(base, "share"),
                "REGISTRY_URL": "http://127.0.0.1:9"})
    env.update({name: "1" for name in THREAD_VARIABLES})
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


def embedding_calls(stderr):
    """The engine's embedding calls per diarization pass, in order, from its profiling lines."""
    counts = []
    for total, per, skipped in EMBEDDING_LINE.findall(stderr):
        valid = round(float(total) / float(per)) if float(per) > 0 else 0
        counts.append(max(0, valid - int(skipped or 0)))
    return counts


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


def floor_jobs(command, folder, embeddings):
    """The floor's job list for one command: which files it transcribes and diarizes, with the engine's
    embedding count of each diarization pass when known."""
    counts = list(embeddings) + [None] * 2
    mark = lambda path, count: path if count is None else f"{path}:{count}"  # noqa: E731
    mix, system, mic = (os.path.join(folder, name) for name in ("mix.wav", "system.wav", "mic.wav"))
    if command == "transcribe":
        return ["--transcribe", mix]
    if command == "diarize":
        return ["--diarize", mark(mix, counts[0])]
    # The meeting diarizes the call, then the microphone.
    return ["--transcribe", mic, "--transcribe", system, "--diarize", mark(system, counts[0]),
            "--diarize", mark(mic, counts[1])]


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
        for command in commands:
            engine_cmd = [engine] + engine_arguments(command, speech) + ["--models-dir", models]
            engine_runs, floor_runs, loads, embeddings = [], [], [], []
            for round_index in range(args.rounds):
                loads.append(load_average())
                # Round 1 runs the engine first: the floor makes as many embedding calls as it did.
                order = ["engine", "floor"] if round_index % 2 == 0 else ["floor", "engine"]
                for side in order:
                    if side == "engine":
                        run = timed(engine_cmd, env, args.cpu, scratch)
                        embeddings = embedding_calls(run["stderr"])
                        engine_runs.append(run)
                    else:
                        floor_cmd = [floor, "--models", models] + floor_jobs(command, speech, embeddings)
                        run = timed(floor_cmd, env, args.cpu, scratch)
                        floor_runs.append(run)
                    print(f"round {round_index + 1} {command} {side}: cpu {run['cpu']:.2f} s (sys {run['sys']:.2f}), "
                          f"minor faults {run['faults']:.0f}, peak {run['rssMB']:.0f} MB, load {loads[-1]}",
                          flush=True)
            floor_report = json.loads(floor_runs[-1]["stdout"])
            computes = [json.loads(r["stdout"])["computeSeconds"] for r in floor_runs]
            median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
            cpu_ratios = [e["cpu"] / f["cpu"] for e, f in zip(engine_runs, floor_runs)]
            fault_ratios = [e["faults"] / f["faults"] for e, f in zip(engine_runs, floor_runs)]
            what = f"quillet-engine {command}, {args.minutes:g} min, one core"
            peer = (f"its models called directly from C++ through platform::ml (quillet_model_floor, one thread, "
                    f"{floor_report['transcribeWindows']} chunk windows, {floor_report['diarizeWindows']} diarizer "
                    f"windows, embedding calls {embeddings or 'one per window'}); load {min(loads)}-{max(loads)}")
            print(f"ratio | {what}, CPU | ours {median(engine_runs, 'cpu'):.2f} s, peer {median(floor_runs, 'cpu'):.2f} s, "
                  f"ours/peer {statistics.median(cpu_ratios):.3f} [{min(cpu_ratios):.3f}-{max(cpu_ratios):.3f}] | "
                  f"{args.rounds} rounds | peer: {peer}")
            print(f"ratio | {what}, minor page faults | ours {median(engine_runs, 'faults'):.0f}, "
                  f"peer {median(floor_runs, 'faults'):.0f}, ours/peer {statistics.median(fault_ratios):.2f} | "
                  f"{args.rounds} rounds | peer: {peer}")
            print(f"figure | {what}: the models' own processor time inside the floor's calls (no start-up, no "
                  f"reading) | median {statistics.median(computes):.2f} s; engine over it "
                  f"{median(engine_runs, 'cpu') / statistics.median(computes):.3f}")
            print(f"figure | {what}, system time / peak memory | ours {median(engine_runs, 'sys'):.2f} s / "
                  f"{median(engine_runs, 'rssMB'):.0f} MB, peer {median(floor_runs, 'sys'):.2f} s / "
                  f"{median(floor_runs, 'rssMB'):.0f} MB", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
