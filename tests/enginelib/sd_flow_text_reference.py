#!/usr/bin/python3
"""Plain numpy references of SD 3.x's and Flux's text conditioning, from the
models' definitions and independent of the engine's ggml code (the CLIP
layers are sd_reference.py's). Weights come from safetensors files; results
are written as float32.

sd_flow_text_reference.py t5 MODEL PREFIX IDS OUT
    The T5 v1.1 encoder under PREFIX: RMS norms (no mean, no bias, eps
    1e-6), self-attention without 1/sqrt(d) scaling plus the relative
    position bias of block 0 (32 bidirectional buckets, max distance 128),
    gated-GELU feed-forward (tanh GELU), final norm. IDS is a comma-separated
    list; OUT receives len(IDS) x width values.
sd_flow_text_reference.py clip MODEL BIGG IDS CLIP_SKIP OUT
    A CLIP encoder file in the Hugging Face layout (text_model.*; BIGG 1:
    exact GELU, 0: quick GELU): the hidden states of the layer CLIP_SKIP
    names without the final norm, then the projected pooled vector
    (text_projection.weight, a linear layer) of the first end token.
sd_flow_text_reference.py sd3 CLIP_L CLIP_G T5 WINDOWS SEQUENCES CLIP_SKIP OUT
    SD 3.x's conditioning. WINDOWS as sd_xl_text_reference.py reads it;
    SEQUENCES an int32 count and length, then per sequence the int32 T5 ids
    and float32 weights. OUT: per window 77 rows of T5's width (CLIP-L's
    states, CLIP-G's (ids padded with 0 after the first end token), zeros),
    then each sequence's T5 rows (emphasis applied per encoder), then CLIP-L's
    pooled vector and CLIP-G's of the first window.
sd_flow_text_reference.py flux CLIP_L T5 WINDOWS SEQUENCES OUT
    Flux's: the T5 rows of the one sequence, then CLIP-L's pooled vector of
    the first window without the projection (all layers, final norm, the end
    token's row).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sd_reference import clip_layer_count, clip_run, layer_norm, names, read_safetensors  # noqa: E402


def bucket(rel):
    """T5's relative position bucket, in single precision as the model's code computes it."""
    half, exact = 16, 8
    b = half if rel > 0 else 0
    n = abs(rel)
    if n < exact:
        return b + n
    large = exact + int(np.float32(np.log(np.float32(n) / np.float32(exact))) / np.float32(math.log(128 / exact))
                        * np.float32(half - exact))
    return b + min(large, half - 1)


def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + 1e-6) * w


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def t5_run(t, p, ids):
    x = t[p + "shared.weight"][ids]
    n = len(ids)
    table = t[p + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"]  # (32, heads)
    heads = table.shape[1]
    buckets = np.array([[bucket(k - q) for k in range(n)] for q in range(n)])
    bias = table[buckets].transpose(2, 0, 1)  # (heads, queries, keys)
    layer = 0
    while (p + "encoder.block.%d.layer.0.SelfAttention.q.weight" % layer) in t:
        L = lambda name: t[p + "encoder.block.%d.layer.%s.weight" % (layer, name)]
        h = rms(x, L("0.layer_norm"))
        q, k, v = (h @ L("0.SelfAttention." + w).T for w in "qkv")
        d = q.shape[1] // heads
        outs = []
        for hh in range(heads):
            s = slice(hh * d, (hh + 1) * d)
            att = q[:, s] @ k[:, s].T + bias[hh]
            att = np.exp(att - att.max(axis=-1, keepdims=True))
            att /= att.sum(axis=-1, keepdims=True)
            outs.append(att @ v[:, s])
        x = x + np.concatenate(outs, axis=1) @ L("0.SelfAttention.o").T
        h = rms(x, L("1.layer_norm"))
        f = gelu_tanh(h @ L("1.DenseReluDense.wi_0").T) * (h @ L("1.DenseReluDense.wi_1").T)
        x = x + f @ L("1.DenseReluDense.wo").T
        layer += 1
    return rms(x, t[p + "encoder.final_layer_norm.weight"])


def t5(path, prefix, ids, out):
    t5_run(read_safetensors(path), prefix, [int(i) for i in ids.split(",")]).astype("<f4").tofile(out)


def hf_clip(t, bigg):
    m = names(t, "text_model.")
    if bigg:
        m["act"] = np.vectorize(lambda v: 0.5 * v * (1.0 + math.erf(v / math.sqrt(2.0))))
    return m


def clip_states(t, m, ids, clip_skip):
    layers = clip_layer_count(t, m)
    run = layers - (min(max(clip_skip, 1), layers) - 1)
    return clip_run(t, m, ids, run)


def clip_pooled(t, m, ids, project):
    eos = int(np.argmax(ids))
    x = clip_run(t, m, ids, clip_layer_count(t, m))[eos]
    x = layer_norm(x, t[m["final"] + ".weight"], t[m["final"] + ".bias"])
    return x @ t["text_projection.weight"].T if project else x


def clip(path, bigg, ids, clip_skip, out):
    t = read_safetensors(path)
    m = hf_clip(t, bigg == "1")
    ids = [int(i) for i in ids.split(",")]
    np.concatenate([clip_states(t, m, ids, int(clip_skip)).ravel(), clip_pooled(t, m, ids, True)]).astype("<f4").tofile(out)


def emphasis(h, weights):
    before = h.sum()
    h = h * weights[:, None]
    after = h.sum()
    return h * (before / after) if after != 0 else h


def read_windows(path):
    raw = open(path, "rb").read()
    count = int(np.frombuffer(raw[:4], dtype="<i4")[0])
    out = []
    for i in range(count):
        at = 4 + i * 77 * 8
        ids = np.frombuffer(raw[at:at + 77 * 4], dtype="<i4").tolist()
        weights = np.frombuffer(raw[at + 77 * 4:at + 77 * 8], dtype="<f4").astype(np.float64)
        out.append((ids, weights))
    return out


def read_sequences(path):
    raw = open(path, "rb").read()
    count, length = np.frombuffer(raw[:8], dtype="<i4").tolist()
    out = []
    for i in range(count):
        at = 8 + i * length * 8
        ids = np.frombuffer(raw[at:at + length * 4], dtype="<i4").tolist()
        weights = np.frombuffer(raw[at + length * 4:at + length * 8], dtype="<f4").astype(np.float64)
        out.append((ids, weights))
    return out


def t5_rows(path, sequences_file):
    t = read_safetensors(path)
    return [emphasis(t5_run(t, "", ids), w) for ids, w in read_sequences(sequences_file)]


def sd3(clip_l, clip_g, t5_path, windows_file, sequences_file, clip_skip, out):
    tl, tg = read_safetensors(clip_l), read_safetensors(clip_g)
    ml, mg = hf_clip(tl, False), hf_clip(tg, True)
    t5_parts = t5_rows(t5_path, sequences_file)
    width = t5_parts[0].shape[1]
    rows, pooled = [], None
    for i, (ids_l, weights) in enumerate(read_windows(windows_file)):
        eos = int(np.argmax(ids_l))
        ids_g = ids_l[:eos + 1] + [0] * (77 - eos - 1)
        hl = emphasis(clip_states(tl, ml, ids_l, int(clip_skip)), weights)
        hg = emphasis(clip_states(tg, mg, ids_g, int(clip_skip)), weights)
        pad = np.zeros((77, width - hl.shape[1] - hg.shape[1]))
        rows.append(np.concatenate([hl, hg, pad], axis=1))
        if i == 0:
            pooled = np.concatenate([clip_pooled(tl, ml, ids_l, True), clip_pooled(tg, mg, ids_g, True)])
    np.concatenate([np.concatenate(rows + t5_parts).ravel(), pooled]).astype("<f4").tofile(out)


def flux(clip_l, t5_path, windows_file, sequences_file, out):
    tl = read_safetensors(clip_l)
    ids_l = read_windows(windows_file)[0][0]
    pooled = clip_pooled(tl, hf_clip(tl, False), ids_l, False)
    np.concatenate([np.concatenate(t5_rows(t5_path, sequences_file)).ravel(), pooled]).astype("<f4").tofile(out)


if __name__ == "__main__":
    {"t5": t5, "clip": clip, "sd3": sd3, "flux": flux}[sys.argv[1]](*sys.argv[2:])
