"""The offline diarizer's model set, trained on synthetic conversations: powerset segmentation, filter bank,
speaker embedding and PLDA projection, exported as the bundles of the "speaker-diarization" repository
folder, plus a few held-out conversations with their reference turns.

Stages (each skipped when its output exists; training checkpoints and resumes):
  data      utterance banks of the training and held-out speakers
  embedding speaker-embedding training (classifier over training speakers)
  segment   segmentation training (permutation-invariant powerset cross-entropy)
  plda      closed-form LDA + two-covariance PLDA on training embeddings
  export    bundles, plda-parameters.json and the held-out conversations
"""

import os

# Debian's torch calls the system BLAS, whose own thread pool fights torch's on a shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import base64
import itertools
import json
import math
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conversations as conv  # noqa: E402
import speech_data  # noqa: E402
import bundle  # noqa: E402

SEED = 2026
MEL_BINS = 80
FBANK_FRAMES = 998          # 25 ms frames every 10 ms over 10 s, without padding
SEG_FRAMES = 500            # 20 ms segmentation frames
POWERSET = [(), (0,), (1,), (2,), (0, 1), (0, 2), (1, 2)]
EMBEDDING_DIM = 256
RHO_DIM = 128
REPO_FOLDER = "speaker-diarization"
# The engine's model cache accepts this repository folder only at the revision the library pins.
PINNED_REVISION = "5b0e8c2d7a91f3e46c1d08b9a2f7e5c3d4b6a819"


# ----------------------------------------------------------------------------------------------------------
# Models


