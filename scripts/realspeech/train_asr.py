"""Builds the recogniser model set from nothing: text, speech, features, training, export.

Stages (each resumable; finished work in the work folder is kept):
  text    training/validation/test sentences and the sentencepiece vocabulary
  data    synthetic utterances as log-mel features in shards, plus the validation and test sets
  train   CTC training with checkpoints; greedy-CTC word error rate on the validation set every epoch
  export  the best checkpoint as the engine's model folder, the held-out WAVs, SHA256SUMS, and the
          word error rate of the exported bundles on the held-out WAVs
"""

from __future__ import annotations

import os

# Synthesis processes use one thread per library; training sets its own torch thread count. Threads
# that sleep at barriers instead of spinning keep training fast on a machine busy with other work
# (measured here: three spinning threads were thirty times slower than three passive ones).
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse
import json
import math
import multiprocessing
import random
import shutil
import sys
import time
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asr_model as am  # noqa: E402
import bundle  # noqa: E402
import speech_data as sd  # noqa: E402

SEED = 20261212
REPO_FOLDER = "parakeet-tdt-0.6b-v3"
HELDOUT_FOLDER = "heldout"


def log(message: str) -> None:
    print(time.strftime("%H:%M:%S ") + message, flush=True)


# ---------------------------------------------------------------- text


def split_heldout(heldout: Sequence[str]) -> Tuple[List[str], List[str]]:
    """Held-out sentences split into a validation half (checkpoint choice) and a test half."""
    ordered = sorted(heldout, key=lambda s: bundle.hashlib.sha256(("split:" + s).encode()).hexdigest())
    return ordered[0::2], ordered[1::2]


