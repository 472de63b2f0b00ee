// From the audio decoder's spectra to a WAV file: the inverse short-time
// Fourier transform (Hann window, overlap-add) and the 16-bit PCM writer.
#pragma once

#include <complex>
#include <string>
#include <vector>

constexpr int kSpeechSampleRate = 24000;

// In-place inverse discrete Fourier transform, unscaled:
// x[t] = sum_k X[k] e^{+2 pi i k t / n}. Fast for sizes made of the factors
// 2, 3 and 5; any other size works too, more slowly.
void inverse_dft(std::vector<std::complex<double>> &x);

// One frame's real samples (n_fft of them) from its n_fft/2+1 bins.
std::vector<double> inverse_real_dft(const std::vector<std::complex<double>> &bins, int n_fft);

// Audio samples from `frames` spectra of `width` values each, as the decoder
// gives them: the first half of a row the log-magnitudes of the n_fft/2+1
// bins, the second half their phases (so n_fft = width - 2). Frames are
// windowed with a periodic Hann window, overlap-added every n_fft/4 samples
// and divided by the summed squared window; the result holds frames * hop
// samples, centred as the decoder's training had it.
std::vector<float> spectra_to_audio(const float *spectra, int frames, int width);

// A mono 16-bit PCM WAV file of the samples (clipped to -1..1).
std::string wav_file(const std::vector<float> &samples, int sample_rate = kSpeechSampleRate);
