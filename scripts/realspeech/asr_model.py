"""A small CTC recogniser and its layout as the engine's four-model token-and-duration recogniser.

Training sees `Frontend` (log-mel) and `AcousticModel`: four mel frames stacked (40 ms), a strided
convolution to 80 ms frames, depthwise-separable convolution blocks, and a head that gives each 80 ms
frame two 40 ms CTC steps over sentencepiece pieces plus blank.

The exported set keeps the engine's model contracts without a second training:
- Preprocessor: audio -> log-mel, the same `Frontend` code.
- Encoder: runs the acoustic model and the greedy CTC collapse over the window. Each 1024-wide output
  frame holds the pieces its two 40 ms steps emit, in order (rows 0 and 2: token id or -1; rows 1 and 3:
  the piece's probability). The vocabulary holds every piece five times (N pieces: ids i, N + i, ...
  4N + i), and the n-th emitted piece of a window takes the id of copy n mod 5: a piece's copy tells
  whether it is the one that follows the last emitted piece.
- Decoder (prediction network): carries the last token as the first value of its 640-wide output and
  passes its LSTM state through unchanged.
- JointDecisionv3: emits the frame's piece that follows the last emitted one (any first piece after
  blank or a token of another model); when that is the first of two, the duration is 0 (stay on the
  frame for the second), else one frame. Re-reading a frame, as the decoder does at the end, emits
  nothing twice, and a doubled piece survives. Blank is 8192.
"""

from __future__ import annotations

import math
from typing import Dict, Tuple

import torch
from torch import nn

SAMPLE_RATE = 16000
N_FFT = 512
WIN_LENGTH = 400
HOP = 160
N_MELS = 80
SUBSAMPLING = 8
# CTC steps per encoder frame (40 ms each).
STEPS = 2
# Copies of every piece in the exported vocabulary (see the module text).
COPIES = 5
ENCODER_WIDTH = 1024
DECODER_WIDTH = 640
DECODER_LAYERS = 2
BLANK_TOKEN_ID = 8192
DURATION_BINS = (0, 1, 2, 3, 4)
ONE_FRAME_BIN = 1
WINDOW_SAMPLES = 240000
def mel_filterbank(n_mels: int = N_MELS, n_fft: int = N_FFT, rate: int = SAMPLE_RATE) -> torch.Tensor:
    """[n_mels, n_fft // 2 + 1] triangular filters, equally spaced on the HTK mel scale from 0 to rate / 2."""
    def to_mel(f):
        return 2595.0 * math.log10(1.0 + f / 700.0)

    def to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    bins = n_fft // 2 + 1
    freqs = torch.linspace(0, rate / 2, bins, dtype=torch.float64)
    points = torch.tensor([to_hz(to_mel(0) + (to_mel(rate / 2) - to_mel(0)) * i / (n_mels + 1))
                           for i in range(n_mels + 2)], dtype=torch.float64)
    bank = torch.zeros(n_mels, bins, dtype=torch.float64)
    for m in range(n_mels):
        left, centre, right = points[m], points[m + 1], points[m + 2]
        rising = (freqs - left) / (centre - left)
        falling = (right - freqs) / (right - centre)
        bank[m] = torch.clamp(torch.minimum(rising, falling), min=0.0)
    return bank.float()


