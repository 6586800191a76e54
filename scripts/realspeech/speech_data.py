"""Synthetic English speech for training and checking our own small models.

One place for the sentence source, the voice split and the synthesis, so that every model trained on
this speech (recogniser, diarizer) keeps the same held-out voices and sentences apart from training.

Sentences come from Debian text: the licence texts of `base-files` (on every machine) and the
`fortunes` package, kept only when every word is in the `wamerican` word list, lower-cased and
without punctuation, as the recogniser writes them. Speech comes from `espeak-ng` (an English accent
plus a voice variant, random rate, pitch and amplitude), resampled to 16 kHz mono float32, with
optional noise and a small synthetic room.

Names here are used by other scripts; keep them stable.
"""

from __future__ import annotations

import hashlib
import io
import os
import random
import re
import subprocess
import wave
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np

SAMPLE_RATE = 16000
ESPEAK_RATE = 22050

LICENCE_DIR = "/usr/share/common-licenses"
LICENCE_FILES = ("Apache-2.0", "Artistic", "BSD", "CC0-1.0", "GFDL-1.2", "GFDL-1.3", "GPL-1", "GPL-2", "GPL-3",
                 "LGPL-2", "LGPL-2.1", "LGPL-3", "MPL-1.1", "MPL-2.0")
FORTUNE_DIR = "/usr/share/games/fortunes"
# Plain prose collections; the art files are pictures, not text.
FORTUNE_FILES = ("computers", "cookie", "debian", "definitions", "disclaimer", "drugs", "education", "food",
                 "fortunes", "goedel", "humorists", "kids", "knghtbrd", "law", "linux", "literature", "love",
                 "magic", "medicine", "men-women", "miscellaneous", "news", "people", "pets", "platitudes",
                 "politics", "riddles", "science", "songs-poems", "sports", "startrek", "translate-me", "wisdom",
                 "work", "zippy")
WORD_LIST = "/usr/share/dict/american-english"

MIN_WORDS = 4
MAX_WORDS = 14

# English accents of espeak-ng's own voices (the mbrola voices need data files Debian keeps apart).
ACCENTS = ("en-us", "en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd", "en-029",
           "en-us-nyc")
# Variants that still sound like a person reading (no whisper, robots or effects).
VARIANTS = ("m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "f1", "f2", "f3", "f4", "f5", "klatt", "klatt2",
            "klatt3", "klatt4", "klatt5", "klatt6", "adam", "Alicia", "Andy", "Annie", "aunty", "benjamin",
            "david", "ed", "edward", "john", "linda", "max", "Michael", "paul", "quincy", "rob", "robert",
            "steph", "travis", "victor", "zac", "norbert", "shelby", "grandma", "grandpa")
# Variants never heard in training; the held-out voices are these over a few accents.
HELDOUT_VARIANTS = ("f3", "m4", "klatt3", "Annie", "david", "steph")
HELDOUT_ACCENTS = ("en-us", "en-gb", "en-gb-scotland", "en-029")

# One in this many distinct sentences is held out (chosen by a hash of the text, not by the seed).
HELDOUT_SENTENCE_MODULUS = 20


@dataclass(frozen=True)
class Voice:
    accent: str
    variant: str

    @property
    def name(self) -> str:
        return f"{self.accent}+{self.variant}"


@dataclass(frozen=True)
class Reading:
    """How one utterance is spoken."""
    voice: Voice
    rate: int  # words per minute
    pitch: int  # 0..99
    amplitude: int  # 0..200
    gap: int  # extra pause between words, in 10 ms units


def train_voices() -> List[Voice]:
    return [Voice(a, v) for a in ACCENTS for v in VARIANTS if v not in HELDOUT_VARIANTS]


def heldout_voices() -> List[Voice]:
    return [Voice(a, v) for a in HELDOUT_ACCENTS for v in HELDOUT_VARIANTS]


def voice_split() -> Tuple[List[Voice], List[Voice]]:
    train, heldout = train_voices(), heldout_voices()
    assert not {v.variant for v in train} & {v.variant for v in heldout}
    return train, heldout


def _dictionary() -> set:
    with open(WORD_LIST, encoding="utf-8", errors="replace") as f:
        return {w.strip().lower() for w in f if w.strip() and "'" not in w}


