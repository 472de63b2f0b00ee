// Spectra to samples and samples to a WAV file (see speech_audio.h).
#include "speech/speech_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/wav.h"

namespace {

using cd = std::complex<double>;

int smallest_factor(int n) {
    for (int p : {2, 3, 5})
        if (n % p == 0) return p;
    return n;
}

// Mixed-radix decimation in time: split into p interleaved sub-sequences,
// transform each, combine with twiddles. A prime length above 5 is summed
// directly. `tw` holds e^{2 pi i j / N} for the top-level length N;
// `scratch` has room for 2n values (each level takes n, its children the rest).
void idft_rec(const cd *in, size_t stride, int n, cd *out, const std::vector<cd> &tw, cd *scratch) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const size_t N = tw.size(), step = N / (size_t)n;
    const int p = smallest_factor(n);
    if (p == n) {
        for (int k = 0; k < n; k++) {
            cd acc = 0;
            for (int t = 0; t < n; t++) acc += in[t * stride] * tw[((size_t)k * t % (size_t)n) * step];
            out[k] = acc;
        }
        return;
    }
    const int m = n / p;
    cd *sub = scratch;
    for (int r = 0; r < p; r++) idft_rec(in + r * stride, stride * p, m, sub + (size_t)r * m, tw, scratch + n);
    for (int k = 0; k < n; k++) {
        cd acc = sub[k % m];
        for (int r = 1; r < p; r++) acc += sub[(size_t)r * m + k % m] * tw[((size_t)r * k % (size_t)n) * step];
        out[k] = acc;
    }
}

// The twiddles of one length, made once per thread and kept for the next frame.
const std::vector<cd> &twiddles(size_t n) {
    thread_local std::vector<cd> tw;
    if (tw.size() != n) {
        tw.resize(n);
        for (size_t j = 0; j < n; j++) tw[j] = std::polar(1.0, 2 * M_PI * (double)j / (double)n);
    }
    return tw;
}

} // namespace

void inverse_dft(std::vector<cd> &x) {
    if (x.size() < 2) return;
    const size_t n = x.size();
    std::vector<cd> out(n), scratch(2 * n);
    idft_rec(x.data(), 1, (int)n, out.data(), twiddles(n), scratch.data());
    x.swap(out);
}

std::vector<double> inverse_real_dft(const std::vector<cd> &bins, int n_fft) {
    std::vector<cd> full((size_t)n_fft);
    const int half = n_fft / 2;
    for (int k = 0; k <= half && k < (int)bins.size(); k++) {
        full[(size_t)k] = bins[(size_t)k];
        if (k > 0 && k < n_fft - k) full[(size_t)(n_fft - k)] = std::conj(bins[(size_t)k]);
    }
    // The bins at 0 and n/2 of a real signal are real.
    full[0] = full[0].real();
    if (n_fft % 2 == 0) full[(size_t)half] = full[(size_t)half].real();
    inverse_dft(full);
    std::vector<double> out((size_t)n_fft);
    for (int t = 0; t < n_fft; t++) out[(size_t)t] = full[(size_t)t].real() / n_fft;
    return out;
}

std::vector<float> spectra_to_audio(const float *spectra, int frames, int width) {
    const int bins = width / 2;
    const int n_fft = (bins - 1) * 2;
    if (frames <= 0 || n_fft < 4) return {};
    const int hop = n_fft / 4;
    const int pad = (n_fft - hop) / 2;
    std::vector<double> window((size_t)n_fft);
    for (int i = 0; i < n_fft; i++) window[(size_t)i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / n_fft);

    // Overlap-add over the full span, then cut the padding at both ends.
    const size_t span = (size_t)(frames - 1) * hop + n_fft;
    std::vector<double> sum(span, 0.0), env(span, 0.0);
    std::vector<cd> spectrum((size_t)bins);
    for (int f = 0; f < frames; f++) {
        const float *row = spectra + (size_t)f * width;
        for (int k = 0; k < bins; k++) {
            // The decoder's magnitudes are logarithms; very large ones are clipped.
            double mag = std::exp(std::min<double>(row[k], std::log(100.0)));
            double phase = row[bins + k];
            if (!std::isfinite(mag)) mag = 0;
            if (!std::isfinite(phase)) phase = 0;
            spectrum[(size_t)k] = std::polar(mag, phase);
        }
        const std::vector<double> frame = inverse_real_dft(spectrum, n_fft);
        const size_t at = (size_t)f * hop;
        for (int i = 0; i < n_fft; i++) {
            sum[at + i] += frame[(size_t)i] * window[(size_t)i];
            env[at + i] += window[(size_t)i] * window[(size_t)i];
        }
    }
    std::vector<float> out((size_t)frames * hop);
    for (size_t i = 0; i < out.size(); i++) {
        const size_t j = i + pad;
        out[i] = env[j] > 1e-11 ? (float)(sum[j] / env[j]) : 0.0f;
    }
    return out;
}

std::string wav_file(const std::vector<float> &samples, int sample_rate) {
    PcmAudio pcm;
    pcm.rate = sample_rate;
    pcm.samples.reserve(samples.size());
    for (float s : samples) {
        const float c = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
        pcm.samples.push_back((int16_t)std::lrint(c * 32767.0f));
    }
    return pcm_to_wav(pcm);
}
