#pragma once

// Synthetic two-track calls for the echo canceller's tests and benchmark: speech-like far and near
// talkers, a room between loudspeaker and microphone with a known delay, and a faint noise floor.
// Everything is generated from fixed seeds, so a scene is the same on every run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace quillet::test {

// splitmix64: small, and the same sequence on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double gaussian() {
        const double u = std::max(uniform(), 1e-300);
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * uniform());
    }

private:
    std::uint64_t state_;
};

constexpr int sceneRate = 16000;

inline std::vector<float> whiteNoise(std::size_t n, std::uint64_t seed, double rms) {
    Random random(seed);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(rms * random.gaussian());
    return x;
}

// Syllables of voiced harmonics and breath noise through two moving formant resonators, with
// raised-cosine envelopes and short gaps, only inside the given talk spurts (seconds).
inline std::vector<float> speechLike(double seconds, const std::vector<std::pair<double, double>>& spurts,
                                     std::uint64_t seed, double rms) {
    const auto n = static_cast<std::size_t>(seconds * sceneRate);
    std::vector<float> x(n, 0.0f);
    Random random(seed);
    for (const auto& [from, to] : spurts) {
        double t = from;
        while (t < to) {
            const double length = random.uniform(0.08, 0.28);
            const double end = std::min(t + length, to);
            const double f0 = random.uniform(95.0, 210.0);
            const double f1 = random.uniform(300.0, 850.0);
            const double f2 = random.uniform(900.0, 2600.0);
            const double voiced = random.uniform(0.5, 1.0);
            const double r = 0.985;
            double phase = 0.0, a1 = 0.0, a2 = 0.0, b1 = 0.0, b2 = 0.0;
            const auto first = static_cast<std::size_t>(t * sceneRate);
            const auto last = std::min(static_cast<std::size_t>(end * sceneRate), n);
            for (std::size_t i = first; i < last; ++i) {
                const double u = static_cast<double>(i - first) / std::max<double>(last - first, 1);
                const double f0t = f0 * (1.0 + 0.1 * std::sin(std::numbers::pi * u));
                phase += 2.0 * std::numbers::pi * f0t / sceneRate;
                double pulse = 0.0;
                for (int h = 1; h * f0t < 3800.0; ++h) pulse += std::sin(h * phase) / h;
                const double excitation = voiced * pulse + (1.0 - voiced) * 2.0 * random.gaussian();
                const double w1 = 2.0 * std::numbers::pi * f1 / sceneRate;
                const double w2 = 2.0 * std::numbers::pi * f2 / sceneRate;
                const double y1 = excitation + 2.0 * r * std::cos(w1) * a1 - r * r * a2;
                a2 = a1;
                a1 = y1;
                const double y2 = excitation + 2.0 * r * std::cos(w2) * b1 - r * r * b2;
                b2 = b1;
                b1 = y2;
                const double envelope = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * u);
                x[i] = static_cast<float>(envelope * (0.02 * y1 + 0.012 * y2));
            }
            t = end + random.uniform(0.02, 0.09);
        }
    }
    double energy = 0.0;
    std::size_t active = 0;
    for (const auto& [from, to] : spurts) {
        for (auto i = static_cast<std::size_t>(from * sceneRate); i < std::min(n, static_cast<std::size_t>(to * sceneRate)); ++i) {
            energy += static_cast<double>(x[i]) * x[i];
            ++active;
        }
    }
    const double scale = active > 0 && energy > 0.0 ? rms / std::sqrt(energy / static_cast<double>(active)) : 0.0;
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// A loudspeaker-to-microphone path: silence for `delay` samples, a dominant direct sound, a few weaker
// early reflections and a faint exponentially decaying tail (RT60 `rt60` seconds), `tail` samples long.
inline std::vector<float> roomResponse(std::size_t delay, std::size_t tail, double rt60, double gain, std::uint64_t seed) {
    Random random(seed);
    std::vector<double> h(tail, 0.0);
    h[0] = 1.0;
    for (int k = 0; k < 6; ++k) {
        const auto at = static_cast<std::size_t>(random.uniform(0.002, 0.025) * sceneRate);
        if (at < tail) h[at] += random.uniform(-0.3, 0.3);
    }
    const double tau = rt60 / 6.908 * sceneRate;
    for (std::size_t i = 8; i < tail; ++i) h[i] += 0.05 * random.gaussian() * std::exp(-static_cast<double>(i) / tau);
    double energy = 0.0;
    for (double v : h) energy += v * v;
    std::vector<float> out(delay + tail, 0.0f);
    for (std::size_t i = 0; i < tail; ++i) out[delay + i] = static_cast<float>(gain * h[i] / std::sqrt(energy));
    return out;
}

inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t k = 0; k < h.size(); ++k) {
        const float hk = h[k];
        if (hk == 0.0f) continue;
        for (std::size_t n = k; n < x.size(); ++n) y[n] += hk * x[n - k];
    }
    return y;
}

