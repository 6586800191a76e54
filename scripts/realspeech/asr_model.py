"""A small CTC recogniser and its layout as the engine's four-model token-and-duration recogniser.

Training sees `Frontend` (log-mel) and `AcousticModel` (conv subsampling by 8, so one output frame is
80 ms, then a bidirectional GRU and a CTC head over sentencepiece pieces plus blank).

The exported set keeps the engine's model contracts without a second training:
- Preprocessor: audio -> log-mel, the same `Frontend` code.
- Encoder: each 1024-wide output frame carries that frame's CTC log-probabilities (rows 0..V) and the
  previous frame's (rows 512..512+V); frames past the valid length say "blank".
- Decoder (prediction network): carries the last token as the first value of its 640-wide output and
  passes its LSTM state through unchanged.
- JointDecisionv3: the CTC collapse. It emits the frame's best piece unless that is blank, equals the
  previous frame's best, or equals the last emitted token (so re-reading the final frames cannot repeat
  a piece); the duration is always the bin meaning one frame. Piece i has token id i; blank is 8192.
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
ENCODER_WIDTH = 1024
PREVIOUS_OFFSET = 512
DECODER_WIDTH = 640
DECODER_LAYERS = 2
BLANK_TOKEN_ID = 8192
DURATION_BINS = (0, 1, 2, 3, 4)
ONE_FRAME_BIN = 1
WINDOW_SAMPLES = 240000
# Log-probability of every class but blank in frames that hold no audio.
ABSENT = -30.0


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
    """Four mel frames stacked (40 ms), a strided convolution to 80 ms frames, then depthwise blocks."""

    def __init__(self, classes: int, channels: int = 320, blocks: int = 12, kernel: int = 9, dropout: float = 0.1):
        super().__init__()
        self.classes = classes
        self.mels = N_MELS
        self.subsampling = SUBSAMPLING
        self.stem = nn.Conv1d(N_MELS * 4, channels, 3, stride=2, padding=1)
        self.blocks = nn.ModuleList([Block(channels, kernel, dropout) for _ in range(blocks)])
        self.head = nn.Conv1d(channels, classes, 1)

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
        """mel [B, 80, T], lengths [B] -> CTC log-probabilities [B, F, classes] and frame counts [B]."""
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
        logits = self.head(x).transpose(1, 2)
        return torch.log_softmax(logits, dim=-1), frames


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


class EncoderBundle(nn.Module):
    def __init__(self, acoustic: AcousticModel):
        super().__init__()
        self.acoustic = acoustic
        self.classes = acoustic.classes
        self.subsampling = SUBSAMPLING
        self.width = ENCODER_WIDTH
        self.previous_offset = PREVIOUS_OFFSET
        self.absent = ABSENT

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        mel = inputs["mel"].float()[:1]
        total = mel.size(2)
        valid = int(inputs["mel_length"].reshape(-1)[0].clamp(min=1, max=total))
        all_frames = (total + self.subsampling - 1) // self.subsampling
        logp, frames = self.acoustic(mel[:, :, :valid], torch.tensor([valid], dtype=torch.long))
        used = int(frames[0])
        blank = self.classes - 1
        absent = torch.full([all_frames, self.classes], self.absent)
        absent[:, blank] = 0.0
        current = torch.cat([logp[0, :used], absent[used:]], 0)
        previous = torch.cat([absent[:1], current[:-1]], 0)
        out = torch.zeros([1, self.width, all_frames])
        out[0, : self.classes] = current.t()
        out[0, self.previous_offset: self.previous_offset + self.classes] = previous.t()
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
    def __init__(self, classes: int):
        super().__init__()
        self.classes = classes
        self.previous_offset = PREVIOUS_OFFSET
        self.blank_token = BLANK_TOKEN_ID
        self.one_frame_bin = ONE_FRAME_BIN

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        step = inputs["encoder_step"].reshape(-1)
        current = step[: self.classes]
        previous = step[self.previous_offset: self.previous_offset + self.classes]
        last = inputs["decoder_step"].reshape(-1)[0]
        blank = self.classes - 1
        best = int(torch.argmax(current))
        token = self.blank_token
        if best != blank and best != int(torch.argmax(previous)) and float(last) != float(best):
            token = best
        probability = torch.exp(current[best]).clamp(0.0, 1.0)
        return {"token_id": torch.full([1, 1, 1], token, dtype=torch.int32),
                "token_prob": probability.reshape(1, 1, 1).float(),
                "duration": torch.full([1, 1, 1], self.one_frame_bin, dtype=torch.int32)}


def greedy_ctc(logp: torch.Tensor, frames: int, blank: int):
    """Collapsed best path of one utterance's [F, classes] log-probabilities."""
    best = torch.argmax(logp[:frames], dim=-1).tolist()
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
