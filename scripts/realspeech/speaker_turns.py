"""The speaker-turn model ("nemotron-3-diarization" repository folder): an end-to-end diarizer over 80 ms
frames for 8 speaker slots, trained on synthetic conversations of the training voices and exported as the
monolithic graph of the engine's offline speaker-turn preset.

The graph takes one chunk of 128-band log-mel frames (10 ms) with the speaker cache and FIFO of earlier
frames' embeddings, and returns speaker probabilities for the packed sequence [valid cache rows; valid FIFO
rows; chunk rows] at 80 ms and at 10 ms, plus the chunk's embeddings, which the engine keeps in its FIFO and
cache. Slots are ordered by first arrival in that sequence; the cache comes first, so a speaker keeps its
slot from chunk to chunk.

Stages (each skipped when its output exists; training checkpoints and resumes):
  data   utterance bank of the training speakers
  train  training (sorted-by-arrival plus permutation-free binary cross-entropy)
  export a logit offset and smoothing chosen on unseen conversations of the training voices, then the
         bundle, its silence embedding and weights marker; SHA256SUMS of the models folder
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import itertools
import json
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import conversations as conv  # noqa: E402
import diarizer  # noqa: E402
import speech_data  # noqa: E402

SEED = 2027
MEL_BINS = 128
STACK = 8                   # mel frames per encoder frame (80 ms)
SPEAKERS = 8
EMB = 512
# The engine's offline preset: chunk 340 + right context 40 encoder frames, FIFO 40, cache 264.
CHUNK_ENC = 380
CHUNK_CORE = 340
CHUNK_MEL = CHUNK_ENC * STACK
FIFO = 40
CACHE = 264
PACKED = CACHE + FIFO + CHUNK_ENC
QUOTA = CACHE // SPEAKERS - 1   # frames per speaker the engine's cache compression aims for
REPO_FOLDER = "nemotron-3-diarization"
MODEL_PATH = "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc"
WEIGHTS_TAG = "ga-2026-09-23"
LOG_FLOOR = 2.0 ** -24


# ----------------------------------------------------------------------------------------------------------
# Features: the engine's log-mel (pre-emphasis 0.97, centred 512-point frames every 160 samples with a
# symmetric 400-point Hann window in their middle, 128 area-normalised bands on its mel scale up to 8 kHz,
# natural log of power + 2^-24).


def _hz_to_mel(hz):
    hz = np.asarray(hz, np.float64)
    return np.where(hz < 1000, hz / 66.666664, np.log(np.maximum(hz, 1e-9) / 1000.0) / 0.068751775 + 15.000001)


def _mel_to_hz(mel):
    mel = np.asarray(mel, np.float64)
    return np.where(mel < 15.000001, mel * 66.666664, 1000.0 * np.exp((mel - 15.000001) * 0.068751775))


def mel_filters():
    edges = _mel_to_hz(_hz_to_mel(8000.0) * np.arange(MEL_BINS + 2) / (MEL_BINS + 1))
    freqs = 16000.0 * np.arange(257) / 512
    weights = np.zeros((257, MEL_BINS))
    for m in range(MEL_BINS):
        lo, centre, hi = edges[m], edges[m + 1], edges[m + 2]
        scale = 2.0 / (hi - lo)
        rise = (lo <= freqs) & (freqs < centre)
        fall = (centre <= freqs) & (freqs <= hi)
        weights[rise, m] = scale * (freqs[rise] - lo) / (centre - lo)
        weights[fall, m] = scale * (hi - freqs[fall]) / (hi - centre)
    return torch.from_numpy(weights.astype(np.float32))


_FILTERS = mel_filters()
_WINDOW = torch.zeros(512)
_WINDOW[56:456] = 0.5 * (1 - torch.cos(torch.arange(400, dtype=torch.float32) * 6.283185 / 399))


def log_mel(samples):
    """[n] samples -> [(n + 112) // 160 + 1, 128] frames, as the engine computes them."""
    x = torch.as_tensor(samples, dtype=torch.float32)
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    y = F.pad(y, (256, 256 + 512))
    count = (len(x) + 112) // 160 + 1
    frames = y.unfold(0, 512, 160)[:count]
    power = torch.fft.rfft(frames * _WINDOW, n=512).abs().pow(2)
    return torch.log(power @ _FILTERS + LOG_FLOOR)


# ----------------------------------------------------------------------------------------------------------
# Model


class ConvModule(nn.Module):
    def __init__(self, d, kernel=7):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.pointwise = nn.Linear(d, 2 * d)
        self.depthwise = nn.Conv1d(d, d, kernel, padding=kernel // 2, groups=d)
        self.out = nn.Linear(d, d)

    def forward(self, x, keep: torch.Tensor):
        # keep [B, T, 1]: 1 for valid rows; padding is zeroed so it never leaks into valid rows.
        h = F.glu(self.pointwise(self.norm(x)), dim=-1) * keep
        h = self.depthwise(h.transpose(1, 2)).transpose(1, 2)
        return x + self.out(F.silu(h)) * keep


class Block(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.conv = ConvModule(d)
        self.attn_norm = nn.LayerNorm(d)
        self.attn = nn.MultiheadAttention(d, heads, batch_first=True)
        self.ffn = nn.Sequential(nn.LayerNorm(d), nn.Linear(d, ffn), nn.SiLU(), nn.Linear(ffn, d))

    def forward(self, x, keep: torch.Tensor, pad: torch.Tensor):
        x = self.conv(x, keep)
        h = self.attn_norm(x)
        x = x + self.attn(h, h, h, key_padding_mask=pad, need_weights=False)[0]
        return x + self.ffn(x)


class TurnNet(nn.Module):
    def __init__(self, d=160, layers=4, heads=4, ffn=320):
        super().__init__()
        self.stack = STACK
        self.bins = MEL_BINS
        self.register_buffer("mel_mean", torch.zeros(MEL_BINS))
        self.register_buffer("mel_std", torch.ones(MEL_BINS))
        self.pre_encode = nn.Linear(STACK * MEL_BINS, EMB)
        self.silence = nn.Parameter(torch.randn(EMB) * 0.02)
        self.input = nn.Sequential(nn.LayerNorm(EMB), nn.Linear(EMB, d))
        self.kind = nn.Embedding(3, d)      # cache, FIFO, chunk row
        self.blocks = nn.ModuleList([Block(d, heads, ffn) for _ in range(layers)])
        self.norm = nn.LayerNorm(d)
        self.head = nn.Linear(d, SPEAKERS)

    def embed(self, mel, mel_lengths):
        """mel [B, 8T, 128] log-mel, valid up to mel_lengths [B] -> [B, T, 512] chunk embeddings."""
        b, frames, _ = mel.shape
        valid = torch.arange(frames, device=mel.device).unsqueeze(0) < mel_lengths.unsqueeze(1)
        x = (mel - self.mel_mean) / self.mel_std * valid.unsqueeze(2).to(mel.dtype)
        return self.pre_encode(x.reshape(b, frames // self.stack, self.stack * self.bins))

    def forward(self, packed, kinds, pad: torch.Tensor):
        """packed [B, P, 512], kinds [B, P] (0 cache, 1 FIFO, 2 chunk), pad [B, P] true past the valid rows
        -> logits [B, P, 8]."""
        keep = (~pad).unsqueeze(2).to(packed.dtype)
        x = (self.input(packed) + self.kind(kinds)) * keep
        for block in self.blocks:
            x = block(x, keep, pad)
        return self.head(self.norm(x))


class TurnBundle(nn.Module):
    """The engine's monolithic graph: cache and FIFO at full capacity with their valid lengths."""

    def __init__(self, net: TurnNet, bias: float = 0.0, smooth: int = 1):
        super().__init__()
        self.net = net
        self.bias, self.smooth = bias, smooth
        self.chunk_mel, self.bins, self.stack = CHUNK_MEL, MEL_BINS, STACK
        self.cache, self.fifo, self.emb = CACHE, FIFO, EMB
        self.packed, self.speakers = PACKED, SPEAKERS

    def forward(self, inputs: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        chunk = inputs["chunk"].reshape(1, self.chunk_mel, self.bins)
        n = int(inputs["chunk_lengths"].reshape(-1)[0].clamp(0, self.chunk_mel))
        s = int(inputs["spkcache_lengths"].reshape(-1)[0].clamp(0, self.cache))
        f = int(inputs["fifo_lengths"].reshape(-1)[0].clamp(0, self.fifo))
        k = (n + self.stack - 1) // self.stack
        embs = self.net.embed(chunk, torch.tensor([n]))
        packed = torch.cat([inputs["spkcache"].reshape(1, self.cache, self.emb)[:, :s],
                            inputs["fifo"].reshape(1, self.fifo, self.emb)[:, :f], embs[:, :k]], dim=1)
        kinds = torch.cat([torch.zeros(s, dtype=torch.long), torch.ones(f, dtype=torch.long),
                           torch.full([k], 2, dtype=torch.long)]).unsqueeze(0)
        preds = torch.zeros(1, self.packed, self.speakers)
        if s + f + k > 0:
            pad = torch.zeros(1, s + f + k, dtype=torch.bool)
            preds[:, : s + f + k] = torch.sigmoid(self.net(packed, kinds, pad) + self.bias)
            if self.smooth > 1 and k > 0:
                # A moving average over the chunk's own rows only: the cache and FIFO rows are not in time order.
                rows = preds[:, s + f: s + f + k].transpose(1, 2)
                preds[:, s + f: s + f + k] = F.avg_pool1d(rows, self.smooth, 1, self.smooth // 2,
                                                          count_include_pad=False).transpose(1, 2)
        return {"speaker_preds": preds, "speaker_preds_10ms": preds.repeat_interleave(self.stack, dim=1),
                "chunk_pre_encode_embs": embs}


# ----------------------------------------------------------------------------------------------------------
# Data


def bank(work, speakers=400):
    train_sentences, _ = speech_data.sentences()
    return conv.UtteranceBank(os.path.join(work, "bank-train"), conv.speakers("train", speakers, SEED),
                              train_sentences, utterances_per_speaker=24, seed=SEED, processes=2)


def conversation(rng, bank, seconds):
    """Samples (peak at most 0.95) and the activity [speakers, frames] of 1 to 4 bank speakers at 80 ms and
    at 10 ms."""
    count = int(rng.choice([1, 2, 3, 4], p=[0.1, 0.35, 0.3, 0.25]))
    speakers = [int(s) for s in rng.choice(len(bank), size=count, replace=False)]
    audio, activity = conv.mix(rng, bank, speakers, seconds, start=rng.uniform(-0.5, 1.5),
                               overlap_rate=rng.uniform(0.05, 0.3), everyone_first=rng.random() < 0.5)
    audio = audio * 10 ** rng.uniform(-0.6, 0.3)
    audio = audio / max(1.0, float(np.abs(audio).max()) / 0.95)
    frames = activity.shape[1] // STACK
    coarse = activity[:, : frames * STACK].reshape(len(speakers), frames, STACK).mean(axis=2) >= 0.5
    return audio.astype(np.float32), coarse, activity


def training_example(rng, bank):
    """One packed sequence: a chunk, and sometimes a FIFO and compressed speaker cache of the same
    conversation's earlier frames. Returns (mel, mel length, cache rows as frame indices or -1 for silence,
    FIFO frame indices, chunk start frame, chunk frames, labels [frames, speakers])."""
    with_context = rng.random() < 0.3
    chunk_seconds = rng.uniform(4.0, CHUNK_CORE * 0.08)
    context_seconds = rng.uniform(6.0, 45.0) if with_context else 0.0
    audio, activity, _ = conversation(rng, bank, context_seconds + chunk_seconds)
    mel = log_mel(audio)
    total = activity.shape[1]
    start = int(context_seconds / 0.08) if with_context else 0
    start = min(start, total - 1)
    chunk_frames = max(1, min(CHUNK_ENC, total - start))
    fifo = list(range(max(0, start - FIFO), start))
    cache = []
    if with_context and fifo and fifo[0] > 0:
        history = activity[:, : fifo[0]]
        firsts = [(int(np.flatnonzero(row)[0]), j) for j, row in enumerate(history) if row.any()]
        for _, j in sorted(firsts):
            frames = np.flatnonzero(history[j])
            take = min(len(frames), int(rng.integers(QUOTA // 2, 2 * QUOTA)))
            cache.extend(sorted(int(t) for t in rng.choice(frames, size=take, replace=False)))
            cache.append(-1)
        cache = cache[:CACHE] + [-1] * max(0, CACHE - len(cache))
    mel_frames = total * STACK
    return mel[:mel_frames], activity.T, cache, fifo, start, chunk_frames


def make_batch(rng, bank, net, size):
    """Packed embeddings, kinds, padding and targets sorted by first arrival in the packed sequence."""
    examples = [training_example(rng, bank) for _ in range(size)]
    longest = max(len(e[0]) for e in examples)
    mels = torch.zeros(size, (longest + STACK - 1) // STACK * STACK, MEL_BINS)
    lengths = torch.zeros(size, dtype=torch.long)
    for i, e in enumerate(examples):
        mels[i, : len(e[0])] = e[0]
        lengths[i] = len(e[0])
    embs = net.embed(mels, lengths)                     # [B, frames, 512], with gradient
    rows = [len(e[2]) + len(e[3]) + e[5] for e in examples]
    width = max(rows)
    packed = torch.zeros(size, width, EMB)
    kinds = torch.zeros(size, width, dtype=torch.long)
    pad = torch.ones(size, width, dtype=torch.bool)
    targets = torch.zeros(size, width, SPEAKERS)
    for i, (_, labels, cache, fifo, start, chunk_frames) in enumerate(examples):
        order = list(cache) + list(fifo) + list(range(start, start + chunk_frames))
        silence = torch.tensor([t < 0 for t in order])
        index = torch.tensor([max(t, 0) for t in order])
        packed[i, : len(order)] = torch.where(silence.unsqueeze(1), net.silence.unsqueeze(0), embs[i, index])
        kinds[i, len(cache): len(cache) + len(fifo)] = 1
        kinds[i, len(cache) + len(fifo): len(order)] = 2
        pad[i, : len(order)] = False
        frame_labels = labels[np.maximum(np.array(order, dtype=np.int64), 0)] & (np.array(order)[:, None] >= 0)
        active = [j for j in range(frame_labels.shape[1]) if frame_labels[:, j].any()]
        active.sort(key=lambda j: int(np.flatnonzero(frame_labels[:, j])[0]))
        for slot, j in enumerate(active[:SPEAKERS]):
            targets[i, : len(order), slot] = torch.from_numpy(frame_labels[:, j].astype(np.float32))
    return packed, kinds, pad, targets


def turn_loss(logits, targets, pad):
    """Half by arrival order, half by the best order of the first four slots (the conversations' most)."""
    keep = (~pad).unsqueeze(2).float()
    rows = keep.sum(dim=(1, 2)).clamp(min=1)

    def bce(t):
        return (F.binary_cross_entropy_with_logits(logits, t, reduction="none") * keep).sum(dim=(1, 2)) / rows

    sort = bce(targets)
    permuted = []
    for perm in itertools.permutations(range(4)):
        t = targets.clone()
        t[:, :, :4] = targets[:, :, list(perm)]
        permuted.append(bce(t))
    pit = torch.stack(permuted, dim=1).min(dim=1).values
    return (0.5 * sort + 0.5 * pit).mean()


def normalisation(bank):
    rng = np.random.default_rng([SEED, 9])
    frames = torch.cat([log_mel(conversation(rng, bank, 20.0)[0]) for _ in range(16)])
    return frames.mean(dim=0), frames.std(dim=0).clamp(min=0.1)


# ----------------------------------------------------------------------------------------------------------
# Training


def frame_error(net, bank, count=24):
    """Frame-level diarization error of whole chunks of a fixed set of training-voice conversations (best
    slot mapping); a progress figure, not the held-out score."""
    from scipy.optimize import linear_sum_assignment

    rng = np.random.default_rng([SEED, 7])
    errors = speech = 0
    net.eval()
    with torch.no_grad():
        for _ in range(count):
            audio, activity, _ = conversation(rng, bank, rng.uniform(15, CHUNK_CORE * 0.08))
            mel = log_mel(audio)[: activity.shape[1] * STACK]
            embs = net.embed(mel.unsqueeze(0), torch.tensor([len(mel)]))
            pad = torch.zeros(1, embs.shape[1], dtype=torch.bool)
            hyp = (torch.sigmoid(net(embs, torch.full(pad.shape, 2), pad))[0] > 0.5).numpy()
            ref = activity.T
            cost = -(ref[:, :, None] & hyp[:, None, :]).sum(axis=0)
            r, h = linear_sum_assignment(cost)
            correct = -cost[r, h].sum()
            n_ref, n_hyp = ref.sum(axis=1), hyp.sum(axis=1)
            errors += np.maximum(n_ref, n_hyp).sum() - correct
            speech += n_ref.sum()
    net.train()
    return errors / max(speech, 1)


def train(work, bank, steps, minutes, batch):
    """The trained network, or None when `minutes` ran out first (the run resumes from its checkpoint)."""

    def build():
        net = TurnNet()
        mean, std = normalisation(bank)
        net.mel_mean.copy_(mean)
        net.mel_std.copy_(std)
        return net

    began = time.time()

    def step_fn(step, net, optimiser, scheduler):
        # The batch depends on the step alone, so a resumed run sees the same data.
        rng = np.random.default_rng([SEED, 1, step])
        net.train()
        packed, kinds, pad, targets = make_batch(rng, bank, net, batch)
        loss = turn_loss(net(packed, kinds, pad), targets, pad)
        optimiser.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        optimiser.step()
        scheduler.step()
        if step % 25 == 0:
            print(f"step {step} loss {loss.item():.4f} ({time.time() - began:.0f}s)", flush=True)
        if (step + 1) % 200 == 0 or step + 1 == steps:
            print(f"step {step + 1} frame error {frame_error(net, bank):.3f}", flush=True)

    return diarizer.checkpointed(os.path.join(work, "turns.ckpt"), build, SEED, steps, step_fn, lr=1e-3,
                                 weight_decay=1e-2, warmup=0.08,
                                 deadline=began + minutes * 60 if minutes else None)


def engine_turns(probs):
    """The engine's turns from 10 ms probabilities [T, 8]: runs above 0.5 of at least 21 rows, then turns of
    one slot next to each other in start order joined over gaps up to 0.3 s. Rows (slot, start, end)."""
    runs = []
    for slot in range(probs.shape[1]):
        edges = np.flatnonzero(np.diff(np.concatenate([[0], (probs[:, slot] > 0.5).astype(np.int8), [0]])))
        runs += [(slot, a, b) for a, b in zip(edges[::2], edges[1::2]) if b - a >= 21]
    runs.sort(key=lambda run: run[1])
    joined = []
    for run in runs:
        if joined and joined[-1][0] == run[0] and run[1] - joined[-1][2] <= 30:
            joined[-1] = (run[0], joined[-1][1], max(joined[-1][2], run[2]))
        else:
            joined.append(run)
    return joined


def scored_error(activity, turns):
    """(errors, speech) in 10 ms rows with a 0.25 s collar around reference boundaries, best slot mapping."""
    from scipy.optimize import linear_sum_assignment

    frames = activity.shape[1]
    hyp = np.zeros((frames, SPEAKERS), bool)
    for slot, a, b in turns:
        hyp[a:min(b, frames), slot] = True
    ref = activity.T
    scored = np.ones(frames, bool)
    for row in activity:
        for boundary in np.flatnonzero(np.diff(np.concatenate([[0], row.astype(np.int8), [0]]))):
            scored[max(0, boundary - 13): boundary + 13] = False
    overlap = hyp.T.astype(np.int64) @ ref.astype(np.int64)
    h, r = linear_sum_assignment(-overlap)
    correct = np.zeros(frames)
    for hh, rr in zip(h, r):
        correct += hyp[:, hh] & ref[:, rr]
    n_ref, n_hyp = ref.sum(axis=1), hyp.sum(axis=1)
    return (np.maximum(n_ref, n_hyp) - correct)[scored].sum(), n_ref[scored].sum()


def calibrate(work, net, bank, count=40):
    """A logit offset and a moving-average width over 80 ms rows, chosen for the lowest error of the engine's
    turns on conversations of the training voices that training never drew."""
    path = os.path.join(work, "calibration.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    rng = np.random.default_rng([SEED, 11])
    cases = []
    net.eval()
    with torch.no_grad():
        for _ in range(count):
            audio, _, activity = conversation(rng, bank, rng.uniform(15, CHUNK_CORE * 0.08))
            mel = log_mel(audio)
            mel = mel[: len(mel) // STACK * STACK]
            embs = net.embed(mel.unsqueeze(0), torch.tensor([len(mel)]))
            pad = torch.zeros(1, embs.shape[1], dtype=torch.bool)
            cases.append((net(embs, torch.full(pad.shape, 2), pad)[0], activity))
    best = None
    for bias in (-0.4, -0.2, -0.1, 0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.8):
        for smooth in (1, 3, 5):
            errors = speech = 0
            for logits, activity in cases:
                probs = torch.sigmoid(logits + bias).T.unsqueeze(0)
                if smooth > 1:
                    probs = F.avg_pool1d(probs, smooth, 1, smooth // 2, count_include_pad=False)
                probs = probs[0].T.repeat_interleave(STACK, dim=0).numpy()
                e, n = scored_error(activity, engine_turns(probs))
                errors, speech = errors + e, speech + n
            print(f"calibration bias {bias} smooth {smooth}: error {errors / speech:.4f}", flush=True)
            if best is None or errors / speech < best["error"] - 1e-9:
                best = {"bias": bias, "smooth": smooth, "error": errors / speech}
    with open(path + ".tmp", "w") as f:
        json.dump(best, f)
    os.replace(path + ".tmp", path)
    return best


# ----------------------------------------------------------------------------------------------------------
# Export


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def export(out_root, net, bias=0.0, smooth=1):
    repo = os.path.join(out_root, REPO_FOLDER)
    f = bundle.feature
    inputs = [f("chunk", "float32", [1, CHUNK_MEL, MEL_BINS]), f("chunk_lengths", "int32", [1]),
              f("spkcache", "float32", [1, CACHE, EMB]), f("spkcache_lengths", "int32", [1]),
              f("fifo", "float32", [1, FIFO, EMB]), f("fifo_lengths", "int32", [1])]
    outputs = [f("speaker_preds", "float32", [1, PACKED, SPEAKERS]),
               f("speaker_preds_10ms", "float32", [1, PACKED * STACK, SPEAKERS]),
               f("chunk_pre_encode_embs", "float32", [1, CHUNK_ENC, EMB])]
    folder = os.path.join(repo, MODEL_PATH)
    bundle.write_bundle(folder, TurnBundle(net, bias, smooth), bundle.description(inputs, outputs))
    example = {"chunk": torch.randn(1, CHUNK_MEL, MEL_BINS) - 10, "chunk_lengths": torch.tensor([2000], dtype=torch.int32),
               "spkcache": torch.randn(1, CACHE, EMB), "spkcache_lengths": torch.tensor([CACHE], dtype=torch.int32),
               "fifo": torch.randn(1, FIFO, EMB), "fifo_lengths": torch.tensor([FIFO], dtype=torch.int32)}
    bundle.check_bundle(folder, example)
    write_bytes(os.path.join(repo, "learnable_sil_emb.bin"),
                net.silence.detach().numpy().astype("<f4").tobytes())
    write_bytes(os.path.join(repo, ".vocalith-nemotron3-weights"), (WEIGHTS_TAG + "\n").encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=".cache/realspeech/speaker-turns", help="data, checkpoints")
    parser.add_argument("--out", default="Models", help="the models folder to export into")
    parser.add_argument("--steps", type=int, default=1600)
    parser.add_argument("--batch", type=int, default=12)
    parser.add_argument("--minutes", type=float, default=0, help="stop training after this long (resumable)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--stages", default="data,train,export")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    stages = set(args.stages.split(","))
    os.makedirs(args.work, exist_ok=True)
    started = time.time()
    speakers = bank(args.work)
    print(f"bank: {len(speakers)} training speakers ({time.time() - started:.0f}s)", flush=True)
    net = None
    if stages & {"train", "export"}:
        net = train(args.work, speakers, args.steps, args.minutes, args.batch)
    if "export" in stages:
        if net is None:
            print("training is not finished; run again to resume", flush=True)
            return
        calibration = calibrate(args.work, net, speakers)
        print(f"calibration: {calibration}", flush=True)
        export(args.out, net, calibration["bias"], calibration["smooth"])
        bundle.write_checksums(args.out)
    print(f"done in {time.time() - started:.0f}s", flush=True)


if __name__ == "__main__":
    main()