class LogMel(nn.Module):
    """Log mel filter bank: 25 ms Hann windows every 10 ms, no padding, 80 bands over 20-7600 Hz."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.hann_window(400))
        self.register_buffer("filters", torch.from_numpy(mel_filters(512, MEL_BINS, 20.0, 7600.0)))

    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        # audio [n, samples] -> [n, 80, frames]
        frames = audio.unfold(1, 400, 160)
        frames = frames - frames.mean(dim=2, keepdim=True)
        spectrum = torch.fft.rfft(frames * self.window, n=512).abs().pow(2)
        return torch.log(torch.matmul(spectrum, self.filters) + 1e-6).transpose(1, 2)

    def centred(self, audio: torch.Tensor) -> torch.Tensor:
        """Log mel features with each band's mean over the frames that hold sound removed, and frames of exact
        digital silence (padding past the end of a recording) set to 0. audio [n, samples] -> [n, 80, frames].
        The engine re-centres filter-bank output on those same frames, which leaves these features unchanged."""
        features = self.forward(audio)
        signal = (audio.unfold(1, 400, 160) != 0).any(dim=2).float().unsqueeze(1)      # [n, 1, T]
        mean = (features * signal).sum(dim=2, keepdim=True) / signal.sum(dim=2, keepdim=True).clamp(min=1)
        return (features - mean) * signal


def mel_filters(n_fft, bands, low, high):
    def to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    edges = to_hz(np.linspace(to_mel(low), to_mel(high), bands + 2))
    bins = np.linspace(0, conv.SAMPLE_RATE / 2, n_fft // 2 + 1)
    filters = np.zeros((n_fft // 2 + 1, bands), np.float32)
    for b in range(bands):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        filters[:, b] = np.maximum(0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)))
    return filters


class Segmenter(nn.Module):
    """Convolutions down to 40 ms steps, a bidirectional GRU there, and a head at 20 ms that also sees the
    finer convolution features."""

    def __init__(self):
        super().__init__()
        self.mel = LogMel()
        self.fine = nn.Sequential(nn.Conv1d(MEL_BINS, 96, 5, stride=2, padding=2), nn.BatchNorm1d(96), nn.ReLU())
        self.coarse = nn.Sequential(nn.Conv1d(96, 128, 4, stride=2, padding=1), nn.BatchNorm1d(128), nn.ReLU())
        self.gru = nn.GRU(128, 64, num_layers=2, batch_first=True, bidirectional=True)
        self.mix = nn.Sequential(nn.Conv1d(128 + 96, 64, 1), nn.ReLU())
        self.head = nn.Linear(64, len(POWERSET))

    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        # audio [n, 160000] -> powerset logits [n, 500, 7]
        x = F.pad(self.mel.centred(audio), (1, 1))          # 998 -> 1000 frames
        fine = self.fine(x)                                        # 500 frames
        h, _ = self.gru(self.coarse(fine).transpose(1, 2))         # 250 frames
        h = h.transpose(1, 2).repeat_interleave(2, dim=2)
        return self.head(self.mix(torch.cat([h, fine], dim=1)).transpose(1, 2))


class SegmentationBundle(nn.Module):
    def __init__(self, net: Segmenter):
        super().__init__()
        self.net = net

    def forward(self, inputs: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        audio = inputs["audio"]
        return {"segments": self.net(audio.reshape(audio.shape[0], audio.shape[-1]))}


class Embedder(nn.Module):
    """A small TDNN at 20 ms steps with weighted statistics pooling; the weights come at segmentation-frame
    rate (20 ms), the features at 10 ms."""

    def __init__(self):
        super().__init__()
        c = 160
        self.tdnn = nn.Sequential(
            nn.Conv1d(MEL_BINS, c, 5, stride=2, padding=2), nn.BatchNorm1d(c), nn.ReLU(),
            nn.Conv1d(c, c, 3, dilation=2, padding=2), nn.BatchNorm1d(c), nn.ReLU(),
            nn.Conv1d(c, c, 3, dilation=3, padding=3), nn.BatchNorm1d(c), nn.ReLU(),
            nn.Conv1d(c, c, 1), nn.BatchNorm1d(c), nn.ReLU(),
            nn.Conv1d(c, 512, 1), nn.BatchNorm1d(512), nn.ReLU(),
        )
        self.out = nn.Linear(1024, EMBEDDING_DIM)
        self.register_buffer("center", torch.zeros(EMBEDDING_DIM))

    def forward(self, fbank: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
        # fbank [n, 80, frames], weights [n, frames / 2] -> [n, 256]
        h = self.tdnn(fbank)
        w = weights
        if w.shape[1] != h.shape[2]:
            w = F.interpolate(w.unsqueeze(1), size=h.shape[2], mode="linear", align_corners=False).squeeze(1)
        w = w / w.sum(dim=1, keepdim=True).clamp(min=1e-6)
        mean = (h * w.unsqueeze(1)).sum(dim=2)
        var = (h.pow(2) * w.unsqueeze(1)).sum(dim=2) - mean.pow(2)
        stats = torch.cat([mean, var.clamp(min=1e-6).sqrt()], dim=1)
        return self.out(stats) - self.center


class FbankBundle(nn.Module):
    def __init__(self):
        super().__init__()
        self.mel = LogMel()

    def forward(self, inputs: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        audio = inputs["audio"]
        features = self.mel.centred(audio.reshape(audio.shape[0], audio.shape[-1]))
        return {"fbank_features": features.unsqueeze(1)}


class EmbeddingBundle(nn.Module):
    def __init__(self, net: Embedder):
        super().__init__()
        self.net = net

    def forward(self, inputs: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        fbank = inputs["fbank_features"]
        weights = inputs["weights"]
        x = F.pad(fbank.reshape(fbank.shape[0], fbank.shape[-2], fbank.shape[-1]), (1, 1))
        return {"embedding": self.net(x, weights.reshape(weights.shape[0], weights.shape[-1]))}


class PldaRhoBundle(nn.Module):
    """Centred, length-normalised embeddings through LDA, length-normalised again, then into the PLDA
    space where the within-speaker covariance is the identity and the between-speaker one is diag(psi)."""

    def __init__(self, mean1, lda, mean2, transform):
        super().__init__()
        self.register_buffer("mean1", torch.tensor(mean1, dtype=torch.float32))
        self.register_buffer("lda", torch.tensor(lda, dtype=torch.float32))
        self.register_buffer("mean2", torch.tensor(mean2, dtype=torch.float32))
        self.register_buffer("transform", torch.tensor(transform, dtype=torch.float32))
        self.embedding_scale = math.sqrt(EMBEDDING_DIM)
        self.rho_scale = math.sqrt(RHO_DIM)

    def forward(self, inputs: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        x = inputs["embedding"] - self.mean1
        x = x * (self.embedding_scale / x.pow(2).sum(dim=1, keepdim=True).sqrt().clamp(min=1e-6))
        y = torch.matmul(x, self.lda)
        y = y * (self.rho_scale / y.pow(2).sum(dim=1, keepdim=True).sqrt().clamp(min=1e-6))
        return {"rho": torch.matmul(y - self.mean2, self.transform)}


# ----------------------------------------------------------------------------------------------------------
# Data


def banks(work, train_speakers):
    train_sentences, heldout_sentences = speech_data.sentences()
    train = conv.UtteranceBank(os.path.join(work, "bank-train"), conv.speakers("train", train_speakers, SEED),
                               train_sentences, utterances_per_speaker=20, seed=SEED)
    heldout = conv.UtteranceBank(os.path.join(work, "bank-heldout"), conv.speakers("heldout", 24, SEED + 1),
                                 heldout_sentences, utterances_per_speaker=12, seed=SEED + 1)
    return train, heldout


def powerset_targets(rows):
    """Activity rows [3, 1000] at 10 ms -> powerset class per 20 ms frame [500]."""
    centre = rows[:, 1::2]                                        # the 10 ms step holding the frame's centre
    index = {s: k for k, s in enumerate(POWERSET)}
    out = np.zeros(SEG_FRAMES, np.int64)
    for f in range(SEG_FRAMES):
        active = tuple(int(s) for s in np.flatnonzero(centre[:, f]))
        out[f] = index.get(active, 0 if not active else index[active[:2]])
    return out


def segmentation_batch(rng, bank, size):
    audio, targets = [], []
    for _ in range(size):
        samples, rows, _ = conv.training_window(rng, bank)
        audio.append(samples)
        targets.append(powerset_targets(rows))
    return torch.from_numpy(np.stack(audio)), torch.from_numpy(np.stack(targets))


def exclusive_mask(rows, local):
    """Frames at segmentation rate where only `local` speaks (the engine's overlap-excluded mask)."""
    centre = rows[:, 1::2]
    return (centre[local] & (centre.sum(axis=0) == 1)).astype(np.float32)


def embedding_batch(rng, bank, size, fbank, crop=0):
    audio, weights, labels = [], [], []
    while len(labels) < size:
        samples, rows, ids = conv.training_window(rng, bank)
        candidates = [j for j in range(conv.MAX_LOCAL_SPEAKERS) if ids[j] >= 0]
        if not candidates:
            continue
        j = int(rng.choice(candidates))
        mask = exclusive_mask(rows, j)
        if mask.sum() < 0.1 * SEG_FRAMES:
            continue
        audio.append(samples)
        weights.append(mask)
        labels.append(ids[j])
    weights = np.stack(weights)
    if crop:
        # The model is convolutional: a crop where the speaker talks most trains it for a fraction of the
        # cost of the whole window (crop counts 20 ms frames).
        starts = [int(np.argmax(np.convolve(w, np.ones(crop), mode="valid"))) for w in weights]
        length = 320 * crop + 240                                 # 2 x crop filter-bank frames
        audio = [a[min(320 * s, len(a) - length):][:length] for a, s in zip(audio, starts)]
        weights = np.stack([w[s: s + crop] for w, s in zip(weights, starts)])
    audio = torch.from_numpy(np.stack(audio))
    with torch.no_grad():
        features = F.pad(fbank.mel.centred(audio), (1, 1))  # two 10 ms frames per weight
    return features, torch.from_numpy(weights), torch.tensor(labels)


# ----------------------------------------------------------------------------------------------------------
# Training


def checkpointed(path, build, seed, steps, step_fn, every=100, lr=2e-3, weight_decay=1e-4, warmup=0.1,
                 deadline=None):
    """Runs step_fn(step, model, optimiser, scheduler) for the remaining steps of a run saved in `path`,
    saving every `every` steps. The model comes from build() after seeding torch with `seed`. Past the
    `deadline` (a time.time() value) it saves and returns None; run again to go on."""
    torch.manual_seed(seed)
    model = build()
    optimiser = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=weight_decay)
    scheduler = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=lr, total_steps=steps, pct_start=warmup)
    start = 0
    if os.path.exists(path):
        state = torch.load(path)
        model.load_state_dict(state["model"])
        optimiser.load_state_dict(state["optimiser"])
        scheduler.load_state_dict(state["scheduler"])
        start = state["step"]
        print(f"resuming {path} at step {start}", flush=True)
    for step in range(start, steps):
        step_fn(step, model, optimiser, scheduler)
        late = deadline is not None and time.time() > deadline
        if (step + 1) % every == 0 or step + 1 == steps or late:
            torch.save({"model": model.state_dict(), "optimiser": optimiser.state_dict(),
                        "scheduler": scheduler.state_dict(), "step": step + 1}, path + ".tmp")
            os.replace(path + ".tmp", path)
        if late and step + 1 < steps:
            print(f"stopped for time at step {step + 1}", flush=True)
            return None
    return model


