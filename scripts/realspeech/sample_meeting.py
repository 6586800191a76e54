"""A sample meeting for the engine's `meeting` command: a microphone track and a call track of synthetic
speech, with the reference transcript and speaker turns.

Three held-out voices (variants that neither the recogniser nor the diarizer heard in training) read
held-out sentences: the user on the microphone, two callers taking turns on the call, now and then
talking over each other. The microphone also picks up the call from the loudspeaker: the call track
late by some tens of milliseconds, quieter, thinned at both ends of the spectrum and coloured by the room.

    /usr/bin/python3 scripts/realspeech/sample_meeting.py [--out Models]

writes <out>/sample-meeting/ (mic.flac, system.flac, transcript.tsv, speakers.turns, README) and rewrites
<out>/SHA256SUMS. The same Debian packages give the same files.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import conversations as conv  # noqa: E402
import speech_data as sd  # noqa: E402

SEED = 20260415
FOLDER = "sample-meeting"
RATE = sd.SAMPLE_RATE
SECONDS = 150.0         # turns start until this time; the last one may run a little past it

USER = "me"
CALLERS = ("caller1", "caller2")
# A speaker is a held-out voice read at its own rate, pitch and loudness.
SPEAKERS = {
    USER: sd.Reading(voice=sd.Voice("en-gb", "m4"), rate=155, pitch=40, amplitude=120, gap=0),
    "caller1": sd.Reading(voice=sd.Voice("en-us", "f3"), rate=165, pitch=60, amplitude=110, gap=0),
    "caller2": sd.Reading(voice=sd.Voice("en-gb-scotland", "david"), rate=145, pitch=30, amplitude=110, gap=1),
}

ECHO_DELAY = 0.045      # seconds from the call track to its echo in the microphone
ECHO_GAIN = 0.3         # about -10 dB
CALLER_OVERLAP = 0.35   # chance that a caller following the other caller starts before that one ends


def check_voices():
    """Every voice is held out and its variant is never heard in training (the recogniser and the diarizer
    both train on `train_voices()` only); no two speakers share a variant."""
    heldout = set(sd.heldout_voices())
    trained_variants = {v.variant for v in sd.train_voices()}
    for name, reading in SPEAKERS.items():
        if reading.voice not in heldout or reading.voice.variant in trained_variants:
            raise SystemExit(f"{name}: {reading.voice.name} is heard in training")
    if len({r.voice.variant for r in SPEAKERS.values()}) != len(SPEAKERS):
        raise SystemExit("two speakers share a voice variant")


def next_speaker(rng, history):
    """Who speaks next, and whether they start before the previous speaker ends. The callers open; the
    user speaks after one or two caller turns; only a caller talks over the other caller."""
    if not history or history[-1] == USER:
        return rng.choice(CALLERS), False
    if len(history) >= 2 and history[-2] != USER or rng.random() < 0.5:
        return USER, False
    other = next(c for c in CALLERS if c != history[-1])
    return other, rng.random() < CALLER_OVERLAP


def spoken(text, reading):
    """The sentence read aloud, trimmed to its speech with 50 ms either side, and its activity per 10 ms."""
    samples = sd.synthesize(text, reading)
    activity = conv.speech_activity(samples)
    first, last = np.flatnonzero(activity)[[0, -1]]
    lo, hi = max(0, first - 5), min(len(activity), last + 6)
    return samples[lo * conv.ACTIVITY_HOP: hi * conv.ACTIVITY_HOP], activity[lo:hi]


def conversation(rng):
    """Each speaker's own track, its speech activity per 10 ms, and the transcript: (speaker, start, end,
    text) per sentence, the times bounding its voiced part."""
    _, heldout_sentences = sd.sentences()
    pool = sorted(heldout_sentences)
    rng.shuffle(pool)
    room = int((SECONDS + 30) * RATE)
    tracks = {name: np.zeros(room, np.float32) for name in SPEAKERS}
    activity = {name: np.zeros(room // conv.ACTIVITY_HOP, bool) for name in SPEAKERS}
    transcript = []
    history = []
    step = rng.uniform(0.5, 1.0) * 100    # in 10 ms steps
    end = 0
    while step < SECONDS * 100:
        speaker, overlapping = next_speaker(rng, history)
        at = int(round(end - rng.uniform(30, 70))) if overlapping else int(round(step))
        for _ in range(1 if rng.random() < 0.6 else 2):
            text = pool.pop()
            samples, act = spoken(text, SPEAKERS[speaker])
            start = at * conv.ACTIVITY_HOP
            tracks[speaker][start: start + len(samples)] += samples
            activity[speaker][at: at + len(act)] |= act
            voiced = np.flatnonzero(act)
            transcript.append((speaker, (at + voiced[0]) / 100, (at + voiced[-1] + 1) / 100, text))
            turn_end = at + len(act)
            at = turn_end + int(rng.uniform(25, 50))
        end = max(end, turn_end)
        history.append(speaker)
        step = end + rng.uniform(40, 120)
    length = (end + 50) * conv.ACTIVITY_HOP
    return ({k: v[:length] for k, v in tracks.items()}, {k: v[: end + 50] for k, v in activity.items()},
            sorted(transcript, key=lambda row: (row[1], row[0])), length)


def loudspeaker_in_room(call, rng):
    """The call as the microphone hears it from a loudspeaker across the room."""
    # A small loudspeaker gives little below 120 Hz, and the room's air and furnishing little above 7 kHz.
    sos = signal.butter(2, [120, 7000], btype="bandpass", fs=RATE, output="sos")
    thinned = signal.sosfilt(sos, call)
    echo = signal.fftconvolve(thinned, sd.room_response(rng, 0.3))[: len(call)]
    delay = int(round(ECHO_DELAY * RATE))
    return ECHO_GAIN * np.concatenate([np.zeros(delay), echo[: len(call) - delay]])


def mix(tracks, rng):
    user = tracks[USER]
    call = sum(tracks[c] for c in CALLERS)
    nprng = np.random.default_rng(rng.getrandbits(32))
    near = signal.fftconvolve(user, sd.room_response(rng, 0.2))[: len(user)]
    mic = near + loudspeaker_in_room(call, rng) + nprng.normal(0, 10 ** (-70 / 20), len(user))
    system = call + nprng.normal(0, 10 ** (-85 / 20), len(call))
    peak = max(np.abs(mic).max(), np.abs(system).max())
    scale = min(1.0, 0.9 / peak)
    return (mic * scale).astype(np.float32), (system * scale).astype(np.float32)


def write_flac(path, samples):
    """16 kHz mono 16-bit FLAC, bit-exact (no encoder tag or time stamp), renamed into place."""
    with tempfile.TemporaryDirectory() as work:
        wav = os.path.join(work, "track.wav")
        sd.write_wav(wav, samples)
        temporary = path + ".part"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-map_metadata", "-1",
                        "-fflags", "+bitexact", "-flags:a", "+bitexact", "-c:a", "flac",
                        "-compression_level", "8", "-f", "flac", temporary], check=True)
        os.replace(temporary, path)


def write_text(path, text):
    with open(path + ".part", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".part", path)


README = """A sample meeting of synthetic speech for `quillet-engine meeting --mic mic.flac --system system.flac`.
Made by scripts/realspeech/sample_meeting.py (fixed seed); 16 kHz mono 16-bit FLAC, {seconds:.1f} s.

