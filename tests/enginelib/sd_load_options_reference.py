#!/usr/bin/python3
"""Plain numpy references of the image engine's load options, written from
the formats' definitions and independent of the engine's code. Results are
written as float32 files.

sd_load_options_reference.py lora MODEL LORA MULTIPLIER MODULE TENSOR PART OUT
    The checkpoint tensor TENSOR with the LoRA module MODULE merged:
    W += MULTIPLIER * alpha / rank * up @ down (alpha = rank when the file
    has none), both factors flattened to matrices; PART 0, 1 or 2 adds to
    that third of the rows only (a fused q/k/v projection), -1 to all of
    them. OUT receives the merged tensor in the file's order.
sd_load_options_reference.py taesd MODEL X OUT
    The TAESD decoder on the latent X (as sd_reference.py reads images):
    clamp tanh(x / 3) * 3, conv and ReLU, three stages of three residual
    blocks, a nearest doubling and a bias-free conv, a last block, the conv
    to RGB, clamped to [0, 1]. OUT receives 3 x 8h x 8w values.
"""
import sys

import numpy as np

from sd_reference import conv2d, read_image, read_safetensors


def lora(model, lora_file, multiplier, module, tensor, part, out):
    w = read_safetensors(model)[tensor].copy()
    t = read_safetensors(lora_file)
    up = t[module + ".lora_up.weight"]
    down = t[module + ".lora_down.weight"]
    rank = down.shape[0]
    alpha = float(t[module + ".alpha"].reshape(-1)[0]) if (module + ".alpha") in t else float(rank)
    delta = up.reshape(up.shape[0], rank) @ down.reshape(rank, -1) * float(multiplier) * alpha / rank
    flat = w.reshape(w.shape[0], -1)
    part = int(part)
    rows = slice(None) if part < 0 else slice(part * delta.shape[0], (part + 1) * delta.shape[0])
    flat[rows] += delta
    flat.astype("<f4").tofile(out)


def taesd(model, x_file, out):
    t = read_safetensors(model)
    relu = lambda v: np.maximum(v, 0.0)
    conv = lambda v, n: conv2d(v, t[n + ".weight"], t.get(n + ".bias", np.zeros(t[n + ".weight"].shape[0])), 1)

    def block(v, i):
        h = relu(conv(v, "%d.conv.0" % i))
        h = relu(conv(h, "%d.conv.2" % i))
        return relu(conv(h, "%d.conv.4" % i) + v)

    x = np.tanh(read_image(x_file) / 3.0) * 3.0
    x = relu(conv(x, "1"))
    for at in (3, 8, 13):
        for i in range(3):
            x = block(x, at + i)
        x = conv(x.repeat(2, axis=1).repeat(2, axis=2), str(at + 4))
    x = block(x, 18)
    np.clip(conv(x, "19"), 0.0, 1.0).astype("<f4").tofile(out)


if __name__ == "__main__":
    {"lora": lora, "taesd": taesd}[sys.argv[1]](*sys.argv[2:])
