#!/usr/bin/python3
"""The engine's `diarize` and `transcribe` against the cost of its own models called directly.

    Benchmarks/QuilletEngine/engine_model_cost_bench.py [--minutes M] [--rounds N] [--commands diarize,transcribe]
                                                        [--cpu N] [--engine PATH] [--models DIR] [--work DIR]

On benchmark-hour's synthetic speech (made once, cached), each round runs, back to back on one pinned core
with one thread, the engine as a whole process and a Python process that loads the committed TorchScript
files and calls them over the windows the engine plans; the side that goes first alternates. Both sides are
timed by /usr/bin/time: processor time (user + system), minor page faults, peak resident memory.

- diarize: Segmentation, FBank and one Embedding call per 10 s window, 2 s apart (the models' floor; the
  engine also embeds each extra speaker of a window, clusters and scores).
- transcribe: Preprocessor and Encoder over the engine's chunks, each zero-padded to 15 s (the floor
  leaves out the decoder and joint calls per frame, and the engine's extra seam windows).

Both floors run the TorchScript files without profiling passes, as the engine does, and with glibc's trim
and mapping thresholds raised, so that they are not slowed by returning buffers to the kernel after every
window (the engine keeps freed memory at start-up for the same reason).
Prints "ratio |" lines: medians of the per-round ratios, engine over models.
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE_RATE = 16000
FLOOR_MALLOC = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=2000000000"
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
# The TorchScript files each command's floor loads, by folder.
FLOOR_MODELS = {"diarize": ("speaker-diarization", ("Segmentation", "FBank", "Embedding")),
                "transcribe": ("parakeet-tdt-0.6b-v3", ("Preprocessor", "Encoder"))}


# ---------------------------------------------------------------------------------------------------------
# The models called directly (run in a process of their own)

def read_mono(path):
    import numpy as np
    from scipy.io import wavfile
    rate, samples = wavfile.read(path)
    if rate != SAMPLE_RATE:
        raise SystemExit(f"{path}: {rate} Hz, expected {SAMPLE_RATE}")
    if samples.ndim > 1:
        samples = samples.mean(axis=1)
    if samples.dtype == np.int16:
        return samples.astype(np.float32) / 32768.0
    return samples.astype(np.float32)


def load(models, name):
    import torch
    # As the engine runs these fixed-shape models: no profiling passes on the first calls.
    torch._C._jit_set_profiling_executor(False)
    torch._C._jit_set_profiling_mode(False)
    return torch.jit.load(os.path.join(models, name + ".mlmodelc", "model.pt"), map_location="cpu").eval()


def floor_diarize(audio, models):
    import numpy as np
    import torch
    torch.set_num_threads(1)
    folder, names = FLOOR_MODELS["diarize"]
    segmentation, fbank, embedding = (load(os.path.join(models, folder), n) for n in names)
    samples = read_mono(audio)
    window, step = 10 * SAMPLE_RATE, 2 * SAMPLE_RATE
    starts = range(0, max(1, len(samples) - window + step), step)
    count = 0
    began = time.process_time()
    with torch.inference_mode():
        for start in starts:
            piece = np.zeros(window, dtype=np.float32)
            chunk = samples[start:start + window]
            piece[:len(chunk)] = chunk
            x = torch.from_numpy(piece).reshape(1, 1, window)
            segments = segmentation({"audio": x})["segments"]
            features = fbank({"audio": x})["fbank_features"]
            # One speaker's frame weights, as the extractor hands the embedding model.
            weights = segments[0, :, 1].exp().reshape(1, 500).contiguous()
            embedding({"fbank_features": features, "weights": weights})
            count += 1
    return count, time.process_time() - began


def floor_transcribe(audio, models):
    import numpy as np
    import torch
    torch.set_num_threads(1)
    folder, names = FLOOR_MODELS["transcribe"]
    preprocessor, encoder = (load(os.path.join(models, folder), n) for n in names)
    samples = read_mono(audio)
    padded = 240000
    chunk = (padded - 160) // 1280 * 1280
    stride = chunk - 2 * SAMPLE_RATE
    count = 0
    began = time.process_time()
    with torch.inference_mode():
        start = 0
        while True:
            piece = samples[start:start + chunk]
            signal = np.zeros(padded, dtype=np.float32)
            signal[:len(piece)] = piece
            mel = preprocessor({"audio_signal": torch.from_numpy(signal).reshape(1, padded),
                                "audio_length": torch.tensor([len(piece)], dtype=torch.int32)})
            encoder({"mel": mel["mel"], "mel_length": mel["mel_length"]})
            count += 1
            if start + chunk >= len(samples):
                break
            start += stride
    return count, time.process_time() - began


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
            "stdout": completed.stdout.decode(errors="replace")}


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
    return os.path.join(folder, "mix.wav")


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--floor", choices=("diarize", "transcribe"), help=argparse.SUPPRESS)
    parser.add_argument("--audio", help=argparse.SUPPRESS)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("QUILLET_BENCH_RUNS", "3")))
    parser.add_argument("--commands", default="diarize,transcribe")
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--engine", default=os.environ.get("QUILLET_ENGINE",
                                                           os.path.join(ROOT, "build-release", "quillet-engine")))
    parser.add_argument("--models", default=os.path.join(ROOT, "Models"))
    parser.add_argument("--work", default=os.path.join(ROOT, ".cache", "realspeech", "bench"))
    args = parser.parse_args()

    if args.floor:
        count, compute = (floor_diarize if args.floor == "diarize" else floor_transcribe)(args.audio, args.models)
        print(json.dumps({"windows": count, "computeSeconds": compute}))
        return 0

    commands = [c for c in args.commands.split(",") if c]
    engine = os.path.abspath(args.engine)
    # Said before the speech is made (minutes of work), rather than as a failed run after it.
    missing = [] if os.access(engine, os.X_OK) else [engine]
    for command in commands:
        if command not in FLOOR_MODELS:
            raise SystemExit(f"unknown command {command!r}: expected one of {', '.join(FLOOR_MODELS)}")
        folder, names = FLOOR_MODELS[command]
        missing += [path for path in (os.path.join(args.models, folder, n + ".mlmodelc", "model.pt") for n in names)
                    if not os.path.isfile(path)]
    if missing:
        raise SystemExit("engine_model_cost_bench: missing " + ", ".join(missing))
    audio = os.path.abspath(make_speech(args.work, args.minutes))
    with tempfile.TemporaryDirectory() as scratch:
        # The engine may repair a models folder it finds faulty: it gets a copy, never the repository's.
        models = os.path.join(scratch, "models")
        shutil.copytree(args.models, models)
        env = one_core_environment(scratch)
        floor_env = dict(env, GLIBC_TUNABLES=FLOOR_MALLOC)
        for command in commands:
            engine_cmd = [engine, command, "--input", audio, "--models-dir", models]
            floor_cmd = ["/usr/bin/python3", os.path.abspath(__file__), "--floor", command, "--audio", audio,
                         "--models", models]
            engine_runs, floor_runs, loads = [], [], []
            for round_index in range(args.rounds):
                loads.append(load_average())
                sides = [("engine", engine_cmd, env), ("floor", floor_cmd, floor_env)]
                if round_index % 2:
                    sides.reverse()
                for side, cmd, side_env in sides:
                    run = timed(cmd, side_env, args.cpu, scratch)
                    (engine_runs if side == "engine" else floor_runs).append(run)
                    print(f"round {round_index + 1} {command} {side}: cpu {run['cpu']:.2f} s (sys {run['sys']:.2f}), "
                          f"minor faults {run['faults']:.0f}, peak {run['rssMB']:.0f} MB, load {loads[-1]}",
                          flush=True)
            windows = json.loads(floor_runs[-1]["stdout"])["windows"]
            computes = [json.loads(r["stdout"])["computeSeconds"] for r in floor_runs]
            median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
            cpu_ratios = [e["cpu"] / f["cpu"] for e, f in zip(engine_runs, floor_runs)]
            fault_ratios = [e["faults"] / f["faults"] for e, f in zip(engine_runs, floor_runs)]
            what = f"quillet-engine {command}, {args.minutes:g} min, one core"
            peer = (f"its models called directly from Python (torch, one thread, {windows} windows, no profiling "
                    f"executor), malloc thresholds raised; load {min(loads)}-{max(loads)}")
            print(f"ratio | {what}, CPU | ours {median(engine_runs, 'cpu'):.2f} s, peer {median(floor_runs, 'cpu'):.2f} s, "
                  f"ours/peer {statistics.median(cpu_ratios):.3f} [{min(cpu_ratios):.3f}-{max(cpu_ratios):.3f}] | "
                  f"{args.rounds} rounds | peer: {peer}")
            print(f"ratio | {what}, minor page faults | ours {median(engine_runs, 'faults'):.0f}, "
                  f"peer {median(floor_runs, 'faults'):.0f}, ours/peer {statistics.median(fault_ratios):.2f} | "
                  f"{args.rounds} rounds | peer: {peer}")
            print(f"figure | {what}: the models' own processor time inside their calls (no start-up, no reading) | "
                  f"median {statistics.median(computes):.2f} s; engine over it "
                  f"{median(engine_runs, 'cpu') / statistics.median(computes):.3f}")
            print(f"figure | {what}, system time / peak memory | ours {median(engine_runs, 'sys'):.2f} s / "
                  f"{median(engine_runs, 'rssMB'):.0f} MB, peer {median(floor_runs, 'sys'):.2f} s / "
                  f"{median(floor_runs, 'rssMB'):.0f} MB", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
