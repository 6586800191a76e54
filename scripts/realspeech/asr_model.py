"""A small CTC recogniser and its layout as the engine's four-model token-and-duration recogniser.

Training sees `Frontend` (log-mel) and `AcousticModel`: four mel frames stacked (40 ms), optional
blocks at 40 ms, a strided convolution to 80 ms frames, depthwise-separable convolution blocks, optional
self-attention, and a head that gives each 80 ms frame two 40 ms CTC steps over sentencepiece pieces
plus blank.

The exported set keeps the engine's model contracts without a second training:
- Preprocessor: audio -> log-mel, the same `Frontend` code.
- Encoder: runs the acoustic model and a beam search over the window in which words are scored by a
  bigram model of the training sentences (`WordSearch`). Each 1024-wide output
  frame holds the pieces of its two 40 ms steps, in order (rows 0 and 2: token id or -1; rows 1 and 3:
  the piece's probability). The vocabulary holds every piece five times (N pieces: ids i, N + i, ...
  4N + i; the ids above those up to the blank repeat the pieces again), and the n-th emitted piece of a window takes the id of copy n mod 5: a piece's copy tells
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


def log_add(a: float, b: float) -> float:
    """log(exp(a) + exp(b)); -1e30 stands for log 0."""
    if a < b:
        a, b = b, a
    if b <= -1.0e30:
        return a
    return a + math.log1p(math.exp(b - a))


class WordSearch(nn.Module):
    """CTC prefix beam search over pieces in which words are scored by a bigram model of the training
    sentences.

    A word is spelt through a letter tree of the training words; a word that leaves the tree is an
    unknown word, allowed but charged `unknown` (log), so that a word the acoustic model hears clearly
    survives. Every word gets `bonus` (against dropping short words); a known word adds `weight` times
    its bigram log-probability given the word before (absolute discounting, backing off to the words'
    continuation counts). The first word of a window and a word after an unknown one are scored alone:
    a window may start mid-sentence. Two kinds of words are left unscored: the tail of a word cut by the
    window's start (pieces before the first word start, the first of them in the window's first 160 ms)
    and a word still open in the window's last 160 ms (it may go on past the window). Work is bounded: at most `candidates` pieces a step, only
    those above `floor`, and `beam` hypotheses."""

    def __init__(self, piece_texts: List[str], words: List[str], bigrams: Dict[Tuple[int, int], float],
                 backoff: List[float], unigram: List[float], weight: float = 0.4, bonus: float = 0.8,
                 unknown: float = -10.0, beam: int = 16, candidates: int = 8, floor: float = -8.0):
        super().__init__()
        # Every piece's letters, one after the other; piece i's are chars[offsets[i]:offsets[i + 1]].
        self.chars: List[int] = [ord(c) for t in piece_texts for c in t.replace(WORD_START, "")]
        self.offsets: List[int] = [0]
        for t in piece_texts:
            self.offsets.append(self.offsets[-1] + len(t.replace(WORD_START, "")))
        self.pieces = len(piece_texts)
        self.piece_starts = [t.startswith(WORD_START) for t in piece_texts]
        self.char_keys = 0x110000
        edges: Dict[int, int] = {}
        node_word: List[int] = [-1]
        for index, word in enumerate(words):
            node = 0
            for c in word:
                key = node * self.char_keys + ord(c)
                if key not in edges:
                    edges[key] = len(node_word)
                    node_word.append(-1)
                node = edges[key]
            node_word[node] = index
        self.edges = edges
        self.node_word = node_word
        self.vocabulary = len(words)
        self.bigram = {a * len(words) + b: v for (a, b), v in bigrams.items()}
        self.backoff = list(backoff)
        self.unigram = list(unigram)
        self.weight = weight
        self.bonus = bonus
        self.unknown = unknown
        self.beam = beam
        self.candidates = candidates
        self.floor = floor
        self.open_steps = 2 * STEPS

    def walk(self, node: int, piece: int) -> int:
        """The letter-tree node after the piece's letters; -1 when they leave the tree."""
        for i in range(self.offsets[piece], self.offsets[piece + 1]):
            key = node * self.char_keys + self.chars[i]
            if key not in self.edges:
                return -1
            node = self.edges[key]
        return node

    def word_score(self, previous: int, word: int) -> float:
        if previous >= 0:
            key = previous * self.vocabulary + word
            if key in self.bigram:
                return self.bigram[key]
            return self.backoff[previous] + self.unigram[word]
        return self.unigram[word]

    def close(self, score: float, previous: int, node: int) -> Tuple[float, int]:
        """The score and the last known word once the open word ends. node: its letter-tree node, -1 an
        unknown word, -2 the tail of a cut word, -3 no word yet."""
        if node >= 0 and self.node_word[node] >= 0:
            word = self.node_word[node]
            return score + self.weight * self.word_score(previous, word) + self.bonus, word
        if node == -2 or node == -3:
            return score, -1
        return score + self.unknown + self.bonus, -1

    def search(self, logp: torch.Tensor, count: int) -> Tuple[List[int], List[int], List[float]]:
        """The steps, pieces and probabilities of the best hypothesis over the first `count` steps of
        [S, classes] log-probabilities (blank last)."""
        blank = logp.size(1) - 1
        count = max(0, min(count, logp.size(0)))
        if count == 0:
            return [], [], []
        impossible = -1.0e30
        rows: List[List[float]] = logp[:count].tolist()
        top = torch.topk(logp[:count, :blank], min(self.candidates, blank), dim=1)
        top_values: List[List[float]] = top.values.tolist()
        top_pieces: List[List[int]] = top.indices.tolist()
        # The tree of prefixes: each one's last piece, its parent, and its words' state (score of the closed
        # words, the last known word, the open word's node).
        parent: List[int] = [-1]
        last_piece: List[int] = [-1]
        closed: List[float] = [0.0]
        previous: List[int] = [-1]
        open_node: List[int] = [-3]
        children: Dict[int, int] = {}
        walks: Dict[int, int] = {}
        # Where a hypothesis's pieces were emitted, kept apart from the prefix tree: a prefix left out of the
        # beam and reached again later is emitted then, not where it was first reached. Each emission: its
        # step and the one before; a new slot's emission goes with its likeliest way in.
        emission_step: List[int] = [-1]
        emission_before: List[int] = [-1]
        hyps: List[int] = [0]
        emitted: List[int] = [0]
        blank_scores: List[float] = [0.0]
        piece_scores: List[float] = [impossible]
        for t in range(count):
            row = rows[t]
            extensions: List[int] = []
            for k in range(len(top_pieces[t])):
                if top_values[t][k] > self.floor:
                    extensions.append(top_pieces[t][k])
            slots: Dict[int, int] = {}
            next_hyps: List[int] = []
            next_blank: List[float] = []
            next_piece: List[float] = []
            # Each slot's likeliest way in: its score, the emission it came from, and whether it emits now.
            way_scores: List[float] = []
            way_from: List[int] = []
            way_new: List[bool] = []
            for h in range(len(hyps)):
                prefix = hyps[h]
                pb, pnb = blank_scores[h], piece_scores[h]
                total = log_add(pb, pnb)
                stay = total + row[blank]
                if prefix != 0:
                    stay = log_add(stay, pnb + row[last_piece[prefix]])
                slot = slots.get(prefix, -1)
                if slot < 0:
                    slot = len(next_hyps)
                    slots[prefix] = slot
                    next_hyps.append(prefix)
                    next_blank.append(impossible)
                    next_piece.append(impossible)
                    way_scores.append(stay)
                    way_from.append(emitted[h])
                    way_new.append(False)
                elif stay > way_scores[slot]:
                    way_scores[slot], way_from[slot], way_new[slot] = stay, emitted[h], False
                next_blank[slot] = log_add(next_blank[slot], total + row[blank])
                if prefix != 0:
                    next_piece[slot] = log_add(next_piece[slot], pnb + row[last_piece[prefix]])
                for piece in extensions:
                    # A repeated piece needs a blank between the two.
                    source = pb + row[piece] if (prefix != 0 and piece == last_piece[prefix]) else total + row[piece]
                    key = prefix * blank + piece
                    child = children.get(key, -1)
                    if child < 0:
                        child = len(parent)
                        children[key] = child
                        parent.append(prefix)
                        last_piece.append(piece)
                        node = open_node[prefix]
                        score, word = closed[prefix], previous[prefix]
                        if self.piece_starts[piece]:
                            score, word = self.close(score, word, node)
                            node = 0
                        elif node == -3:
                            node = -2 if t < self.open_steps else -1
                        if node >= 0:
                            walked = walks.get(node * blank + piece, -2)
                            if walked == -2:
                                walked = self.walk(node, piece)
                                walks[node * blank + piece] = walked
                            node = walked
                        closed.append(score)
                        previous.append(word)
                        open_node.append(node)
                    slot = slots.get(child, -1)
                    if slot < 0:
                        slot = len(next_hyps)
                        slots[child] = slot
                        next_hyps.append(child)
                        next_blank.append(impossible)
                        next_piece.append(impossible)
                        way_scores.append(source)
                        way_from.append(emitted[h])
                        way_new.append(True)
                    elif source > way_scores[slot]:
                        way_scores[slot], way_from[slot], way_new[slot] = source, emitted[h], True
                    next_piece[slot] = log_add(next_piece[slot], source)
            if len(next_hyps) > self.beam:
                ranks: List[float] = []
                for h in range(len(next_hyps)):
                    prefix = next_hyps[h]
                    penalty = self.unknown if open_node[prefix] == -1 else 0.0
                    ranks.append(log_add(next_blank[h], next_piece[h]) + closed[prefix] + penalty)
                kept: List[int] = torch.topk(torch.tensor(ranks, dtype=torch.float64), self.beam).indices.tolist()
            else:
                kept = list(range(len(next_hyps)))
            hyps = [next_hyps[h] for h in kept]
            blank_scores = [next_blank[h] for h in kept]
            piece_scores = [next_piece[h] for h in kept]
            emitted = []
            for h in kept:
                if way_new[h]:
                    emitted.append(len(emission_step))
                    emission_step.append(t)
                    emission_before.append(way_from[h])
                else:
                    emitted.append(way_from[h])
        best, best_emission, best_score = 0, 0, impossible
        for h in range(len(hyps)):
            prefix = hyps[h]
            node = open_node[prefix]
            if node >= 0 and self.node_word[node] < 0 and emission_step[emitted[h]] >= count - self.open_steps:
                score = closed[prefix]
            else:
                score = self.close(closed[prefix], previous[prefix], node)[0]
            score += log_add(blank_scores[h], piece_scores[h])
            if h == 0 or score > best_score:
                best, best_emission, best_score = prefix, emitted[h], score
        steps: List[int] = []
        pieces: List[int] = []
        probabilities: List[float] = []
        while best != 0:
            step = emission_step[best_emission]
            steps.append(step)
            pieces.append(last_piece[best])
            probabilities.append(math.exp(rows[step][last_piece[best]]))
            best = parent[best]
            best_emission = emission_before[best_emission]
        steps.reverse()
        pieces.reverse()
        probabilities.reverse()
        return steps, pieces, probabilities