class AngularMargin(nn.Module):
    def __init__(self, classes, margin=0.2, scale=30.0):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(classes, EMBEDDING_DIM) * 0.01)
        self.margin, self.scale = margin, scale

    def forward(self, embedding, labels):
        cosine = F.linear(F.normalize(embedding), F.normalize(self.weight))
        theta = torch.acos(cosine.clamp(-1 + 1e-6, 1 - 1e-6))
        target = torch.cos(theta + self.margin)
        one_hot = F.one_hot(labels, cosine.shape[1]).float()
        logits = self.scale * (one_hot * target + (1 - one_hot) * cosine)
        return F.cross_entropy(logits, labels), (cosine.argmax(1) == labels).float().mean()


def train_embedding(work, bank, steps):
    path = os.path.join(work, "embedding.ckpt")
    fbank = FbankBundle()

    class Pair(nn.Module):
        def __init__(self):
            super().__init__()
            self.net, self.head = Embedder(), AngularMargin(len(bank))

    started = time.time()

    def step_fn(step, model, optimiser, scheduler):
        # The generator's state depends on the step alone, so a resumed run sees the same batches.
        step_rng = np.random.default_rng([SEED, 1, step])
        features, weights, labels = embedding_batch(step_rng, bank, 32, fbank, crop=175)
        model.train()
        loss, accuracy = model.head(model.net(features, weights), labels)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        scheduler.step()
        if step % 50 == 0:
            print(f"embedding step {step} loss {loss.item():.3f} acc {accuracy.item():.2f} "
                  f"({time.time() - started:.0f}s)", flush=True)

    return checkpointed(path, Pair, SEED, steps, step_fn).net


