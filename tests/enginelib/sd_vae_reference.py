#!/usr/bin/python3
"""A plain numpy reference of the SD 1.x/2.x VAE (the AutoencoderKL of latent
diffusion), written from the model's definition and independent of the
engine's ggml code. It uses sd_reference.py's readers, GroupNorm and conv.
Images are files as sd_reference.py reads them (three int32: channels,
height, width, then float32 values); results are written as float32 values.

sd_vae_reference.py decode MODEL PREFIX LATENT OUT
    LATENT (4 x h x w, in the scaled latent space) through the decoder under
    PREFIX (e.g. "first_stage_model."): OUT receives 3 x 8h x 8w values,
    nominally in [-1, 1], unclamped.
sd_vae_reference.py tiled MODEL PREFIX LATENT TILE OVERLAP OUT
    The same, decoded in tiles of TILE x TILE latent pixels that overlap by at
    least OVERLAP (the last tile of a row or column flush with the edge), each
    decoded alone, blended with weights rising linearly over the OVERLAP * 8
    pixels next to an edge that another tile covers (from 0.5 / ramp at the
    edge pixel), then divided by the summed weights.
sd_vae_reference.py encode MODEL PREFIX IMAGE OUT
    IMAGE (3 x H x W, in [-1, 1]) through the encoder: OUT receives the mean
    of the latent distribution times the scale factor, 4 x H/8 x W/8.
sd_vae_reference.py decode_shifted|encode_shifted MODEL PREFIX IN SCALE SHIFT OUT
    The same for the latent spaces of SD 3.x and Flux (any channel count):
    the decoder takes latent / SCALE + SHIFT, the encoder gives (mean - SHIFT)
    * SCALE. A VAE without quant_conv / post_quant_conv skips them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sd_reference import conv2d, group_norm, read_image, read_safetensors, silu  # noqa: E402

SCALE = 0.18215
EPS = 1e-6


def norm(t, p, x):
    return group_norm(x, t[p + ".weight"], t[p + ".bias"], eps=EPS)


def conv(t, p, x, pad):
    return conv2d(x, t[p + ".weight"], t[p + ".bias"], pad)


def block(t, p, x):
    """The VAE's resnet block: no timestep embedding."""
    h = conv(t, p + ".conv1", silu(norm(t, p + ".norm1", x)), 1)
    h = conv(t, p + ".conv2", silu(norm(t, p + ".norm2", h)), 1)
    if (p + ".nin_shortcut.weight") in t:
        x = conv(t, p + ".nin_shortcut", x, 0)
    return x + h


def attn(t, p, x):
    """Single-head self-attention over the pixels, 1x1 conv projections."""
    c, h, w = x.shape
    y = norm(t, p + ".norm", x)

    def proj(name, v):
        m = t[p + "." + name + ".weight"].reshape(c, c)
        return m @ v.reshape(c, h * w) + t[p + "." + name + ".bias"][:, None]

    q, k, v = proj("q", y), proj("k", y), proj("v", y)  # (c, tokens)
    s = q.T @ k / np.sqrt(c)  # (queries, keys)
    s = np.exp(s - s.max(axis=1, keepdims=True))
    s /= s.sum(axis=1, keepdims=True)
    o = v @ s.T  # (c, queries)
    return x + proj("proj_out", o).reshape(c, h, w)


def middle(t, p, x):
    return block(t, p + ".block_2", attn(t, p + ".attn_1", block(t, p + ".block_1", x)))


def count(t, fmt):
    n = 0
    while any(k.startswith(fmt % n) for k in t):
        n += 1
    return n


def decode(path, prefix, latent_file, out):
    decode_of(read_safetensors(path), prefix, read_image(latent_file)).astype("<f4").tofile(out)


def decode_shifted(path, prefix, latent_file, scale, shift, out):
    t = read_safetensors(path)
    decode_of(t, prefix, read_image(latent_file), float(scale), float(shift)).astype("<f4").tofile(out)


