"""A small CTC recogniser and its layout as the engine's four-model token-and-duration recogniser.

Training sees `Frontend` (log-mel) and `AcousticModel`: four mel frames stacked (40 ms), optional
blocks at 40 ms, a strided convolution to 80 ms frames, depthwise-separable convolution blocks, optional
self-attention, and a head that gives each 80 ms frame two 40 ms CTC steps over sentencepiece pieces
plus blank.

The exported set keeps the engine's model contracts without a second training:
- Preprocessor: audio -> log-mel, the same `Frontend` code.
- Encoder: runs the acoustic model and the greedy CTC collapse over the window, then puts every word
  that is spelt close to a word of the training sentences right (`Lexicon`). Each 1024-wide output
  frame holds the pieces of its two 40 ms steps, in order (rows 0 and 2: token id or -1; rows 1 and 3:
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
from typing import Dict, List, Tuple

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
# Sentencepiece's mark of a piece that starts a word.
WORD_START = "\u2581"
# The words of one window looked up in the lexicon at most: a window of noise can hold hundreds of pieces.
MAX_CORRECTIONS = 100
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
        self.dropout = nn.Dropout(float(dropout))

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        y = self.pointwise(torch.nn.functional.gelu(self.norm(self.depthwise(x))))
        return (x + self.dropout(torch.nn.functional.gelu(y))) * mask


class Attention(nn.Module):
    """Self-attention over the whole window, residual; padded frames are never attended to."""

    def __init__(self, channels: int, heads: int = 4):
        super().__init__()
        self.norm = nn.LayerNorm(channels)
        self.attention = nn.MultiheadAttention(channels, heads, batch_first=True)

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        y = self.norm(x.transpose(1, 2))
        y = self.attention(y, y, y, key_padding_mask=mask[:, 0] < 0.5, need_weights=False)[0]
        return (x + y.transpose(1, 2)) * mask


class AcousticModel(nn.Module):
    """mel [B, 80, T] -> CTC log-probabilities at 40 ms, two steps per 80 ms frame: four mel frames
    stacked (40 ms), optional blocks at 40 ms, a strided convolution to 80 ms frames, depthwise-separable
    blocks, optional self-attention layers, and a head that gives each frame its two steps.

    The 40 ms blocks and the attention layers are residual with a zero last layer, so a model grown from a trained
    one without them starts out computing exactly what that one did."""

    def __init__(self, classes: int, channels: int = 384, blocks: int = 14, kernel: int = 9, dropout: float = 0.1,
                 early_blocks: int = 0, attention: int = 0, loud_frames: bool = False):
        super().__init__()
        self.classes = classes
        self.loud_frames = loud_frames
        self.mels = N_MELS
        self.subsampling = SUBSAMPLING
        self.steps = STEPS
        self.early = nn.ModuleList([Block(N_MELS * 4, 5, dropout) for _ in range(early_blocks)])
        for block in self.early:
            nn.init.zeros_(block.pointwise.weight)
            nn.init.zeros_(block.pointwise.bias)
        self.stem = nn.Conv1d(N_MELS * 4, channels, 3, stride=2, padding=1)
        self.blocks = nn.ModuleList([Block(channels, kernel, dropout) for _ in range(blocks)])
        self.attention = nn.ModuleList([Attention(channels) for _ in range(attention)])
        for layer in self.attention:
            nn.init.zeros_(layer.attention.out_proj.weight)
            nn.init.zeros_(layer.attention.out_proj.bias)
        self.head = nn.Conv1d(channels, classes * STEPS, 1)

    def normalise(self, mel: torch.Tensor, lengths: torch.Tensor) -> torch.Tensor:
        """Per-utterance, per-bin mean and variance over the valid frames; padding becomes 0. With
        `loud_frames`, only the frames within 30 dB of the loud ones (the frame at the 95th percentile of
        power) are counted: otherwise seconds of silence or room noise set the scale, and a sentence
        followed by them, as in a window of a meeting, lost most of its pieces."""
        t = torch.arange(mel.size(2), device=mel.device).unsqueeze(0)
        valid = t < lengths.unsqueeze(1)
        counted = valid
        if self.loud_frames:
            power = torch.logsumexp(mel, 1)
            ranked = torch.sort(torch.where(valid, power, torch.full_like(power, -1e9)), dim=1, descending=True)[0]
            loud = ranked.gather(1, (lengths.float() * 0.05).long().clamp(min=0).unsqueeze(1))
            counted = valid & (power >= loud - 6.9)  # 30 dB, in the natural log of power
        weight = counted.unsqueeze(1).to(mel.dtype)
        count = weight.sum(2, keepdim=True).clamp(min=1.0)
        mean = (mel * weight).sum(2, keepdim=True) / count
        var = (((mel - mean) * weight) ** 2).sum(2, keepdim=True) / count
        return (mel - mean) / torch.sqrt(var + 1e-2) * valid.unsqueeze(1).to(mel.dtype)

    def forward(self, mel: torch.Tensor, lengths: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """mel [B, 80, T], lengths [B] -> log-probabilities [B, 2F, classes] and valid steps [B] (2 per frame)."""
        x = self.normalise(mel, lengths)
        frames = (lengths + self.subsampling - 1) // self.subsampling
        total = (x.size(2) + self.subsampling - 1) // self.subsampling
        x = torch.nn.functional.pad(x, [0, total * self.subsampling - x.size(2)])
        b = x.size(0)
        x = x.reshape(b, self.mels, total * 2, 4).permute(0, 1, 3, 2).reshape(b, self.mels * 4, total * 2)
        if len(self.early) > 0:
            fine = (lengths + 3) // 4
            fine_mask = (torch.arange(total * 2, device=x.device).unsqueeze(0) < fine.unsqueeze(1)).unsqueeze(1)
            fine_mask = fine_mask.to(x.dtype)
            for block in self.early:
                x = block(x, fine_mask)
        mask = (torch.arange(total, device=x.device).unsqueeze(0) < frames.unsqueeze(1)).unsqueeze(1).to(x.dtype)
        x = torch.nn.functional.gelu(self.stem(x)) * mask
        for block in self.blocks:
            x = block(x, mask)
        for layer in self.attention:
            x = layer(x, mask)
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


class Lexicon(nn.Module):
    """The words of the training sentences, and the nearest of them to a recognised word.

    Distances are edit distances over characters, computed for every lexicon word at once: one row of
    the dynamic programme per character of the recognised word, its insertions folded in by a running
    minimum. Ties go to the word seen more often in training (the list is in that order)."""

    def __init__(self, piece_texts: List[str], words: List[str], word_pieces: List[List[int]]):
        super().__init__()
        longest_piece = max([1] + [len(t.replace(WORD_START, "")) for t in piece_texts])
        piece_chars = torch.zeros(len(piece_texts), longest_piece, dtype=torch.long)
        piece_lengths = torch.zeros(len(piece_texts), dtype=torch.long)
        piece_starts = torch.zeros(len(piece_texts), dtype=torch.bool)
        for i, text in enumerate(piece_texts):
            piece_starts[i] = text.startswith(WORD_START)
            chars = [ord(c) for c in text.replace(WORD_START, "")]
            piece_lengths[i] = len(chars)
            piece_chars[i, :len(chars)] = torch.tensor(chars, dtype=torch.long)
        longest_word = max([1] + [len(w) for w in words])
        word_chars = torch.full([len(words), longest_word], -1, dtype=torch.long)
        for i, w in enumerate(words):
            word_chars[i, :len(w)] = torch.tensor([ord(c) for c in w], dtype=torch.long)
        most_pieces = max([1] + [len(p) for p in word_pieces])
        pieces = torch.full([len(words), most_pieces], -1, dtype=torch.long)
        for i, p in enumerate(word_pieces):
            pieces[i, :len(p)] = torch.tensor(p, dtype=torch.long)
        self.register_buffer("piece_chars", piece_chars)
        self.register_buffer("piece_lengths", piece_lengths)
        self.register_buffer("piece_starts", piece_starts)
        self.register_buffer("word_chars", word_chars)
        self.register_buffer("word_lengths", torch.tensor([len(w) for w in words], dtype=torch.long))
        self.register_buffer("word_pieces", pieces)
        self.register_buffer("word_piece_counts", torch.tensor([len(p) for p in word_pieces], dtype=torch.long))
        self.frame_steps = STEPS
        self.most_lookups = MAX_CORRECTIONS

    def starts_word(self, piece: int) -> bool:
        return bool(self.piece_starts[piece])

    def spelling(self, pieces: List[int]) -> List[int]:
        chars: List[int] = []
        for piece in pieces:
            spelt: List[int] = self.piece_chars[piece, : int(self.piece_lengths[piece])].tolist()
            chars.extend(spelt)
        return chars

    def nearest(self, chars: List[int]) -> Tuple[int, int]:
        """(index, distance) of the nearest lexicon word within half the word's length of it; (-1, -1)
        when there is none."""
        length = len(chars)
        width = self.word_chars.size(1)
        if length == 0 or length > 2 * width:
            return -1, -1
        spelt = torch.tensor(chars, dtype=torch.long)
        if length <= width:
            same = (self.word_lengths == length) & (self.word_chars[:, :length] == spelt).all(1)
            exact = torch.nonzero(same).reshape(-1)
            if exact.numel() > 0:
                return int(exact[0]), 0
        # A word differing in length by d is at least d edits away.
        near = torch.nonzero(2 * (self.word_lengths - length).abs() <= length).reshape(-1)
        count = near.numel()
        if count == 0:
            return -1, -1
        words = self.word_chars[near]
        columns = torch.arange(width + 1, dtype=torch.long)
        row = columns.unsqueeze(0).expand(count, width + 1)
        for i, c in enumerate(chars):
            mismatch = (words != c).long()
            inner = torch.minimum(row[:, 1:] + 1, row[:, :-1] + mismatch)
            candidates = torch.cat([torch.full([count, 1], i + 1, dtype=torch.long), inner], 1)
            row = torch.cummin(candidates - columns, dim=1)[0] + columns
        distance = row.gather(1, self.word_lengths[near].unsqueeze(1)).squeeze(1)
        # `near` keeps the lexicon's order, so the lowest key is the most frequent of the nearest words.
        best = int(torch.argmin(distance * count + torch.arange(count, dtype=torch.long)))
        if 2 * int(distance[best]) > length:
            return -1, -1
        return int(near[best]), int(distance[best])

    def pieces_of(self, word: int) -> List[int]:
        pieces: List[int] = self.word_pieces[word, : int(self.word_piece_counts[word])].tolist()
        return pieces

    def correct(self, steps: List[int], pieces: List[int], probabilities: List[float], limit: int
                ) -> Tuple[List[int], List[int], List[float]]:
        """Every recognised word spelt within half its length of a lexicon word becomes that word, in the
        lexicon word's own pieces, laid on the steps where the recognised word was (one piece a step,
        later or earlier free steps where it needs more). Kept as they are: a fragment that does not start
        a word (the tail of a word cut by the window's start), a word ending on the window's last frame
        (it may go on past the window), a replacement that does not fit before `limit`, and every word
        after the first `MAX_CORRECTIONS` looked up. Steps at or past `limit` are dropped."""
        out_steps: List[int] = []
        out_pieces: List[int] = []
        out_probabilities: List[float] = []
        i, free, looked_up = 0, 0, 0
        while i < len(pieces):
            j = i + 1
            if self.starts_word(pieces[i]):
                while j < len(pieces) and not self.starts_word(pieces[j]):
                    j += 1
            original = pieces[i:j]
            replacement = original
            at: List[int] = []
            replaced = False
            if self.starts_word(pieces[i]) and steps[j - 1] < limit - self.frame_steps and looked_up < self.most_lookups:
                looked_up += 1
                word, _ = self.nearest(self.spelling(original))
                if word >= 0:
                    replacement = self.pieces_of(word)
                    at = place(steps[i:j], len(replacement), free, limit, True)
                    replaced = len(at) > 0
            mean = 0.0
            for k in range(i, j):
                mean += probabilities[k] / float(j - i)
            if not replaced:
                replacement = original
                at = place(steps[i:j], len(original), free, limit, False)
            for q in range(len(at)):
                out_steps.append(at[q])
                out_pieces.append(replacement[q])
                out_probabilities.append(mean if replaced else probabilities[i + q])
                free = at[q] + 1
            i = j
        return out_steps, out_pieces, out_probabilities


def place(wanted: List[int], count: int, free: int, limit: int, whole: bool) -> List[int]:
    """Steps for `count` pieces: the q-th at wanted[q] (the last wanted step for the rest) or the first
    free step after, strictly increasing from `free`. Past `limit`: with `whole`, the run moves back to
    end on the last step (none if it cannot), else the pieces past it are dropped."""
    out: List[int] = []
    at = free
    for q in range(count):
        at = max(wanted[min(q, len(wanted) - 1)], at)
        if at >= limit:
            break
        out.append(at)
        at += 1
    if whole and len(out) < count:
        start = max(free, limit - count)
        if start + count > limit:
            return []
        out = [start + q for q in range(count)]
    return out


def emissions(logp: torch.Tensor, steps: int, blank: int) -> Tuple[List[int], List[int], List[float]]:
    """Greedy CTC over [S, classes] log-probabilities: the steps, pieces and probabilities it emits."""
    best = torch.argmax(logp, dim=-1)
    probability = torch.exp(torch.max(logp, dim=-1)[0])
    previous = torch.cat([torch.full([1], blank, dtype=best.dtype), best[:-1]], 0)
    emits = (best != blank) & (best != previous)
    emits[steps:] = False
    where = torch.nonzero(emits).reshape(-1)
    at: List[int] = where.tolist()
    pieces: List[int] = best[where].tolist()
    probabilities: List[float] = probability[where].tolist()
    return at, pieces, probabilities


class EncoderBundle(nn.Module):
    def __init__(self, acoustic: AcousticModel, lexicon: Lexicon):
        super().__init__()
        if lexicon.piece_chars.size(0) != acoustic.classes - 1:
            raise ValueError("the lexicon's pieces are not the model's")
        self.acoustic = acoustic
        self.lexicon = lexicon
        self.classes = acoustic.classes
        self.subsampling = SUBSAMPLING
        self.steps = STEPS
        self.copies = COPIES
        self.width = ENCODER_WIDTH

    def forward(self, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
        # A non-finite value would make the whole window NaN.
        mel = torch.nan_to_num(inputs["mel"].float()[:1], 0.0, 0.0, 0.0)
        total = mel.size(2)
        valid = int(inputs["mel_length"].reshape(-1)[0].clamp(min=1, max=total))
        all_frames = (total + self.subsampling - 1) // self.subsampling
        # The frames the decoder walks: ceil(samples / 1280), and samples = (valid - 1) * 160 when the
        # window is frame-aligned (the acoustic model gives ceil(valid / 8)). A frame past those would be
        # read again and again by the decoder's final flush, as if it followed the last piece.
        used = (valid - 1 + self.subsampling - 1) // self.subsampling
        blank = self.classes - 1
        out = torch.zeros([1, self.width, all_frames])
        out[0, 0::2, :] = -1.0
        # The normalisation lifts a window of nothing but steady noise to the level of speech, and the
        # model then hears words in it: a window whose loud frames are hardly louder than its median
        # frame holds no speech, and the model need not run.
        power = torch.logsumexp(mel[0, :, :valid], 0)
        if valid >= 8 and float(torch.quantile(power, 0.95) - torch.quantile(power, 0.5)) < 1.5:
            return {"encoder": out, "encoder_length": torch.tensor([used], dtype=torch.int32)}
        logp, steps = self.acoustic(mel[:, :, :valid], torch.tensor([valid], dtype=torch.long))
        at, pieces, probabilities = emissions(logp[0], int(steps[0]), blank)
        at, pieces, probabilities = self.lexicon.correct(at, pieces, probabilities, used * self.steps)
        # The n-th emitted piece takes copy n mod 5 (see the module text).
        for n in range(len(pieces)):
            frame, slot = at[n] // self.steps, at[n] % self.steps
            out[0, 2 * slot, frame] = float(pieces[n] + blank * (n % self.copies))
            out[0, 2 * slot + 1, frame] = probabilities[n]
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