def pit_loss(logits, targets):
    """Cross-entropy under the best of the six orders of the three local speakers, per window."""
    log_probs = F.log_softmax(logits, dim=2)
    index = {s: k for k, s in enumerate(POWERSET)}
    losses = []
    for perm in itertools.permutations(range(3)):
        mapping = torch.tensor([index[tuple(sorted(perm[s] for s in subset))] for subset in POWERSET])
        nll = -log_probs.gather(2, mapping[targets].unsqueeze(2)).squeeze(2).mean(dim=1)
        losses.append(nll)
    return torch.stack(losses, dim=1).min(dim=1).values.mean()


def train_segmentation(work, bank, steps):
    path = os.path.join(work, "segmentation.ckpt")

    started = time.time()

    def step_fn(step, model, optimiser, scheduler):
        step_rng = np.random.default_rng([SEED, 2, step])
        audio, targets = segmentation_batch(step_rng, bank, 12)
        model.train()
        logits = model(audio)
        loss = pit_loss(logits, targets)
        optimiser.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        optimiser.step()
        scheduler.step()
        if step % 50 == 0:
            print(f"segmentation step {step} loss {loss.item():.3f} ({time.time() - started:.0f}s)", flush=True)

    return checkpointed(path, Segmenter, SEED + 2, steps, step_fn)


# ----------------------------------------------------------------------------------------------------------
# PLDA


def length_norm(x, dim):
    return x * (math.sqrt(dim) / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-6))