def _read_texts() -> Iterable[str]:
    for name in LICENCE_FILES:
        path = os.path.join(LICENCE_DIR, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                yield f.read()
    for name in FORTUNE_FILES:
        path = os.path.join(FORTUNE_DIR, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                # Attribution lines ("-- Someone") are names, not prose.
                yield "\n".join(line for line in f.read().split("\n") if not line.strip().startswith("--"))


def _phrases(text: str) -> Iterable[str]:
    for part in re.split(r"[.;:!?()\[\]\"%]+|\n\s*\n|\s--\s", text):
        for clause in re.split(r",", part):
            clause = clause.replace("\n", " ")
            if re.search(r"[0-9@/\\_=<>|#*&$+~^{}]", clause):
                continue
            yield clause


def _words(clause: str) -> List[str]:
    return [w.lower() for w in re.findall(r"[A-Za-z]+", clause.replace("-", " "))]


def all_sentences() -> List[str]:
    """Every distinct usable sentence, sorted. Clauses that are too long are cut into spans."""
    dictionary = _dictionary()
    found = set()
    for text in _read_texts():
        for clause in _phrases(text):
            words = _words(clause)
            if "'" in clause or len(words) < MIN_WORDS or not all(w in dictionary for w in words):
                continue
            # Single letters other than "a" and "i" are list marks or spelt-out initials.
            if any(len(w) == 1 and w not in ("a", "i") for w in words):
                continue
            for start in range(0, len(words), MAX_WORDS):
                span = words[start:start + MAX_WORDS]
                if len(span) >= MIN_WORDS:
                    found.add(" ".join(span))
    return sorted(found)


def is_heldout_sentence(sentence: str) -> bool:
    digest = hashlib.sha256(sentence.encode("utf-8")).digest()
    return int.from_bytes(digest[:4], "big") % HELDOUT_SENTENCE_MODULUS == 0


def frequent_words(limit: int) -> set:
    """The `limit` most frequent words over all sentences (ties broken alphabetically)."""
    counts: dict = {}
    for sentence in all_sentences():
        for word in sentence.split():
            counts[word] = counts.get(word, 0) + 1
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    return {word for word, _ in ranked[:limit]}


def sentences(max_vocabulary: Optional[int] = None) -> Tuple[List[str], List[str]]:
    """(training sentences, held-out sentences); no sentence is in both.

    With `max_vocabulary`, only sentences made of that many most frequent words are kept.
    """
    everything = all_sentences()
    if max_vocabulary:
        allowed = frequent_words(max_vocabulary)
        everything = [s for s in everything if all(w in allowed for w in s.split())]
    heldout = [s for s in everything if is_heldout_sentence(s)]
    train = [s for s in everything if not is_heldout_sentence(s)]
    return train, heldout


def random_reading(rng: random.Random, voices: Sequence[Voice], slow: bool = False) -> Reading:
    rate = rng.randint(120, 165) if slow else rng.randint(130, 190)
    return Reading(voice=rng.choice(list(voices)), rate=rate, pitch=rng.randint(25, 75),
                   amplitude=rng.randint(70, 150), gap=rng.choice((0, 0, 0, 1, 2)))


def _resample(samples: np.ndarray, source_rate: int, target_rate: int) -> np.ndarray:
    if source_rate == target_rate or samples.size == 0:
        return samples.astype(np.float32)
    # Band-limited resampling in the frequency domain over a zero-padded length whose factors are small
    # (a prime length makes the transform slow) and that maps to a whole number of output samples.
    g = np.gcd(source_rate, target_rate)
    step = source_rate // g
    wanted = int(round(samples.size * target_rate / source_rate))
    blocks = _smooth_size(-(-samples.size // step))
    n = blocks * step
    m = blocks * (target_rate // g)
    spectrum = np.fft.rfft(samples.astype(np.float64), n)
    keep = min(spectrum.size, m // 2 + 1)
    out = np.fft.irfft(spectrum[:keep], m) * (m / n)
    return out[:wanted].astype(np.float32)


def _smooth_size(n: int) -> int:
    """The smallest number at least n with no prime factor above 5."""
    candidate = max(1, n)
    while True:
        k = candidate
        for p in (2, 3, 5):
            while k % p == 0:
                k //= p
        if k == 1:
            return candidate
        candidate += 1


def _decode_wav(data: bytes) -> Tuple[np.ndarray, int]:
    with wave.open(io.BytesIO(data)) as w:
        if w.getsampwidth() != 2:
            raise ValueError("espeak-ng returned a sample width of %d bytes" % w.getsampwidth())
        rate, channels = w.getframerate(), w.getnchannels()
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        frames = frames.reshape(-1, channels).mean(axis=1)
    return frames, rate


def synthesize(text: str, reading: Reading) -> np.ndarray:
    """The text read aloud, 16 kHz mono float32 in [-1, 1]."""
    command = ["espeak-ng", "-v", reading.voice.name, "-s", str(reading.rate), "-p", str(reading.pitch),
               "-a", str(reading.amplitude), "-g", str(reading.gap), "--stdout", text]
    data = subprocess.run(command, check=True, capture_output=True, timeout=60).stdout
    samples, rate = _decode_wav(data)
    return np.clip(_resample(samples, rate, SAMPLE_RATE), -1.0, 1.0)


def room_response(rng: random.Random, rt60: float) -> np.ndarray:
    """A small synthetic room: a direct path and exponentially decaying noise."""
    length = max(1, int(rt60 * SAMPLE_RATE))
    nprng = np.random.default_rng(rng.getrandbits(32))
    t = np.arange(length) / SAMPLE_RATE
    tail = nprng.standard_normal(length) * np.exp(-6.9 * t / rt60)
    tail[: int(0.002 * SAMPLE_RATE)] = 0.0
    response = 0.25 * tail / max(1e-9, np.sqrt(np.sum(tail ** 2)))
    response[0] = 1.0
    return response.astype(np.float32)


def _fft_convolve(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    n = a.size + b.size - 1
    size = _smooth_size(n)
    return np.fft.irfft(np.fft.rfft(a, size) * np.fft.rfft(b, size), size)[:n]


def _moving_average(x: np.ndarray, width: int) -> np.ndarray:
    """Centred mean over `width` samples (shorter at the ends)."""
    total = np.concatenate([[0.0], np.cumsum(x, dtype=np.float64)])
    index = np.arange(x.size)
    lo = np.clip(index - width // 2, 0, x.size)
    hi = np.clip(index + width - width // 2, 0, x.size)
    return ((total[hi] - total[lo]) / np.maximum(1, hi - lo)).astype(x.dtype)


def augment(samples: np.ndarray, rng: random.Random, noise_probability: float = 0.5,
            reverb_probability: float = 0.3) -> np.ndarray:
    """Reverberation and noise at a random level; the result keeps the input's length."""
    out = samples.astype(np.float32)
    if rng.random() < reverb_probability:
        response = room_response(rng, rng.uniform(0.15, 0.5))
        out = _fft_convolve(out, response)[: samples.size].astype(np.float32)
    if rng.random() < noise_probability:
        nprng = np.random.default_rng(rng.getrandbits(32))
        noise = nprng.standard_normal(out.size).astype(np.float32)
        if rng.random() < 0.5:  # brown-ish noise: hum and rumble rather than hiss
            noise = np.cumsum(noise)
            noise -= _moving_average(noise, 400)
        signal_power = float(np.mean(out ** 2)) + 1e-10
        noise_power = float(np.mean(noise ** 2)) + 1e-10
        snr_db = rng.uniform(10.0, 35.0)
        out = out + noise * np.sqrt(signal_power / noise_power / 10 ** (snr_db / 10))
    peak = float(np.max(np.abs(out))) if out.size else 0.0
    if peak > 0.99:
        out = out * (0.99 / peak)
    return out.astype(np.float32)


def pad(samples: np.ndarray, rng: random.Random, lead: Tuple[float, float] = (0.05, 0.4),
        trail: Tuple[float, float] = (0.2, 0.6)) -> np.ndarray:
    """Silence before and after, so that speech never touches the edges of the audio."""
    before = np.zeros(int(rng.uniform(*lead) * SAMPLE_RATE), dtype=np.float32)
    after = np.zeros(int(rng.uniform(*trail) * SAMPLE_RATE), dtype=np.float32)
    return np.concatenate([before, samples.astype(np.float32), after])


def utterance(text: str, reading: Reading, rng: Optional[random.Random] = None, clean: bool = False) -> np.ndarray:
    """One padded utterance; augmented unless `clean` or no generator is given."""
    rng = rng or random.Random(0)
    audio = pad(synthesize(text, reading), rng)
    return audio if clean else augment(audio, rng)


def write_wav(path: str, samples: np.ndarray, rate: int = SAMPLE_RATE) -> None:
    """16-bit mono WAV, written to a temporary name and renamed into place."""
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).round().astype("<i2")
    temporary = path + ".part"
    with wave.open(temporary, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    os.replace(temporary, path)


def read_wav(path: str) -> np.ndarray:
    with open(path, "rb") as f:
        samples, rate = _decode_wav(f.read())
    return _resample(samples, rate, SAMPLE_RATE)


if __name__ == "__main__":
    train, heldout = sentences()
    tv, hv = voice_split()
    print(f"{len(train)} training sentences, {len(heldout)} held-out sentences; "
          f"{len(tv)} training voices, {len(hv)} held-out voices")
