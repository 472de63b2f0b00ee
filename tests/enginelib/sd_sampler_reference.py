#!/usr/bin/python3
"""Plain numpy references of the image engine's noise schedule, seeded noise,
samplers and classifier-free guidance, written from the mathematics and
independent of the engine's code. Everything is computed in float64 and
written as float64 files. One run may carry several commands separated by
"--".

sd_sampler_reference.py sigmas OUT
    The 1000 training sigmas of the scaled-linear schedule, timestep 0 first.
sd_sampler_reference.py sampling STEPS OUT
    The sampling sigmas of STEPS steps (STEPS + 1 values, the last 0).
sd_sampler_reference.py t_of_sigma IN OUT / sigma_of_t IN OUT
    The timestep of each sigma in IN (float32 values), or the sigma of each
    timestep, interpolated in log-sigma.
sd_sampler_reference.py noise SEED STREAM N OUT
    N standard normal values: Box-Muller over the 64-bit Mersenne Twister
    seeded with splitmix64(SEED + STREAM * golden).
sd_sampler_reference.py sample STEPS SEED N OUT
    Each of the six samplers (euler, euler a, heun, dpm2, dpm++ 2m, lcm, in
    that order) over STEPS steps on the toy denoiser, from N values of noise
    (stream 0 of SEED) scaled to the first sigma, its own noise from stream 1;
    OUT receives 6 x N values.
sd_sampler_reference.py guided PRED CFG N IN OUT
    The guided denoiser (PRED eps or v) on the toy model at each sigma in IN
    (float32 values), for the toy latents of N values; OUT receives
    len(IN) x N values.
"""
import math
import sys

import numpy as np

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def write(path, a):
    np.asarray(a, dtype="<f8").tofile(path)


def read_f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


# --- the schedule ---

def train_sigmas():
    betas = np.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=np.float64) ** 2
    alphas_cumprod = np.cumprod(1.0 - betas)
    return np.sqrt((1.0 - alphas_cumprod) / alphas_cumprod)


def sigma_of_t(t):
    ls = np.log(train_sigmas())
    return np.exp(np.interp(np.clip(t, 0, 999), np.arange(1000), ls))


def t_of_sigma(sigma):
    ls = np.log(train_sigmas())
    with np.errstate(divide="ignore"):
        lg = np.log(np.maximum(sigma, 0))
    return np.interp(lg, ls, np.arange(1000, dtype=np.float64))


def sampling_sigmas(steps):
    return np.append(sigma_of_t(np.linspace(999, 0, steps)), 0.0)


# --- the noise ---

class MT19937_64:
    n, m = 312, 156

    def __init__(self, seed):
        self.mt = [seed & MASK]
        for i in range(1, self.n):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK)
        self.i = self.n

    def twist(self):
        mt = self.mt
        for i in range(self.n):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % self.n] & 0x7FFFFFFF)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            mt[i] = mt[(i + self.m) % self.n] ^ xa
        self.i = 0

    def __call__(self):
        if self.i >= self.n:
            self.twist()
        y = self.mt[self.i]
        self.i += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK


