#!/usr/bin/python3
"""Peer figure for the log-mel benchmark: the same features with torch on one thread.

Prints two figures for SECONDS of audio (default 3600): the seconds of the whole computation
(pre-emphasis, padding, framing, STFT, mel product, logarithm and joining the blocks) and of the
block loop alone (STFT, mel product and logarithm), then the frame count. Interpreter start-up and
signal generation are not counted.
"""
import math
import sys
import time

import torch

torch.set_num_threads(1)
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3600.0
rate, n_fft, hop, win, n_mels, block = 16000, 512, 160, 400, 128, 1024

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

generator = torch.Generator().manual_seed(1)
audio = 0.05 * torch.randn(int(seconds * rate), generator=generator)
window = torch.hann_window(win, periodic=False)

start = time.perf_counter()
emphasised = torch.cat([audio[:1], audio[1:] - 0.97 * audio[:-1]])
padded = torch.nn.functional.pad(emphasised, (n_fft // 2, n_fft // 2))
frames = (padded.numel() - n_fft) // hop + 1
loop_start = time.perf_counter()
outputs = []
for first in range(0, frames, block):
    count = min(block, frames - first)
    piece = padded[first * hop:(first + count - 1) * hop + n_fft]
    spec = torch.stft(piece, n_fft=n_fft, hop_length=hop, win_length=win, window=window, center=False,
                      return_complex=True)
    power = torch.view_as_real(spec).pow(2).sum(-1)
    outputs.append(torch.log(fb @ power + 5.9604645e-8).T)
loop = time.perf_counter() - loop_start
result = torch.cat(outputs)
elapsed = time.perf_counter() - start
print(f"{elapsed:.6f} {loop:.6f} {result.shape[0]}")