struct EchoScene {
    double seconds = 0.0;
    std::size_t delay = 0;        // samples from the reference to the echo's direct sound
    std::vector<float> far;       // the reference (call audio)
    std::vector<float> near;      // the talker in the room, as the microphone hears them
    std::vector<float> echo;      // the far end as the microphone hears it
    std::vector<float> mic;       // near + echo + noise
    std::vector<std::pair<double, double>> farSpurts, nearSpurts;

    bool farTalks(std::size_t i) const { return inside(farSpurts, i); }
    bool nearTalks(std::size_t i) const { return inside(nearSpurts, i); }

private:
    static bool inside(const std::vector<std::pair<double, double>>& spurts, std::size_t i) {
        const double t = static_cast<double>(i) / sceneRate;
        return std::any_of(spurts.begin(), spurts.end(), [t](const auto& s) { return t >= s.first && t < s.second; });
    }
};

// The standard layout of a call of `seconds`: the far end talks most of the time, the near end now and
// then, partly over it.
inline EchoScene sceneLayout(double seconds, double delayMs) {
    EchoScene scene;
    scene.seconds = seconds;
    scene.delay = static_cast<std::size_t>(delayMs * sceneRate / 1000.0);
    const double s = seconds;
    scene.farSpurts = {{0.3, 0.32 * s}, {0.35 * s, 0.57 * s}, {0.62 * s, s}};
    scene.nearSpurts = {{0.25 * s, 0.32 * s}, {0.575 * s, 0.61 * s}, {0.8 * s, 0.88 * s}};
    return scene;
}

// Given the two talkers, plays the far end through the room and mixes the microphone.
inline void assemble(EchoScene& scene, std::vector<float> far, std::vector<float> near, std::uint64_t seed) {
    const auto n = static_cast<std::size_t>(scene.seconds * sceneRate);
    far.resize(n, 0.0f);
    near.resize(n, 0.0f);
    // Call audio is rarely digital silence between words: a line-noise floor at -60 dBFS.
    const std::vector<float> line = whiteNoise(n, seed * 7 + 5, 1e-3);
    for (std::size_t i = 0; i < n; ++i) far[i] += line[i];
    scene.far = std::move(far);
    scene.near = std::move(near);
    scene.echo = convolve(scene.far, roomResponse(scene.delay, 2400, 0.2, 0.5, seed * 7 + 3));
    const std::vector<float> noise = whiteNoise(n, seed * 7 + 4, 1e-4);
    scene.mic.resize(n);
    for (std::size_t i = 0; i < n; ++i) scene.mic[i] = scene.near[i] + scene.echo[i] + noise[i];
}

// A call of `seconds` (at least 20) with a `delayMs` echo path between speech-like talkers.
inline EchoScene makeScene(double seconds, double delayMs, std::uint64_t seed = 1) {
    EchoScene scene = sceneLayout(seconds, delayMs);
    assemble(scene, speechLike(seconds, scene.farSpurts, seed * 7 + 1, 0.1),
             speechLike(seconds, scene.nearSpurts, seed * 7 + 2, 0.06), seed);
    return scene;
}

// Echo return loss enhancement in dB where only the far end talks, after the first two seconds.
inline double erleDb(const EchoScene& scene, const std::vector<float>& out) {
    double in = 0.0, left = 0.0;
    for (std::size_t i = 2 * sceneRate; i < std::min(out.size(), scene.mic.size()); ++i) {
        if (!scene.farTalks(i) || scene.nearTalks(i)) continue;
        in += static_cast<double>(scene.mic[i]) * scene.mic[i];
        left += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * std::log10(in / std::max(left, 1e-20));
}

// Level of the output against the near talker's, in dB, where only the near end talks.
inline double nearLevelDb(const EchoScene& scene, const std::vector<float>& out) {
    double near = 0.0, kept = 0.0;
    for (std::size_t i = 0; i < std::min(out.size(), scene.mic.size()); ++i) {
        if (scene.farTalks(i) || !scene.nearTalks(i)) continue;
        near += static_cast<double>(scene.near[i]) * scene.near[i];
        kept += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * std::log10(std::max(kept, 1e-20) / std::max(near, 1e-20));
}

// Near talker against everything else in the output (echo left and distortion), in dB, where both talk.
inline double doubleTalkDb(const EchoScene& scene, const std::vector<float>& out) {
    double near = 0.0, error = 0.0;
    for (std::size_t i = 0; i < std::min(out.size(), scene.mic.size()); ++i) {
        if (!scene.farTalks(i) || !scene.nearTalks(i)) continue;
        near += static_cast<double>(scene.near[i]) * scene.near[i];
        const double d = static_cast<double>(out[i]) - scene.near[i];
        error += d * d;
    }
    return 10.0 * std::log10(std::max(near, 1e-20) / std::max(error, 1e-20));
}

}  // namespace quillet::test
