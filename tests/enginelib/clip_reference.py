#!/usr/bin/python3
"""Plain numpy reference of the CLIP text encoder, written from the models'
definitions and independent of the engine's ggml code: the SD 1.x layout
(CLIP ViT-L: separate q/k/v, quick GELU) and the SD 2.x layout (OpenCLIP:
fused q/k/v, exact GELU).

usage: clip_reference.py MODEL.safetensors IDS CLIP_SKIP OUT.f32
IDS is a comma-separated token list; OUT receives len(IDS) x width float32
values, row by row (the hidden states after the final layer norm).
"""
import json
import math
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    data = raw[8 + n:]
    tensors = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, en = e["data_offsets"]
        buf = data[b:en]
        if e["dtype"] == "F32":
            a = np.frombuffer(buf, dtype="<f4")
        elif e["dtype"] == "F16":
            a = np.frombuffer(buf, dtype="<f2").astype(np.float32)
        elif e["dtype"] == "BF16":
            a = (np.frombuffer(buf, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            continue
        tensors[name] = a.astype(np.float64).reshape(e["shape"])
    return tensors


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def names(t):
    """The tensor names of the layout the file holds, as functions."""
    if "cond_stage_model.model.token_embedding.weight" in t:
        p = "cond_stage_model.model."
        lay = lambda i, n: p + "transformer.resblocks.%d.%s" % (i, n)

        def qkv(i, x):
            w, b = t[lay(i, "attn.in_proj_weight")], t[lay(i, "attn.in_proj_bias")]
            y = x @ w.T + b
            width = x.shape[1]
            return y[:, :width], y[:, width:2 * width], y[:, 2 * width:]

        gelu = np.vectorize(lambda v: 0.5 * v * (1.0 + math.erf(v / math.sqrt(2.0))))
        return dict(tok=p + "token_embedding.weight", pos=p + "positional_embedding",
                    layer=lambda i, n: lay(i, {"ln1": "ln_1", "ln2": "ln_2", "out": "attn.out_proj",
                                               "fc1": "mlp.c_fc", "fc2": "mlp.c_proj"}[n]),
                    qkv=qkv, act=gelu, final=p + "ln_final")
    p = "cond_stage_model.transformer.text_model."
    lay = lambda i, n: p + "encoder.layers.%d.%s" % (i, n)

    def qkv(i, x):
        return tuple(x @ t[lay(i, "self_attn.%s_proj.weight" % k)].T + t[lay(i, "self_attn.%s_proj.bias" % k)]
                     for k in "qkv")

    return dict(tok=p + "embeddings.token_embedding.weight", pos=p + "embeddings.position_embedding.weight",
                layer=lambda i, n: lay(i, {"ln1": "layer_norm1", "ln2": "layer_norm2", "out": "self_attn.out_proj",
                                           "fc1": "mlp.fc1", "fc2": "mlp.fc2"}[n]),
                qkv=qkv, act=lambda h: h / (1.0 + np.exp(-1.702 * h)),  # quick GELU: h * sigmoid(1.702 h)
                final=p + "final_layer_norm")


def main():
    path, ids, clip_skip, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    t = read_safetensors(path)
    m = names(t)
    ids = [int(i) for i in ids.split(",")]
    n = len(ids)
    x = t[m["tok"]][ids] + t[m["pos"]][:n]
    width = x.shape[1]
    heads = width // 64
    layers = 0
    while (m["layer"](layers, "ln1") + ".weight") in t:
        layers += 1
    run = layers - (min(max(clip_skip, 1), layers) - 1)
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(run):
        L = lambda name, part: t[m["layer"](i, name) + "." + part]
        h = layer_norm(x, L("ln1", "weight"), L("ln1", "bias"))
        q, k, v = m["qkv"](i, h)
        heads_out = []
        for hh in range(heads):
            s = slice(hh * 64, (hh + 1) * 64)
            att = q[:, s] @ k[:, s].T / np.sqrt(64.0) + mask
            att = np.exp(att - att.max(axis=-1, keepdims=True))
            att /= att.sum(axis=-1, keepdims=True)
            heads_out.append(att @ v[:, s])
        a = np.concatenate(heads_out, axis=1)
        x = x + a @ L("out", "weight").T + L("out", "bias")
        h = layer_norm(x, L("ln2", "weight"), L("ln2", "bias"))
        h = m["act"](h @ L("fc1", "weight").T + L("fc1", "bias"))
        x = x + h @ L("fc2", "weight").T + L("fc2", "bias")
    x = layer_norm(x, t[m["final"] + ".weight"], t[m["final"] + ".bias"])
    x.astype("<f4").tofile(out)


if __name__ == "__main__":
    main()
