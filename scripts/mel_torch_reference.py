#!/usr/bin/python3
"""Peer figure for the log-mel benchmark: the same features with torch on one thread, written the way
a practitioner would write them: torch.stft over blocks of frames, the power, the mel matrix product and
the logarithm, each block kept as it comes out.

Usage: mel_torch_reference.py AUDIO RUNS [BLOCK [FEATURES]]
AUDIO holds 16 kHz mono float32 samples (native byte order). Prints the torch version and its thread
count on the first line, then one line per run: wall seconds,
CPU seconds of the whole process (equal to the wall time when torch keeps to one thread), frame count
and the mean of the features (to check that both sides computed the same thing). Interpreter start-up
and reading the file are not counted. With FEATURES, the first run's features are written there, frame
by frame (float32, 128 values a frame), after its time is taken.
"""
import os

# Before torch loads: its OpenMP and BLAS pools size themselves from these.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import math
import sys
import time

import numpy
import torch

torch.set_num_threads(1)
torch.set_num_interop_threads(1)

path, runs = sys.argv[1], int(sys.argv[2])
block = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
features = sys.argv[4] if len(sys.argv) > 4 else None
rate, n_fft, hop, win, n_mels, preemph, floor = 16000, 512, 160, 400, 128, 0.97, 5.9604645e-8


def hz_to_mel(hz):
    return hz * 3 / 200 if hz < 1000 else 15 + math.log(hz / 1000) / (math.log(6.4) / 27)


def mel_to_hz(mel):
    return mel * 200 / 3 if mel < 15 else 1000 * math.exp((mel - 15) * math.log(6.4) / 27)


edges = [mel_to_hz(hz_to_mel(rate / 2) * i / (n_mels + 1)) for i in range(n_mels + 2)]
freqs = torch.arange(n_fft // 2 + 1, dtype=torch.float32) * rate / n_fft
fb = torch.zeros(n_mels, n_fft // 2 + 1)
for m in range(n_mels):
    lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
    rise = (freqs - lo) / (c - lo)
    fall = (hi - freqs) / (hi - c)
    fb[m] = torch.clamp(torch.minimum(rise, fall), min=0) * 2 / (hi - lo)

audio = torch.from_numpy(numpy.fromfile(path, dtype=numpy.float32))
window = torch.hann_window(win, periodic=False)
n = audio.numel()
half = n_fft // 2


def log_mel(audio):
    """Centred frames with pre-emphasis, as the engine computes them; each block of frames reads only
    the samples it covers (and the one before, for the pre-emphasis)."""
    frames = n // hop + 1
    blocks = []
    for first in range(0, frames, block):
        count = min(block, frames - first)
        lo, hi = first * hop - half, (first + count - 1) * hop + half
        piece = audio[max(lo - 1, 0):min(hi, n)]
        if lo > 0:
            emphasised = piece[1:] - preemph * piece[:-1]
        else:
            emphasised = torch.cat([piece[:1], piece[1:] - preemph * piece[:-1]])
        if lo < 0 or hi > n:
            emphasised = torch.nn.functional.pad(emphasised, (max(-lo, 0), max(hi - n, 0)))
        spec = torch.view_as_real(torch.stft(emphasised, n_fft, hop, win, window, center=False, return_complex=True))
        power = spec[..., 0].square() + spec[..., 1].square()
        blocks.append(torch.matmul(fb, power).add_(floor).log_())
    return blocks


print(f"torch {torch.__version__} threads {torch.get_num_threads()}", flush=True)
for run in range(runs):
    wall, cpu = time.perf_counter(), time.process_time()
    blocks = log_mel(audio)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    if run == 0 and features:
        with open(features, "wb") as out:
            for b in blocks:
                out.write(b.t().contiguous().numpy().tobytes())
    frames = sum(b.shape[1] for b in blocks)
    mean = sum(float(b.double().sum()) for b in blocks) / (frames * n_mels)
    print(f"{wall:.6f} {cpu:.6f} {frames} {mean:.6f}", flush=True)