def stage_text(work: str, args) -> None:
    import sentencepiece as spm

    if os.path.exists(os.path.join(work, "spm.model")):
        return
    train, heldout = sd.sentences(args.max_vocabulary)
    validation, test = split_heldout(heldout)
    os.makedirs(work, exist_ok=True)
    for name, lines in (("train", train), ("validation", validation), ("test", test)):
        with open(os.path.join(work, name + ".txt.part"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(os.path.join(work, name + ".txt.part"), os.path.join(work, name + ".txt"))
    spm.SentencePieceTrainer.train(
        input=os.path.join(work, "train.txt"), model_prefix=os.path.join(work, "spm"), model_type="bpe",
        vocab_size=args.pieces, character_coverage=1.0, unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
        num_threads=1, input_sentence_size=0, shuffle_input_sentence=False, minloglevel=2)
    log(f"text: {len(train)} training, {len(validation)} validation, {len(test)} test sentences; "
        f"{args.pieces} pieces")


def read_lines(path: str) -> List[str]:
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def processor(work: str):
    import sentencepiece as spm

    return spm.SentencePieceProcessor(model_file=os.path.join(work, "spm.model"))


# ---------------------------------------------------------------- data

_bank = None


def _init_worker(work: str) -> None:
    # Synthesis processes compute features with numpy: torch threads stay with the training loop.
    global _bank
    torch.set_num_threads(1)
    _bank = am.mel_filterbank().numpy().astype(np.float64)


def _features(audio: np.ndarray) -> np.ndarray:
    return am.numpy_log_mel(audio, _bank).astype(np.float16)


def _make_shard(job) -> str:
    path, items, clean = job
    features, texts = [], []
    for text, reading, seed in items:
        rng = random.Random(seed)
        audio = sd.utterance(text, reading, rng, clean=clean)
        features.append(_features(audio))
        texts.append(text)
    lengths = np.array([f.shape[1] for f in features], dtype=np.int32)
    temporary = path + ".part.npz"
    # Texts, not tokens: the pieces are made from the text when a shard is read.
    np.savez(temporary, features=np.concatenate(features, 1), lengths=lengths, texts=np.array(texts))
    os.replace(temporary, path)
    return path


def plan_training_items(work: str, count: int):
    train = read_lines(os.path.join(work, "train.txt"))
    voices, _ = sd.voice_split()
    rng = random.Random(SEED)
    order: List[str] = []
    items = []
    for i in range(count):
        if not order:
            order = list(train)
            rng.shuffle(order)
        text = order.pop()
        items.append((text, sd.random_reading(rng, voices), rng.getrandbits(32)))
    return items


def plan_heldout_items(sentences: Sequence[str], seed: int, count: int):
    _, voices = sd.voice_split()
    rng = random.Random(seed)
    chosen = list(sentences)
    rng.shuffle(chosen)
    return [(text, sd.random_reading(rng, voices), rng.getrandbits(32)) for text in chosen[:count]]


def stage_data(work: str, args) -> None:
    shard_dir = os.path.join(work, "shards")
    os.makedirs(shard_dir, exist_ok=True)
    items = plan_training_items(work, args.utterances)
    jobs = []
    for index, start in enumerate(range(0, len(items), args.shard_size)):
        path = os.path.join(shard_dir, f"train-{index:04d}.npz")
        if not os.path.exists(path):
            jobs.append((path, items[start:start + args.shard_size], False))
    validation = plan_heldout_items(read_lines(os.path.join(work, "validation.txt")), SEED + 1, args.validation)
    path = os.path.join(work, "validation.npz")
    if not os.path.exists(path):
        jobs.insert(0, (path, validation, True))
    if jobs:
        log(f"data: {len(jobs)} shards to make with {args.threads} processes")
        started = time.time()
        context = multiprocessing.get_context("spawn")
        with context.Pool(args.threads, initializer=_init_worker, initargs=(work,)) as pool:
            for done, path in enumerate(pool.imap_unordered(_make_shard, jobs), 1):
                log(f"data: {os.path.basename(path)} ({done}/{len(jobs)}, {time.time() - started:.0f} s)")
    make_test_set(work, args)


def make_test_set(work: str, args) -> None:
    folder = os.path.join(work, HELDOUT_FOLDER)
    if os.path.exists(os.path.join(folder, "references.tsv")):
        return
    os.makedirs(folder, exist_ok=True)
    items = plan_heldout_items(read_lines(os.path.join(work, "test.txt")), SEED + 2, args.test)
    rows = []
    for index, (text, reading, seed) in enumerate(items):
        rng = random.Random(seed)
        # Short pauses keep the committed files small.
        audio = sd.pad(sd.synthesize(text, reading), rng, lead=(0.1, 0.25), trail=(0.3, 0.4))
        name = f"heldout-{index:02d}.wav"
        sd.write_wav(os.path.join(folder, name), audio)
        rows.append(f"{name}\t{reading.voice.name}\t{text}")
    with open(os.path.join(folder, "references.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    log(f"data: {len(rows)} held-out test files")


# ---------------------------------------------------------------- training


class Dataset:
    def __init__(self, paths: Sequence[str], pieces):
        self.features: List[np.ndarray] = []
        self.tokens: List[np.ndarray] = []
        self.texts: List[str] = []
        for path in paths:
            with np.load(path) as shard:
                offsets = np.concatenate([[0], np.cumsum(shard["lengths"])])
                features = shard["features"]
                for i in range(len(shard["lengths"])):
                    self.features.append(features[:, offsets[i]:offsets[i + 1]])
                self.texts.extend(str(t) for t in shard["texts"])
        self.tokens = [np.array(pieces.encode(text), dtype=np.int64) for text in self.texts]

    def __len__(self) -> int:
        return len(self.features)

    def batches(self, max_frames: int, seed: int) -> List[List[int]]:
        rng = random.Random(seed)
        order = sorted(range(len(self)), key=lambda i: (self.features[i].shape[1], rng.random()))
        batches, current, longest = [], [], 0
        for i in order:
            n = self.features[i].shape[1]
            if current and max(longest, n) * (len(current) + 1) > max_frames:
                batches.append(current)
                current, longest = [], 0
            current.append(i)
            longest = max(longest, n)
        if current:
            batches.append(current)
        rng.shuffle(batches)
        return batches

    def collate(self, indices: Sequence[int], rng: Optional[random.Random] = None):
        """A padded batch; with a generator, every utterance is warped (see `warp`)."""
        features = [torch.from_numpy(self.features[i].astype(np.float32)) for i in indices]
        if rng is not None:
            features = [warp(f, rng) for f in features]
        lengths = torch.tensor([f.shape[1] for f in features])
        mel = torch.zeros(len(indices), am.N_MELS, int(lengths.max()))
        for row, f in enumerate(features):
            mel[row, :, : lengths[row]] = f
        targets = torch.cat([torch.from_numpy(self.tokens[i]) for i in indices])
        target_lengths = torch.tensor([len(self.tokens[i]) for i in indices])
        return mel, lengths, targets, target_lengths


def spec_augment(mel: torch.Tensor, lengths: torch.Tensor, rng: random.Random) -> torch.Tensor:
    """Two frequency bands and a few time spans per utterance replaced by the utterance's mean."""
    mel = mel.clone()
    for b in range(mel.size(0)):
        n = int(lengths[b])
        mean = mel[b, :, :n].mean()
        for _ in range(2):
            width = rng.randint(0, 12)
            start = rng.randint(0, am.N_MELS - width)
            mel[b, start:start + width, :n] = mean
        for _ in range(max(1, n // 150)):
            width = rng.randint(0, min(25, max(1, n // 8)))
            start = rng.randint(0, max(0, n - width))
            mel[b, :, start:start + width] = mean
    return mel


def warp(mel: torch.Tensor, rng: random.Random, tempo: Tuple[float, float] = (0.85, 1.15),
         tract: Tuple[float, float] = (0.9, 1.1)) -> torch.Tensor:
    """One utterance's [80, T] log-mel read at another tempo and with its spectrum stretched along the
    mel axis, so that every epoch hears the sentence from a slightly different voice and rate."""
    frames = max(8, int(round(mel.size(1) / rng.uniform(*tempo))))
    out = torch.nn.functional.interpolate(mel.unsqueeze(0), size=frames, mode="linear", align_corners=False)[0]
    scale = rng.uniform(*tract)
    source = torch.clamp(torch.arange(am.N_MELS, dtype=torch.float32) / scale, 0, am.N_MELS - 1)
    low = source.floor().long()
    high = torch.clamp(low + 1, max=am.N_MELS - 1)
    weight = (source - low.float()).unsqueeze(1)
    return out[low] * (1 - weight) + out[high] * weight


def word_errors(reference: str, hypothesis: str) -> Tuple[int, int]:
    r, h = reference.split(), hypothesis.split()
    row = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        previous, row[0] = row[0], i
        for j in range(1, len(h) + 1):
            current = min(row[j] + 1, row[j - 1] + 1, previous + (r[i - 1] != h[j - 1]))
            previous, row[j] = row[j], current
    return row[len(h)], len(r)


def decode_pieces(pieces, ids: Sequence[int]) -> str:
    return " ".join(pieces.decode(list(ids)).split())


def evaluate(model: am.AcousticModel, data: Dataset, pieces, blank: int) -> float:
    model.eval()
    errors = words = 0
    with torch.no_grad():
        for indices in data.batches(20000, 0):
            mel, lengths, _, _ = data.collate(indices)
            logp, frames = model(mel, lengths)
            for row, i in enumerate(indices):
                hypothesis = decode_pieces(pieces, am.greedy_ctc(logp[row], int(frames[row]), blank))
                e, n = word_errors(data.texts[i], hypothesis)
                errors, words = errors + e, words + n
    model.train()
    return errors / max(1, words)


def learning_rate(step: int, epochs_done: float, epochs: int, peak: float, warmup: int) -> float:
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = min(1.0, epochs_done / max(1, epochs))
    return peak * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * progress)))


def clip_gradients(model: torch.nn.Module, limit: float) -> float:
    """Scales the gradients to a total norm of at most `limit`; the norm is summed in double precision,
    where a large but finite gradient does not overflow as it does in single precision."""
    grads = [p.grad for p in model.parameters() if p.grad is not None]
    norm = math.sqrt(sum(float((g.double() ** 2).sum()) for g in grads))
    if math.isfinite(norm) and norm > limit:
        for g in grads:
            g.mul_(limit / (norm + 1e-6))
    return norm


def save_atomically(state: dict, path: str) -> None:
    torch.save(state, path + ".part")
    os.replace(path + ".part", path)


def shards_for_epoch(epoch: int, args) -> int:
    """Early epochs see the first shards only, so training can run beside the synthesis."""
    total = -(-args.utterances // args.shard_size)
    return min(total, args.first_shards + args.shards_per_epoch * epoch)


def wait_for_shards(work: str, count: int) -> List[str]:
    paths = [os.path.join(work, "shards", f"train-{i:04d}.npz") for i in range(count)]
    waited = 0.0
    while not all(os.path.exists(p) for p in paths):
        if waited > 3 * 3600:
            raise SystemExit("train: the synthesis did not make the shards it was asked for")
        time.sleep(5)
        waited += 5
    return paths


def stage_train(work: str, args) -> None:
    """Trains in one process, or in `--processes` processes that each take every n-th batch and average
    their gradients: on this machine's torch, a few processes with two threads each train about twice as
    fast as one process with all the threads."""
    if args.group % max(1, args.processes):
        raise SystemExit("train: --group must be a multiple of --processes")
    if args.processes <= 1:
        train_worker(0, 1, work, args)
        return
    import socket
    import torch.multiprocessing

    threads = max(1, args.torch_threads // args.processes)
    # The spawned interpreters read these before their libraries start any thread.
    os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(threads)
    # Warped utterances make tensors of ever new sizes, and glibc's allocator kept the freed blocks: over
    # the 44000 utterances each process grew from 3 to 6 GB within half an hour. jemalloc gives them back;
    # without it, large blocks mapped on their own do too, at a third more time a step.
    import ctypes.util

    jemalloc = ctypes.util.find_library("jemalloc")
    preload = os.environ.get("LD_PRELOAD", "")
    if jemalloc:
        # Added to a preload already set, not skipped: that would leave glibc's allocator unbounded.
        if jemalloc not in preload:
            os.environ["LD_PRELOAD"] = f"{preload} {jemalloc}".strip()
    else:
        os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(1 << 20))
        os.environ.setdefault("MALLOC_TRIM_THRESHOLD_", str(1 << 20))
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        os.environ["MASTER_PORT"] = str(probe.getsockname()[1])
    torch.multiprocessing.spawn(train_worker, args=(args.processes, work, args), nprocs=args.processes)


def train_worker(rank: int, world: int, work: str, args) -> None:
    import torch.distributed as dist

    if world > 1:
        torch.set_num_threads(max(1, args.torch_threads // world))
        dist.init_process_group("gloo", rank=rank, world_size=world)
    lead = rank == 0
    torch.manual_seed(SEED)
    pieces = processor(work)
    classes = pieces.get_piece_size() + 1
    blank = classes - 1
    while not os.path.exists(os.path.join(work, "validation.npz")):
        time.sleep(5)
    validation = Dataset([os.path.join(work, "validation.npz")], pieces)
    architecture = {"dropout": args.dropout, "early_blocks": args.early_blocks, "attention": args.attention,
                    "loud_frames": args.loud_frames}
    model = am.AcousticModel(classes, **architecture)
    if rank:
        torch.manual_seed(SEED + 7919 * rank)  # dropout masks of their own
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.learning_rate, weight_decay=0.01)
    ctc = torch.nn.CTCLoss(blank=blank, zero_infinity=True)
    state = {"step": 0, "epoch": 0, "position": 0, "best_wer": 2.0, "history": []}
    prefix = args.run + "-" if args.run else ""
    checkpoint = os.path.join(work, prefix + "checkpoint.pt")
    best_path = os.path.join(work, prefix + "best.pt")
    report = log if lead else (lambda message: None)
    if args.init and not os.path.exists(checkpoint):
        # A checkpoint of a smaller model grows: the layers it lacks start as identities.
        missing, unexpected = model.load_state_dict(torch.load(os.path.join(work, args.init))["model"], strict=False)
        if unexpected or any(not k.startswith(("early.", "attention.")) for k in missing):
            raise SystemExit(f"train: {args.init} does not fit this model ({missing}, {unexpected})")
        report(f"train: starting from {args.init}" + (f", {len(missing)} new tensors" if missing else ""))
    if os.path.exists(checkpoint):
        saved = torch.load(checkpoint)
        if saved.get("architecture", architecture) != architecture:
            raise SystemExit(f"train: {checkpoint} is of another model ({saved['architecture']})")
        model.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        state = saved["state"]
        report(f"train: resumed at epoch {state['epoch']} step {state['step']}")
    parameters = sum(p.numel() for p in model.parameters())
    report(f"train: {args.epochs} epochs, {parameters} parameters, {world} x {torch.get_num_threads()} threads")

    def save() -> None:
        if lead:
            save_atomically({"model": model.state_dict(), "optimiser": optimiser.state_dict(), "state": state,
                             "classes": classes, "architecture": architecture}, checkpoint)

    def agree(values: List[float]) -> List[float]:
        """Sums small figures over the processes, so that all take the same decisions."""
        if world == 1:
            return values
        t = torch.tensor(values, dtype=torch.float64)
        dist.all_reduce(t)
        return t.tolist()

    started = last_save = time.time()
    model.train()
    running, seen = 0.0, 0
    data, loaded = None, 0
    while state["epoch"] < args.epochs:
        wanted = shards_for_epoch(state["epoch"], args)
        if wanted != loaded:
            data, loaded = Dataset(wait_for_shards(work, wanted), pieces), wanted
            report(f"train: epoch {state['epoch']} on {len(data)} utterances")
        batches = data.batches(args.batch_frames, SEED + state["epoch"])
        augment_rng = random.Random(SEED * 31 + state["epoch"] + 7919 * rank)
        while state["position"] < len(batches):
            out_of_time = bool(args.minutes) and time.time() - started > args.minutes * 60
            if agree([float(out_of_time)])[0] > 0:
                save()
                report("train: time budget reached, checkpoint saved")
                return
            for group in optimiser.param_groups:
                group["lr"] = learning_rate(state["step"], state["epoch"] + state["position"] / len(batches),
                                            args.epochs, args.learning_rate, args.warmup)
            optimiser.zero_grad()
            loss_sum, contributed = 0.0, 0.0
            # Every step takes `group` batches, each process every `world`-th of them. At an epoch's end a
            # process may have none left, and a batch whose loss is not finite is left out: neither counts
            # in the mean.
            for turn in range(args.group // world):
                index = state["position"] + turn * world + rank
                if index >= len(batches):
                    break
                mel, lengths, targets, target_lengths = data.collate(batches[index], augment_rng if args.warp else None)
                mel = spec_augment(mel, lengths, augment_rng)
                logp, frames = model(mel, lengths)
                # In single precision the loss gradient of a long utterance can overflow to infinity.
                loss = ctc(logp.transpose(0, 1).double(), targets, frames, target_lengths)
                if not math.isfinite(float(loss)):
                    log(f"train: process {rank}: batch {index} of epoch {state['epoch']} left out (loss {float(loss)})")
                    continue
                loss.backward()
                loss_sum, contributed = loss_sum + float(loss), contributed + 1.0
            loss_sum, contributors = average_gradients(model, loss_sum, contributed, world)
            norm = clip_gradients(model, 5.0)
            state["step"] += 1
            state["position"] += args.group
            if norm > 1e4:
                report(f"train: step {state['step']} gradient norm {norm:.3g}")
            # A non-finite gradient would poison every weight through the optimiser.
            if not (contributors > 0 and math.isfinite(norm)):
                state["skipped"] = state.get("skipped", 0) + 1
                report(f"train: step {state['step']} skipped ({int(contributors)} batches, gradient norm {norm})")
                continue
            optimiser.step()
            running, seen = running + loss_sum / contributors, seen + 1
            if state["step"] % 50 == 0:
                report(f"train: epoch {state['epoch']} step {state['step']} loss {running / seen:.3f} "
                       f"lr {optimiser.param_groups[0]['lr']:.2e}")
                running, seen = 0.0, 0
            if lead and time.time() - last_save > args.checkpoint_minutes * 60:
                save()
                last_save = time.time()
        if lead:
            wer = evaluate(model, validation, pieces, blank)
            state["history"].append({"epoch": state["epoch"], "step": state["step"], "validation_wer": wer})
            log(f"train: epoch {state['epoch']} done, validation WER {100 * wer:.1f}%")
            if wer < state["best_wer"]:
                state["best_wer"] = wer
                save_atomically({"model": model.state_dict(), "classes": classes, "architecture": architecture,
                                 "epoch": state["epoch"], "validation_wer": wer}, best_path)
        state["epoch"] += 1
        state["position"] = 0
        save()
        last_save = time.time()
        if world > 1:
            dist.barrier()
    if lead:
        with open(os.path.join(work, prefix + "trained.json"), "w") as out:
            json.dump({"best_validation_wer": state["best_wer"], "history": state["history"]}, out)
        log(f"train: finished, best validation WER {100 * state['best_wer']:.1f}%")


def average_gradients(model: torch.nn.Module, loss_sum: float, contributed: float, world: int) -> Tuple[float, float]:
    """Replaces every gradient by its mean over the batches of all processes that went into it; returns
    the summed loss and the number of those batches, over all processes."""
    parameters = list(model.parameters())
    if world == 1:
        if contributed > 1:
            for p in parameters:
                if p.grad is not None:
                    p.grad.div_(contributed)
        return loss_sum, contributed
    import torch.distributed as dist

    flat = torch.cat([(p.grad if p.grad is not None else torch.zeros_like(p)).reshape(-1) for p in parameters]
                     + [torch.tensor([loss_sum, contributed])])
    dist.all_reduce(flat)
    scale = 1.0 / max(1.0, float(flat[-1]))
    offset = 0
    for p in parameters:
        n = p.numel()
        p.grad = (flat[offset:offset + n] * scale).view_as(p).clone()
        offset += n
    return float(flat[-2]), float(flat[-1])


# ---------------------------------------------------------------- export


def stage_export(work: str, args) -> None:
    pieces = processor(work)
    best = torch.load(os.path.join(work, args.export_from))
    classes = best["classes"]
    model = am.AcousticModel(classes, **best.get("architecture", {}))
    model.load_state_dict(best["model"])
    model.eval()

    out_root = os.path.abspath(args.models)
    repo = os.path.join(out_root, REPO_FOLDER)
    os.makedirs(repo, exist_ok=True)
    f = bundle.feature
    frames = am.encoder_frames(am.mel_frames(am.WINDOW_SAMPLES))
    metadata = {"recogniser": "sub-word CTC recogniser laid out as a token-and-duration transducer",
                "validation_wer": f"{best['validation_wer']:.4f}", "epoch": str(best["epoch"])}
    bundle.write_bundle(os.path.join(repo, "Preprocessor.mlmodelc"), am.PreprocessorBundle(), bundle.description(
        [f("audio_signal", "float32", [1, am.WINDOW_SAMPLES], [1], lower=1, upper=am.WINDOW_SAMPLES * 4),
         f("audio_length", "int32", [1])],
        [f("mel", "float32", [1, am.N_MELS, am.mel_frames(am.WINDOW_SAMPLES)], [2]),
         f("mel_length", "int32", [1])], metadata=metadata))
    bundle.write_bundle(os.path.join(repo, "Encoder.mlmodelc"), am.EncoderBundle(model, word_search(work, pieces)), bundle.description(
        [f("mel", "float32", [1, am.N_MELS, am.mel_frames(am.WINDOW_SAMPLES)], [2], upper=am.mel_frames(am.WINDOW_SAMPLES * 4)),
         f("mel_length", "int32", [1])],
        [f("encoder", "float32", [1, am.ENCODER_WIDTH, frames], [2]), f("encoder_length", "int32", [1])],
        metadata=metadata))
    state_shape = [am.DECODER_LAYERS, 1, am.DECODER_WIDTH]
    bundle.write_bundle(os.path.join(repo, "Decoder.mlmodelc"), am.DecoderBundle(), bundle.description(
        [f("targets", "int32", [1, 1]), f("target_length", "int32", [1]), f("h_in", "float32", state_shape),
         f("c_in", "float32", state_shape)],
        [f("decoder", "float32", [1, am.DECODER_WIDTH, 1]), f("h_out", "float32", state_shape),
         f("c_out", "float32", state_shape)], metadata=metadata))
    bundle.write_bundle(os.path.join(repo, "JointDecisionv3.mlmodelc"), am.JointBundle(pieces.get_piece_size()), bundle.description(
        [f("encoder_step", "float32", [1, am.ENCODER_WIDTH, 1]), f("decoder_step", "float32", [1, am.DECODER_WIDTH, 1])],
        [f("token_id", "int32", [1, 1, 1]), f("token_prob", "float32", [1, 1, 1]), f("duration", "int32", [1, 1, 1])],
        metadata=metadata))
    # Every piece five times (see asr_model), and a piece for every other id below the blank: the
    # recogniser refuses a vocabulary that leaves any of them out.
    count = pieces.get_piece_size()
    vocabulary = {str(i): pieces.id_to_piece(i % count) for i in range(am.BLANK_TOKEN_ID)}
    with open(os.path.join(repo, "parakeet_vocab.json.part"), "w", encoding="utf-8") as out:
        json.dump(vocabulary, out, ensure_ascii=False, indent=0)
        out.write("\n")
    os.replace(os.path.join(repo, "parakeet_vocab.json.part"), os.path.join(repo, "parakeet_vocab.json"))

    heldout = os.path.join(out_root, HELDOUT_FOLDER)
    if os.path.exists(heldout):
        shutil.rmtree(heldout)
    shutil.copytree(os.path.join(work, HELDOUT_FOLDER), heldout)
    wer = bundle_wer(repo, heldout, vocabulary)
    with open(os.path.join(work, "export.json"), "w") as out:
        json.dump({"heldout_wer": wer, "validation_wer": best["validation_wer"], "epoch": best["epoch"]}, out)
    bundle.write_checksums(out_root)
    log(f"export: {repo}; held-out WER of the exported bundles {100 * wer:.1f}%")


def word_search(work: str, pieces) -> am.WordSearch:
    """The words of the training sentences (the most frequent first) and their bigram model: absolute
    discounting, backing off to continuation counts (how many different words a word follows)."""
    sentences = [line.split() for line in read_lines(os.path.join(work, "train.txt"))]
    counts: Dict[str, int] = {}
    pairs: Dict[Tuple[str, str], int] = {}
    for sentence in sentences:
        for i, word in enumerate(sentence):
            counts[word] = counts.get(word, 0) + 1
            if i:
                pairs[(sentence[i - 1], word)] = pairs.get((sentence[i - 1], word), 0) + 1
    words = sorted(counts, key=lambda w: (-counts[w], w))
    index = {w: i for i, w in enumerate(words)}
    discount = 0.75
    continuation = [0] * len(words)
    context = [0] * len(words)
    followers = [0] * len(words)
    for (a, b), c in pairs.items():
        continuation[index[b]] += 1
        context[index[a]] += c
        followers[index[a]] += 1
    total = sum(continuation)
    unigram = [(c + 0.5) / (total + 0.5 * len(words)) for c in continuation]
    share = [discount * f / c if c else 1.0 for f, c in zip(followers, context)]
    bigrams = {}
    for (a, b), c in pairs.items():
        i, j = index[a], index[b]
        bigrams[(i, j)] = math.log((c - discount) / context[i] + share[i] * unigram[j])
    texts = [pieces.id_to_piece(i) for i in range(pieces.get_piece_size())]
    return am.WordSearch(texts, words, bigrams, [math.log(s) for s in share], [math.log(u) for u in unigram])


def run_bundles(repo: str, audio: np.ndarray, vocabulary: Dict[str, str]) -> str:
    """The engine's one-window road through the four bundles: the window padded to whole 80 ms frames,
    the front end and encoder, then its greedy token-and-duration walk over ceil(samples / 1280) frames
    (staying on a frame after a token of duration 0) and its final flush over the last frames."""
    pre, _ = bundle.load_bundle(os.path.join(repo, "Preprocessor.mlmodelc"))
    enc, _ = bundle.load_bundle(os.path.join(repo, "Encoder.mlmodelc"))
    dec, _ = bundle.load_bundle(os.path.join(repo, "Decoder.mlmodelc"))
    joint, _ = bundle.load_bundle(os.path.join(repo, "JointDecisionv3.mlmodelc"))
    samples = min(audio.size, am.WINDOW_SAMPLES)
    frame_samples = am.HOP * am.SUBSAMPLING
    frame_count = -(-samples // frame_samples)
    aligned = min(am.WINDOW_SAMPLES, frame_count * frame_samples)
    window = np.zeros(am.WINDOW_SAMPLES, dtype=np.float32)
    window[:samples] = audio[:samples]
    blank, max_symbols, blank_limit = am.BLANK_TOKEN_ID, 10, 5
    with torch.no_grad():
        p = pre({"audio_signal": torch.from_numpy(window).unsqueeze(0),
                 "audio_length": torch.tensor([aligned], dtype=torch.int32)})
        e = enc(p)
        count = int(e["encoder_length"][0])
        frame_count = min(frame_count, count)
        state = torch.zeros(am.DECODER_LAYERS, 1, am.DECODER_WIDTH)
        tokens: List[int] = []
        projection = [dec({"targets": torch.tensor([[blank]], dtype=torch.int32),
                           "target_length": torch.tensor([1], dtype=torch.int32), "h_in": state, "c_in": state})]

        def step(t):
            out = joint({"encoder_step": e["encoder"][:, :, t:t + 1].contiguous(),
                         "decoder_step": projection[0]["decoder"]})
            return int(out["token_id"].reshape(-1)[0]), am.DURATION_BINS[int(out["duration"].reshape(-1)[0])]

        def emit(token):
            tokens.append(token)
            projection[0] = dec({"targets": torch.tensor([[token]], dtype=torch.int32),
                                 "target_length": torch.tensor([1], dtype=torch.int32), "h_in": state, "c_in": state})

        t, symbols, last_emission = 0, 0, -1
        while t < frame_count:
            token, duration = step(t)
            if token != blank and duration == 0:
                duration = 1 if (t == last_emission and symbols > 0) else 0
            if token == blank or t + duration >= frame_count:
                t += max(1, duration)
                continue
            emit(token)
            if t == last_emission:
                symbols += 1
                if symbols >= max_symbols:
                    symbols, last_emission, duration = 0, -1, duration + 1
            else:
                symbols, last_emission = 1, t
            t += duration
        # The flush of the last window: the frame after the walk, the last frame and the one before, in turn.
        last = count - 1
        blanks, t2 = 0, t
        for attempt in range(max_symbols):
            frame = (min(last, t2), min(last, frame_count - 1), min(last, max(0, frame_count - 2)))[attempt % 3]
            token, duration = step(frame)
            if token == blank:
                blanks += 1
            else:
                emit(token)
                blanks = 0
            t2 = min(frame_count, t2 + max(1, duration))
            if blanks >= blank_limit:
                break
    text = "".join(vocabulary[str(t)] for t in tokens).replace("\u2581", " ")
    return " ".join(text.split())


def bundle_wer(repo: str, heldout: str, vocabulary: Dict[str, str]) -> float:
    errors = words = 0
    for line in read_lines(os.path.join(heldout, "references.tsv")):
        name, voice, text = line.split("\t")
        hypothesis = run_bundles(repo, sd.read_wav(os.path.join(heldout, name)), vocabulary)
        e, n = word_errors(text, hypothesis)
        errors, words = errors + e, words + n
        if e:
            log(f"export: {name} ({voice}): '{text}' -> '{hypothesis}'")
    return errors / max(1, words)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=".cache/realspeech/asr")
    parser.add_argument("--models", default="Models")
    parser.add_argument("--stages", default="text,data,train,export")
    parser.add_argument("--threads", type=int, default=3, help="synthesis processes; torch threads at most this")
    parser.add_argument("--torch-threads", type=int, default=3, help="torch threads for training")
    parser.add_argument("--minutes", type=float, default=0, help="stop training after this long (0: no limit)")
    parser.add_argument("--checkpoint-minutes", type=float, default=3)
    parser.add_argument("--epochs", type=int, default=24)
    parser.add_argument("--first-shards", type=int, default=4)
    parser.add_argument("--shards-per-epoch", type=int, default=2)
    parser.add_argument("--utterances", type=int, default=8000)
    parser.add_argument("--shard-size", type=int, default=250)
    parser.add_argument("--validation", type=int, default=150)
    parser.add_argument("--test", type=int, default=36)
    parser.add_argument("--pieces", type=int, default=512)
    parser.add_argument("--max-vocabulary", type=int, default=4000)
    parser.add_argument("--batch-frames", type=int, default=16000, help="padded mel frames per batch")
    parser.add_argument("--learning-rate", type=float, default=1.5e-3)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--run", default="", help="name of a training run (its own checkpoints)")
    parser.add_argument("--init", default="", help="start from this checkpoint in the work folder")
    parser.add_argument("--warp", action="store_true", help="tempo and spectrum warping of every utterance")
    parser.add_argument("--export-from", default="best.pt")
    parser.add_argument("--dropout", type=float, default=0.1)
    parser.add_argument("--processes", type=int, default=1, help="training processes, each with its share of the torch threads")
    parser.add_argument("--group", type=int, default=1, help="batches per step, shared out among the processes")
    parser.add_argument("--early-blocks", type=int, default=0, help="blocks at 40 ms before the strided convolution")
    parser.add_argument("--attention", type=int, default=0, help="self-attention layers after the blocks")
    parser.add_argument("--loud-frames", action="store_true", help="normalise by the frames near the loud ones")
    args = parser.parse_args()
    if args.pieces * am.COPIES > am.BLANK_TOKEN_ID:
        # The copies of the pieces would reach the blank's id and beyond the vocabulary.
        parser.error(f"--pieces: at most {am.BLANK_TOKEN_ID // am.COPIES} ({am.COPIES} copies of each must stay "
                     f"below the blank id {am.BLANK_TOKEN_ID})")
    torch.set_num_threads(max(1, min(args.torch_threads, args.threads)))
    random.seed(SEED)
    np.random.seed(SEED % (2 ** 32))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    stages = {"text": stage_text, "data": stage_data, "train": stage_train, "export": stage_export}
    for name in args.stages.split(","):
        stages[name](work, args)


if __name__ == "__main__":
    main()