class Frontend(nn.Module):
    """Log-mel features: 25 ms Hann window, 10 ms hop, 80 bins; frames = samples // 160 + 1."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.hann_window(WIN_LENGTH))
        self.register_buffer("bank", mel_filterbank())
        self.n_fft = N_FFT
        self.hop = HOP
        self.win_length = WIN_LENGTH

    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        """audio [B, N] -> log-mel [B, 80, N // 160 + 1]."""
        spectrum = torch.stft(audio, self.n_fft, self.hop, self.win_length, self.window, center=True, pad_mode="constant",
                              return_complex=True)
        power = spectrum.real.pow(2) + spectrum.imag.pow(2)
        return torch.log(torch.matmul(self.bank, power) + 1e-6)


def mel_frames(samples: int) -> int:
    return samples // HOP + 1


def encoder_frames(mel: int) -> int:
    return (mel + SUBSAMPLING - 1) // SUBSAMPLING


class Block(nn.Module):
    """Depthwise temporal convolution, then a pointwise mix, with a residual path."""

    def __init__(self, channels: int, kernel: int, dropout: float):
        super().__init__()
        self.depthwise = nn.Conv1d(channels, channels, kernel, padding=kernel // 2, groups=channels)
        self.norm = nn.BatchNorm1d(channels)
        self.pointwise = nn.Conv1d(channels, channels, 1)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        y = self.pointwise(torch.nn.functional.gelu(self.norm(self.depthwise(x))))
        return (x + self.dropout(torch.nn.functional.gelu(y))) * mask


class AcousticModel(nn.Module):
    """mel [B, 80, T] -> CTC log-probabilities at 40 ms, two steps per 80 ms frame: four mel frames
    stacked (40 ms), a strided convolution to 80 ms frames, depthwise-separable blocks, and a head that
    gives each frame its two steps."""

    def __init__(self, classes: int, channels: int = 384, blocks: int = 14, kernel: int = 9, dropout: float = 0.1):
        super().__init__()
        self.classes = classes
        self.mels = N_MELS
        self.subsampling = SUBSAMPLING
        self.steps = STEPS
        self.stem = nn.Conv1d(N_MELS * 4, channels, 3, stride=2, padding=1)
        self.blocks = nn.ModuleList([Block(channels, kernel, dropout) for _ in range(blocks)])
        self.head = nn.Conv1d(channels, classes * STEPS, 1)

    @staticmethod
    def normalise(mel: torch.Tensor, lengths: torch.Tensor) -> torch.Tensor:
        """Per-utterance, per-bin mean and variance over the valid frames; padding becomes 0."""
        t = torch.arange(mel.size(2), device=mel.device).unsqueeze(0)
        mask = (t < lengths.unsqueeze(1)).unsqueeze(1).to(mel.dtype)
        count = mask.sum(2, keepdim=True).clamp(min=1.0)
        mean = (mel * mask).sum(2, keepdim=True) / count
        var = (((mel - mean) * mask) ** 2).sum(2, keepdim=True) / count
        return (mel - mean) / torch.sqrt(var + 1e-2) * mask

    def forward(self, mel: torch.Tensor, lengths: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """mel [B, 80, T], lengths [B] -> log-probabilities [B, 2F, classes] and valid steps [B] (2 per frame)."""
        x = self.normalise(mel, lengths)
        frames = (lengths + self.subsampling - 1) // self.subsampling
        total = (x.size(2) + self.subsampling - 1) // self.subsampling
        x = torch.nn.functional.pad(x, [0, total * self.subsampling - x.size(2)])
        b = x.size(0)
        x = x.reshape(b, self.mels, total * 2, 4).permute(0, 1, 3, 2).reshape(b, self.mels * 4, total * 2)
        mask = (torch.arange(total, device=x.device).unsqueeze(0) < frames.unsqueeze(1)).unsqueeze(1).to(x.dtype)
        x = torch.nn.functional.gelu(self.stem(x)) * mask
        for block in self.blocks:
            x = block(x, mask)
        logits = self.head(x).transpose(1, 2).reshape(b, total * self.steps, self.classes)
        return torch.log_softmax(logits, dim=-1), frames * self.steps


class PreprocessorBundle(nn.Module):
    def __init__(self):
        super().__init__()
        self.frontend = Frontend()
        self.hop = HOP

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        audio = inputs["audio_signal"].float()
        length = inputs["audio_length"].reshape(-1)[0].long().clamp(min=0, max=audio.size(1))
        mel = self.frontend(audio[:1])
        frames = torch.clamp(length // self.hop + 1, max=mel.size(2))
        return {"mel": mel, "mel_length": frames.reshape(1).to(torch.int32)}


def collapse_steps(logp: torch.Tensor, steps: int, blank: int, pieces: int, copies: int = COPIES):
    """Greedy CTC over [S, classes] log-probabilities: per step the emitted token id (-1 for none) and its
    probability. The n-th emission takes id piece + pieces * (n % copies)."""
    best = torch.argmax(logp, dim=-1)
    probability = torch.exp(torch.max(logp, dim=-1)[0])
    previous = torch.cat([torch.full([1], blank, dtype=best.dtype), best[:-1]], 0)
    emits = (best != blank) & (best != previous)
    emits[steps:] = False
    order = torch.cumsum(emits.to(torch.long), 0) - 1
    ids = torch.where(emits, best + pieces * torch.remainder(order, copies), torch.full_like(best, -1))
    return ids, probability


class EncoderBundle(nn.Module):
    def __init__(self, acoustic: AcousticModel):
        super().__init__()
        self.acoustic = acoustic
        self.classes = acoustic.classes
        self.subsampling = SUBSAMPLING
        self.steps = STEPS
        self.copies = COPIES
        self.width = ENCODER_WIDTH

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        mel = inputs["mel"].float()[:1]
        total = mel.size(2)
        valid = int(inputs["mel_length"].reshape(-1)[0].clamp(min=1, max=total))
        all_frames = (total + self.subsampling - 1) // self.subsampling
        logp, steps = self.acoustic(mel[:, :, :valid], torch.tensor([valid], dtype=torch.long))
        # The frames the decoder walks: ceil(samples / 1280), and samples = (valid - 1) * 160 when the
        # window is frame-aligned. A frame past those would be read again and again by the decoder's
        # final flush, as if it followed the last piece.
        used = min(int(steps[0]) // self.steps, (valid - 1 + self.subsampling - 1) // self.subsampling)
        blank = self.classes - 1
        ids, probability = collapse_steps(logp[0], int(steps[0]), blank, blank, self.copies)
        out = torch.zeros([1, self.width, all_frames])
        out[0, 0::2, :] = -1.0
        for k in range(self.steps):
            out[0, 2 * k, :used] = ids[k: used * self.steps: self.steps].float()
            out[0, 2 * k + 1, :used] = probability[k: used * self.steps: self.steps]
        return {"encoder": out, "encoder_length": torch.tensor([used], dtype=torch.int32)}


class DecoderBundle(nn.Module):
    def __init__(self):
        super().__init__()
        self.width = DECODER_WIDTH

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        token = inputs["targets"].reshape(-1)[0].float()
        projection = torch.zeros([1, self.width, 1])
        projection[0, 0, 0] = token
        return {"decoder": projection, "h_out": inputs["h_in"].clone(), "c_out": inputs["c_in"].clone()}


class JointBundle(nn.Module):
    def __init__(self, pieces: int):
        super().__init__()
        self.pieces = pieces
        self.copies = COPIES
        self.blank_token = BLANK_TOKEN_ID
        self.one_frame_bin = ONE_FRAME_BIN

    def follows(self, token: int, last: int) -> bool:
        if last < 0 or last >= self.pieces * self.copies:
            return True
        return token // self.pieces == (last // self.pieces + 1) % self.copies

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        step = inputs["encoder_step"].reshape(-1)
        last = int(inputs["decoder_step"].reshape(-1)[0])
        first, second = int(step[0]), int(step[2])
        token = self.blank_token
        probability = 1.0
        duration = self.one_frame_bin
        if first >= 0 and self.follows(first, last):
            token, probability = first, float(step[1])
            if second >= 0:
                duration = 0
        elif second >= 0 and self.follows(second, last):
            token, probability = second, float(step[3])
        return {"token_id": torch.full([1, 1, 1], token, dtype=torch.int32),
                "token_prob": torch.tensor(probability).clamp(0.0, 1.0).reshape(1, 1, 1).float(),
                "duration": torch.full([1, 1, 1], duration, dtype=torch.int32)}


def greedy_ctc(logp: torch.Tensor, steps: int, blank: int):
    """Collapsed best path of one utterance's [S, classes] log-probabilities."""
    best = torch.argmax(logp[:steps], dim=-1).tolist()
    out, previous = [], blank
    for b in best:
        if b != blank and b != previous:
            out.append(b)
        previous = b
    return out


def numpy_log_mel(audio, bank=None):
    """`Frontend` in numpy, for synthesis processes that must not start torch threads."""
    import numpy as np

    bank = mel_filterbank().numpy().astype(np.float64) if bank is None else bank
    window = np.zeros(N_FFT)
    offset = (N_FFT - WIN_LENGTH) // 2
    window[offset: offset + WIN_LENGTH] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN_LENGTH) / WIN_LENGTH)
    padded = np.pad(audio.astype(np.float64), (N_FFT // 2, N_FFT // 2))
    frames = 1 + (padded.size - N_FFT) // HOP
    index = np.arange(N_FFT)[None, :] + HOP * np.arange(frames)[:, None]
    spectrum = np.fft.rfft(padded[index] * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    return np.log(bank @ power.T + 1e-6).astype(np.float32)