Three voices that no model here was trained on read sentences held out of training:
  me       {me}, the user, on the microphone
  caller1  {caller1}, on the call
  caller2  {caller2}, on the call
The callers take turns and now and then talk over each other; the user speaks between their turns.
system.flac is the call. mic.flac is the user in a small room plus the call's echo from the loudspeaker:
{delay:.0f} ms late, about {gain:.0f} dB, band-limited to 120-7000 Hz and reverberant.

transcript.tsv: one sentence a line, tab-separated: speaker, start and end seconds of its speech, text
(lower case, no punctuation).
speakers.turns: one turn a line: speaker, start seconds, end seconds (a pause of up to 0.3 s inside a
sentence counts as speech).
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                      "Models"), help="the models folder")
    args = parser.parse_args()
    if not shutil.which("ffmpeg"):
        raise SystemExit("ffmpeg is needed to write FLAC")
    check_voices()
    rng = random.Random(SEED)
    tracks, activity, transcript, length = conversation(rng)
    mic, system = mix(tracks, rng)

    folder = os.path.join(os.path.abspath(args.out), FOLDER)
    os.makedirs(folder, exist_ok=True)
    write_flac(os.path.join(folder, "mic.flac"), mic)
    write_flac(os.path.join(folder, "system.flac"), system)
    write_text(os.path.join(folder, "transcript.tsv"),
               "".join(f"{s}\t{a:.2f}\t{b:.2f}\t{text}\n" for s, a, b, text in transcript))
    names = list(SPEAKERS)
    turns = conv.reference_turns(np.stack([activity[n] for n in names]), names)
    write_text(os.path.join(folder, "speakers.turns"), "".join(f"{s} {a:.2f} {b:.2f}\n" for s, a, b in turns))
    write_text(os.path.join(folder, "README"), README.format(
        seconds=length / RATE, delay=ECHO_DELAY * 1000, gain=20 * np.log10(ECHO_GAIN),
        **{name: reading.voice.name for name, reading in SPEAKERS.items()}))
    bundle.write_checksums(os.path.abspath(args.out))
    words = sum(len(row[3].split()) for row in transcript)
    print(f"{folder}: {length / RATE:.1f} s, {len(transcript)} sentences, {words} words, {len(turns)} turns")


if __name__ == "__main__":
    main()