class EncoderBundle(nn.Module):
    def __init__(self, acoustic: AcousticModel, words: WordSearch):
        super().__init__()
        if words.pieces != acoustic.classes - 1:
            raise ValueError("the word search's pieces are not the model's")
        self.acoustic = acoustic
        self.words = words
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
        out = torch.zeros([1, self.width, all_frames])
        out[0, 0::2, :] = -1.0
        # The normalisation lifts a window of nothing but steady noise to the level of speech, and the
        # model then hears words in it: a window whose loud frames are hardly louder than its median
        # frame holds no speech, and the model need not run.
        power = torch.logsumexp(mel[0, :, :valid], 0)
        if valid >= 8 and float(torch.quantile(power, 0.95) - torch.quantile(power, 0.5)) < 1.5:
            return {"encoder": out, "encoder_length": torch.tensor([used], dtype=torch.int32)}
        logp, steps = self.acoustic(mel[:, :, :valid], torch.tensor([valid], dtype=torch.long))
        at, pieces, probabilities = self.words.search(logp[0], min(int(steps[0]), used * self.steps))
        # The n-th emitted piece takes copy n mod 5 (see the module text).
        for n in range(len(pieces)):
            frame, slot = at[n] // self.steps, at[n] % self.steps
            out[0, 2 * slot, frame] = float(pieces[n] + (self.classes - 1) * (n % self.copies))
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
