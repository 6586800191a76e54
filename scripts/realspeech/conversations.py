"""Synthetic multi-speaker audio for the diarizer: a bank of single-speaker utterances with their speech
activity, and the windows and conversations mixed from it (turns, pauses, some overlap)."""

import os
import random
from multiprocessing import Pool

import numpy as np

import speech_data

SAMPLE_RATE = 16000
ACTIVITY_HOP = 160          # activity is kept per 10 ms
WINDOW_SAMPLES = 160000     # the segmentation and filter-bank window: 10 s
MAX_LOCAL_SPEAKERS = 3
# Pauses shorter than this inside one speaker's speech count as speech, as a human annotator would mark them.
GAP_FILL = 30               # 10 ms steps


def speech_activity(samples):
    """Per 10 ms: True where the utterance is voiced, with short pauses filled."""
    frames = len(samples) // ACTIVITY_HOP
    if frames == 0:
        return np.zeros(0, dtype=bool)
    rms = np.sqrt(np.mean(samples[: frames * ACTIVITY_HOP].reshape(frames, ACTIVITY_HOP) ** 2, axis=1))
    active = rms > max(1e-4, 0.03 * float(rms.max()))
    idx = np.flatnonzero(active)
    for a, b in zip(idx[:-1], idx[1:]):
        if 1 < b - a <= GAP_FILL:
            active[a:b] = True
    return active


def speakers(split, count, seed):
    """`count` speakers of the training or held-out voices: a speaker is a voice read at its own fixed rate,
    pitch and loudness."""
    voices = speech_data.train_voices() if split == "train" else speech_data.heldout_voices()
    rng = random.Random(seed)
    chosen = rng.sample(voices, count) if count <= len(voices) else [rng.choice(voices) for _ in range(count)]
    return [speech_data.Reading(voice=v, rate=rng.randint(135, 185), pitch=rng.randint(20, 80),
                                amplitude=rng.randint(80, 140), gap=rng.choice((0, 0, 1))) for v in chosen]


def _synthesise_speaker(job):
    speaker, sentences, path = job
    audio, offsets, activity = [], [0], []
    for text in sentences:
        samples = speech_data.synthesize(text, speaker)
        act = speech_activity(samples)
        if not act.any():
            continue
        first, last = np.flatnonzero(act)[[0, -1]]
        # Keep 50 ms of lead-in and tail around the speech.
        lo, hi = max(0, first - 5), min(len(act), last + 6)
        samples = samples[lo * ACTIVITY_HOP: hi * ACTIVITY_HOP]
        audio.append(np.clip(samples * 32767, -32768, 32767).astype(np.int16))
        activity.append(act[lo:hi])
        offsets.append(offsets[-1] + len(act[lo:hi]))
    np.savez(path + ".tmp.npz", audio=np.concatenate(audio), offsets=np.array(offsets, dtype=np.int64),
             activity=np.concatenate(activity))
    os.replace(path + ".tmp.npz", path)
    return path


class UtteranceBank:
    """Utterances of a set of speakers, synthesised once into `folder` (one file per speaker)."""

    def __init__(self, folder, speakers, sentences, utterances_per_speaker, seed, processes=3):
        os.makedirs(folder, exist_ok=True)
        rng = random.Random(seed)
        jobs = []
        self.speakers = list(speakers)
        self.paths = []
        for i, speaker in enumerate(self.speakers):
            sentences_read = rng.sample(sentences, utterances_per_speaker)
            path = os.path.join(folder, f"speaker{i:04d}.npz")
            self.paths.append(path)
            if not os.path.exists(path):
                jobs.append((speaker, sentences_read, path))
        if jobs:
            with Pool(processes) as pool:
                for n, _ in enumerate(pool.imap_unordered(_synthesise_speaker, jobs), 1):
                    if n % 20 == 0 or n == len(jobs):
                        print(f"synthesised {n}/{len(jobs)} speakers in {folder}", flush=True)
        self.utterances = []    # per speaker: list of (samples float32, activity per 10 ms)
        for path in self.paths:
            data = np.load(path)
            offsets, audio, activity = data["offsets"], data["audio"], data["activity"]
            utts = []
            for a, b in zip(offsets[:-1], offsets[1:]):
                utts.append((audio[a * ACTIVITY_HOP: b * ACTIVITY_HOP].astype(np.float32) / 32768.0, activity[a:b]))
            self.utterances.append(utts)

    def __len__(self):
        return len(self.speakers)

    def turn(self, rng, speaker):
        """One turn: one or two utterances of the speaker with a short pause between them."""
        utts = self.utterances[speaker]
        samples, activity = utts[rng.integers(len(utts))]
        if rng.random() < 0.3:
            more, more_act = utts[rng.integers(len(utts))]
            pause = int(rng.integers(10, 40))
            samples = np.concatenate([samples, np.zeros(pause * ACTIVITY_HOP, np.float32), more])
            activity = np.concatenate([activity, np.zeros(pause, bool), more_act])
        return samples, activity