def scatter(x, labels):
    classes = np.unique(labels)
    mean = x.mean(axis=0)
    within = np.zeros((x.shape[1], x.shape[1]))
    between = np.zeros_like(within)
    for c in classes:
        xc = x[labels == c]
        mc = xc.mean(axis=0)
        within += (xc - mc).T @ (xc - mc)
        between += len(xc) * np.outer(mc - mean, mc - mean)
    return within / len(x), between / len(x)


def fit_plda(embeddings, labels):
    """Returns the PldaRho parameters and psi."""
    mean1 = embeddings.mean(axis=0)
    x = length_norm(embeddings - mean1, EMBEDDING_DIM)
    within, between = scatter(x, labels)
    # LDA: the directions that best separate speakers relative to the spread within each speaker.
    w_inv_sqrt = inverse_sqrt(within + 1e-4 * np.eye(len(within)))
    values, vectors = np.linalg.eigh(w_inv_sqrt @ between @ w_inv_sqrt)
    lda = w_inv_sqrt @ vectors[:, np.argsort(values)[::-1][:RHO_DIM]]
    y = length_norm(x @ lda, RHO_DIM)
    mean2 = y.mean(axis=0)
    within, between = scatter(y, labels)
    w_inv_sqrt = inverse_sqrt(within + 1e-6 * np.eye(RHO_DIM))
    values, vectors = np.linalg.eigh(w_inv_sqrt @ between @ w_inv_sqrt)
    order = np.argsort(values)[::-1]
    transform = w_inv_sqrt @ vectors[:, order]                      # rho = (y - mean2) @ transform
    psi = np.maximum(values[order], 1e-6)
    return dict(mean1=mean1, lda=lda, mean2=mean2, transform=transform), psi


def inverse_sqrt(matrix):
    values, vectors = np.linalg.eigh(matrix)
    return vectors @ np.diag(1.0 / np.sqrt(np.maximum(values, 1e-10))) @ vectors.T


def training_embeddings(embedder, bank, count):
    fbank = FbankBundle()
    rng = np.random.default_rng([SEED, 3])
    xs, ys = [], []
    embedder.eval()
    with torch.no_grad():
        while sum(len(y) for y in ys) < count:
            features, weights, labels = embedding_batch(rng, bank, 32, fbank, crop=175)
            xs.append(embedder(features, weights).numpy())
            ys.append(labels.numpy())
    return np.concatenate(xs).astype(np.float64), np.concatenate(ys)


# ----------------------------------------------------------------------------------------------------------
# Export