def splitmix64(z):
    z = (z + GOLDEN) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class Noise:
    def __init__(self, seed, stream):
        self.gen = MT19937_64(splitmix64((seed + stream * GOLDEN) & MASK))
        self.spare = None

    def value(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        u1 = ((self.gen() >> 11) + 1) * 2.0 ** -53
        u2 = (self.gen() >> 11) * 2.0 ** -53
        r = math.sqrt(-2.0 * math.log(u1))
        self.spare = r * math.sin(2 * math.pi * u2)
        return r * math.cos(2 * math.pi * u2)

    def draw(self, n):
        # The engine keeps float32 values.
        return np.array([self.value() for _ in range(n)], dtype=np.float32).astype(np.float64)


# --- the toy models (the test defines the same ones) ---

def toy_denoiser(x, sigma):
    n = len(x)
    j, k = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    w = 0.9 * np.cos(1.3 * j + 0.7 * k + 0.2) / math.sqrt(n)
    b = 0.5 * np.sin(0.37 * np.arange(n) + 1.0)
    return (w @ x) / math.sqrt(sigma * sigma + 1.0) + b * math.sin(sigma)


def toy_model(x_in, t, cond):
    n = len(x_in)
    j, k = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    w = 0.8 * np.sin(0.9 * j - 1.1 * k + 0.4) / math.sqrt(n)
    i = np.arange(n)
    out = (w @ x_in) * (1.0 + t / 500.0) + 0.3 * np.cos(t / 97.0 + i)
    if cond == 1:
        out = out + 0.25 * np.sin(i + t / 200.0)
    return out


def toy_latents(n):
    return 3.0 * np.sin(0.61 * np.arange(n) + 0.3)


# --- the samplers: x(sigma) follows dx/dsigma = (x - D(x, sigma)) / sigma ---

def run_sampler(method, D, x, sig, noise):
    old = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = D(x, s)
        d = (x - den) / s
        if method == "euler" or (method in ("heun", "dpm2") and sn == 0):
            x = x + d * (sn - s)
        elif method == "euler a":
            # eta 1: the variance of a DDIM-like step split into a deterministic
            # part to sigma_down and fresh noise of sigma_up.
            up = min(sn, math.sqrt(sn ** 2 * (s ** 2 - sn ** 2) / s ** 2))
            down = math.sqrt(sn ** 2 - up ** 2)
            x = x + d * (down - s)
            if sn > 0:
                x = x + noise.draw(len(x)) * up
        elif method == "heun":
            x2 = x + d * (sn - s)
            d2 = (x2 - D(x2, sn)) / sn
            x = x + (d + d2) / 2 * (sn - s)
        elif method == "dpm2":
            mid = math.exp((math.log(s) + math.log(sn)) / 2)
            x2 = x + d * (mid - s)
            d2 = (x2 - D(x2, mid)) / mid
            x = x + d2 * (sn - s)
        elif method == "dpm++ 2m":
            # In lambda = -log sigma the solution is x(l') = (sigma'/sigma) x
            # + sigma' * integral of e^l D dl; D taken linear in lambda.
            lam, lam_n = -math.log(s), (-math.log(sn) if sn > 0 else math.inf)
            h = lam_n - lam
            if old is None or sn == 0:
                dd = den
            else:
                r = (lam - (-math.log(sig[i - 1]))) / h
                dd = (1 + 1 / (2 * r)) * den - (1 / (2 * r)) * old
            x = (sn / s) * x + (1 - math.exp(-h)) * dd
            old = den
        elif method == "lcm":
            x = den
            if sn > 0:
                x = x + noise.draw(len(x)) * sn
    return x


METHODS = ["euler", "euler a", "heun", "dpm2", "dpm++ 2m", "lcm"]


def mode_sigmas(out):
    write(out, train_sigmas())


def mode_sampling(steps, out):
    write(out, sampling_sigmas(int(steps)))


def mode_t_of_sigma(inp, out):
    write(out, t_of_sigma(read_f32(inp)))


def mode_sigma_of_t(inp, out):
    write(out, sigma_of_t(read_f32(inp)))


def mode_noise(seed, stream, n, out):
    write(out, Noise(int(seed), int(stream)).draw(int(n)))


def mode_sample(steps, seed, n, out):
    steps, seed, n = int(steps), int(seed), int(n)
    sig = sampling_sigmas(steps)
    x0 = Noise(seed, 0).draw(n) * sig[0]
    write(out, np.concatenate([run_sampler(m, toy_denoiser, x0.copy(), sig, Noise(seed, 1)) for m in METHODS]))


def guided(pred, cfg, x, sigma):
    x_in = x / math.sqrt(sigma ** 2 + 1)
    t = t_of_sigma(sigma)
    out = toy_model(x_in, t, 0)
    if cfg != 1:
        u = toy_model(x_in, t, 1)
        out = u + cfg * (out - u)
    if pred == "eps":
        return x - sigma * out
    # v: x0 = alpha x_t - sigma_t v in the variance-preserving form, here
    # with x = x_t / alpha, alpha = 1 / sqrt(sigma^2 + 1).
    return x / (sigma ** 2 + 1) - sigma / math.sqrt(sigma ** 2 + 1) * out


def mode_guided(pred, cfg, n, inp, out):
    x = toy_latents(int(n))
    write(out, np.concatenate([guided(pred, float(cfg), x, s) for s in read_f32(inp)]))


if __name__ == "__main__":
    modes = {"sigmas": mode_sigmas, "sampling": mode_sampling, "t_of_sigma": mode_t_of_sigma,
             "sigma_of_t": mode_sigma_of_t, "noise": mode_noise, "sample": mode_sample, "guided": mode_guided}
    # Several commands in one run, separated by "--".
    cmd = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            cmd.append(a)
        elif cmd:
            modes[cmd[0]](*cmd[1:])
            cmd = []