def _gap(rng, overlap_rate):
    """Seconds from the end of one turn to the start of the next; negative is overlap."""
    r = rng.random()
    if r < overlap_rate:
        return -rng.uniform(0.2, 1.2)
    if r < overlap_rate + 0.15:
        return rng.uniform(1.0, 2.5)
    return rng.uniform(0.1, 0.9)


def mix(rng, bank, speakers, seconds, start=0.0, overlap_rate=0.2, noise=True, everyone_first=False):
    """Turns of the given bank speakers over `seconds` of audio. Returns the samples and, per speaker in
    `speakers`, its activity per 10 ms. With `everyone_first`, the first turns go to every speaker once,
    in a random order."""
    total = int(round(seconds * SAMPLE_RATE))
    frames = total // ACTIVITY_HOP
    audio = np.zeros(total, np.float32)
    activity = np.zeros((len(speakers), frames), bool)
    gains = rng.uniform(0.4, 1.0, size=len(speakers))
    t = start
    previous = -1
    opening = [int(i) for i in rng.permutation(len(speakers))] if everyone_first else []
    for _ in range(1000):   # bounded: every turn moves t on by at least its length minus the overlap
        if t >= seconds:
            break
        choices = [i for i in range(len(speakers)) if i != previous] or [0]
        local = opening.pop(0) if opening else int(rng.choice(choices))
        samples, act = bank.turn(rng, speakers[local])
        first = int(round(t * 100))
        turn_frames = len(act)
        lo, hi = max(0, -first), min(turn_frames, frames - first)
        if hi > lo:
            seg = samples[lo * ACTIVITY_HOP: hi * ACTIVITY_HOP] * gains[local] * rng.uniform(0.8, 1.0)
            at = (first + lo) * ACTIVITY_HOP
            audio[at: at + len(seg)] += seg
            activity[local, first + lo: first + hi] |= act[lo:hi]
        t += turn_frames / 100.0 + _gap(rng, overlap_rate)
        previous = local
    if noise and rng.random() < 0.7:
        audio += rng.normal(0, 10 ** rng.uniform(-4, -2.7), size=total).astype(np.float32)
    return audio, activity


def training_window(rng, bank):
    """A 10 s window of 1 to 3 speakers. Returns samples, the activity of up to three local speakers
    per 10 ms (rows without speech stay zero) and their bank speaker indices (-1 for an unused row)."""
    count = int(rng.choice([1, 2, 3], p=[0.2, 0.45, 0.35]))
    speakers = [int(s) for s in rng.choice(len(bank), size=count, replace=False)]
    audio, activity = mix(rng, bank, speakers, WINDOW_SAMPLES / SAMPLE_RATE, start=rng.uniform(-3.0, 1.0),
                          overlap_rate=rng.uniform(0.05, 0.35))
    rows = np.zeros((MAX_LOCAL_SPEAKERS, activity.shape[1]), bool)
    ids = np.full(MAX_LOCAL_SPEAKERS, -1)
    rows[:count] = activity
    ids[:count] = speakers
    if rng.random() < 0.05:     # now and then a window without speech
        audio[:] = rng.normal(0, 1e-3, size=len(audio)).astype(np.float32) * (rng.random() < 0.5)
        rows[:] = False
    elif rng.random() < 0.1:    # the last window of a recording: zero-padded past its end
        end = int(rng.integers(200, rows.shape[1]))
        audio[end * ACTIVITY_HOP:] = 0
        rows[:, end:] = False
    return audio, rows, ids


def reference_turns(activity, labels):
    """Speaker turns (label, start s, end s) of per-10 ms activity rows."""
    turns = []
    for row, label in zip(activity, labels):
        padded = np.concatenate([[False], row, [False]])
        edges = np.flatnonzero(padded[1:] != padded[:-1])
        for a, b in zip(edges[::2], edges[1::2]):
            turns.append((label, a / 100.0, b / 100.0))
    turns.sort(key=lambda turn: (turn[1], turn[0]))
    return turns