def export(out_root, segmenter, embedder, plda_params, psi):
    repo = os.path.join(out_root, REPO_FOLDER)
    window = conv.WINDOW_SAMPLES
    f = bundle.feature
    batch = dict(free_axes=[0], lower=1, upper=32)
    parts = [
        ("Segmentation.mlmodelc", SegmentationBundle(segmenter),
         [f("audio", "float32", [1, 1, window], **batch)], [f("segments", "float32", [1, SEG_FRAMES, 7], **batch)],
         {"audio": torch.randn(2, 1, window) * 0.1}),
        ("FBank.mlmodelc", FbankBundle(),
         [f("audio", "float32", [1, 1, window], **batch)],
         [f("fbank_features", "float32", [1, 1, MEL_BINS, FBANK_FRAMES], **batch)],
         {"audio": torch.randn(2, 1, window) * 0.1}),
        ("Embedding.mlmodelc", EmbeddingBundle(embedder),
         [f("fbank_features", "float32", [1, 1, MEL_BINS, FBANK_FRAMES]), f("weights", "float32", [1, SEG_FRAMES])],
         [f("embedding", "float32", [1, EMBEDDING_DIM])],
         {"fbank_features": torch.randn(1, 1, MEL_BINS, FBANK_FRAMES), "weights": torch.ones(1, SEG_FRAMES)}),
        ("PldaRho.mlmodelc", PldaRhoBundle(**plda_params),
         [f("embedding", "float32", [1, EMBEDDING_DIM], **batch)], [f("rho", "float32", [1, RHO_DIM], **batch)],
         {"embedding": torch.randn(3, EMBEDDING_DIM)}),
    ]
    for name, module, inputs, outputs, example in parts:
        folder = os.path.join(repo, name)
        bundle.write_bundle(folder, module, bundle.description(inputs, outputs))
        bundle.check_bundle(folder, example)
    psi32 = np.asarray(psi, dtype="<f4")
    document = {"tensors": {"psi": {"data_base64": base64.b64encode(psi32.tobytes()).decode("ascii"),
                                    "shape": [RHO_DIM], "dtype": "float32"}}}
    write_text(os.path.join(repo, "plda-parameters.json"), json.dumps(document) + "\n")
    write_text(os.path.join(repo, ".vocalith-revision"), PINNED_REVISION + "\n")


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def heldout_conversations(out_root, bank, count=8):
    """Short conversations of 2 to 4 held-out speakers, as WAV files with their reference turns."""
    folder = os.path.join(out_root, "heldout-diarization")
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng([SEED, 4])
    index = []
    for n in range(count):
        speakers = [int(s) for s in rng.choice(len(bank), size=2 + n % 3, replace=False)]
        seconds = float(rng.uniform(18, 28))
        audio, activity = conv.mix(rng, bank, speakers, seconds, start=rng.uniform(0.2, 1.0), overlap_rate=0.15,
                                   everyone_first=True)
        labels = [f"spk{k + 1}" for k in range(len(speakers))]
        keep = [k for k in range(len(speakers)) if activity[k].any()]
        turns = conv.reference_turns(activity[keep], [labels[k] for k in keep])
        name = f"conversation{n + 1}"
        speech_data.write_wav(os.path.join(folder, name + ".wav"), audio / max(1.0, float(np.abs(audio).max()) / 0.95))
        write_text(os.path.join(folder, name + ".turns"),
                   "".join(f"{label} {start:.2f} {end:.2f}\n" for label, start, end in turns))
        index.append(f"{name} {len(keep)} {seconds:.2f}")
    write_text(os.path.join(folder, "README"),
               "Synthetic conversations of held-out voices, 16 kHz mono, with reference turns\n"
               "(<name>.turns: speaker start-seconds end-seconds per line). Made by scripts/realspeech/diarizer.py.\n"
               "name speakers seconds:\n" + "".join(line + "\n" for line in index))


# ----------------------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=".cache/realspeech/diarizer", help="data, checkpoints")
    parser.add_argument("--out", default="Models", help="the models folder to export into")
    parser.add_argument("--embedding-steps", type=int, default=450)
    parser.add_argument("--segmentation-steps", type=int, default=600)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--train-speakers", type=int, default=160)
    parser.add_argument("--stages", default="data,embedding,segment,plda,export")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    stages = set(args.stages.split(","))
    os.makedirs(args.work, exist_ok=True)
    started = time.time()

    train, heldout = banks(args.work, args.train_speakers)
    print(f"banks: {len(train)} training speakers, {len(heldout)} held-out ({time.time() - started:.0f}s)", flush=True)
    embedder = segmenter = None
    if stages & {"embedding", "plda", "export"}:
        embedder = train_embedding(args.work, train, args.embedding_steps)
    if stages & {"segment", "export"}:
        segmenter = train_segmentation(args.work, train, args.segmentation_steps)
    plda_path = os.path.join(args.work, "plda.npz")
    if stages & {"plda", "export"} and not os.path.exists(plda_path):
        x, y = training_embeddings(embedder, train, 5000)
        # The embeddings leave the model centred on the training mean, so that cosine scores (the
        # engine's agglomerative clustering) are not dominated by a direction every speaker shares.
        center = x.mean(axis=0)
        params, psi = fit_plda(x - center, y)
        np.savez(plda_path, psi=psi, center=center, **params)
    if "export" in stages:
        data = np.load(plda_path)
        params = {k: data[k] for k in ("mean1", "lda", "mean2", "transform")}
        embedder.center.copy_(torch.from_numpy(data["center"]).float())
        export(args.out, segmenter, embedder, params, data["psi"])
        heldout_conversations(args.out, heldout)
        bundle.write_checksums(args.out)
    print(f"done in {time.time() - started:.0f}s", flush=True)


if __name__ == "__main__":
    main()