def decode_of(t, prefix, z, scale=SCALE, shift=0.0):
    d = prefix + "decoder."
    x = z / scale + shift
    if (prefix + "post_quant_conv.weight") in t:
        x = conv(t, prefix + "post_quant_conv", x, 0)
    x = middle(t, d + "mid", conv(t, d + "conv_in", x, 1))
    levels = count(t, d + "up.%d.")
    for lv in reversed(range(levels)):
        for b in range(count(t, d + "up.%d.block.%%d." % lv)):
            x = block(t, d + "up.%d.block.%d" % (lv, b), x)
        if lv > 0:
            x = conv(t, d + "up.%d.upsample.conv" % lv, x.repeat(2, axis=1).repeat(2, axis=2), 1)
    return conv(t, d + "conv_out", silu(norm(t, d + "norm_out", x)), 1)


def tiled(path, prefix, latent_file, tile, overlap, out):
    t = read_safetensors(path)
    z = read_image(latent_file)
    tile, overlap = int(tile), int(overlap)
    _, lh, lw = z.shape

    def starts(n):
        if n <= tile:
            return [0]
        s = list(range(0, n - tile, tile - overlap))
        return s + [n - tile]

    def ramp(n, before, after):
        r = overlap * 8
        i = np.arange(n) + 0.5
        w = np.ones(n)
        if r > 0 and before:
            w = np.minimum(w, i / r)
        if r > 0 and after:
            w = np.minimum(w, (n - i) / r)
        return w

    ys, xs = starts(lh), starts(lw)
    acc = np.zeros((3, lh * 8, lw * 8))
    wsum = np.zeros((lh * 8, lw * 8))
    for j, y0 in enumerate(ys):
        for i, x0 in enumerate(xs):
            part = z[:, y0:y0 + tile, x0:x0 + tile]
            img = decode_of(t, prefix, part)
            w = ramp(img.shape[1], j > 0, j + 1 < len(ys))[:, None] * ramp(img.shape[2], i > 0, i + 1 < len(xs))[None, :]
            acc[:, y0 * 8:y0 * 8 + img.shape[1], x0 * 8:x0 * 8 + img.shape[2]] += img * w
            wsum[y0 * 8:y0 * 8 + img.shape[1], x0 * 8:x0 * 8 + img.shape[2]] += w
    (acc / wsum).astype("<f4").tofile(out)


def encode(path, prefix, image_file, out):
    encode_of(read_safetensors(path), prefix, read_image(image_file)).astype("<f4").tofile(out)


def encode_shifted(path, prefix, image_file, scale, shift, out):
    t = read_safetensors(path)
    encode_of(t, prefix, read_image(image_file), float(scale), float(shift)).astype("<f4").tofile(out)


def encode_of(t, prefix, image, scale=SCALE, shift=0.0):
    e = prefix + "encoder."
    x = conv(t, e + "conv_in", image, 1)
    levels = count(t, e + "down.%d.")
    for lv in range(levels):
        for b in range(count(t, e + "down.%d.block.%%d." % lv)):
            x = block(t, e + "down.%d.block.%d" % (lv, b), x)
        if lv + 1 < levels:
            # Zero padding on the right and bottom only, then stride 2.
            x = conv(t, e + "down.%d.downsample.conv" % lv, np.pad(x, ((0, 0), (0, 1), (0, 1))), 0)[:, ::2, ::2]
    x = middle(t, e + "mid", x)
    x = conv(t, e + "conv_out", silu(norm(t, e + "norm_out", x)), 1)
    if (prefix + "quant_conv.weight") in t:
        x = conv(t, prefix + "quant_conv", x, 0)
    mean = x[: x.shape[0] // 2]
    return (mean - shift) * scale


if __name__ == "__main__":
    {"decode": decode, "tiled": tiled, "encode": encode, "decode_shifted": decode_shifted,
     "encode_shifted": encode_shifted}[sys.argv[1]](*sys.argv[2:])
