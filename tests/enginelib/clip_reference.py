#!/usr/bin/python3
"""Plain numpy reference of the CLIP text encoder (SD 1.x layout), written
from the model's definition and independent of the engine's ggml code.

usage: clip_reference.py MODEL.safetensors IDS CLIP_SKIP OUT.f32
IDS is a comma-separated token list; OUT receives len(IDS) x width float32
values, row by row (the hidden states after the final layer norm).
"""
import json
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


def main():
    path, ids, clip_skip, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    t = read_safetensors(path)
    p = "cond_stage_model.transformer.text_model."
    ids = [int(i) for i in ids.split(",")]
    n = len(ids)
    x = t[p + "embeddings.token_embedding.weight"][ids] + t[p + "embeddings.position_embedding.weight"][:n]
    width = x.shape[1]
    heads = width // 64
    layers = 0
    while (p + "encoder.layers.%d.layer_norm1.weight" % layers) in t:
        layers += 1
    run = layers - (min(max(clip_skip, 1), layers) - 1)
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(run):
        L = lambda name: t[p + "encoder.layers.%d.%s" % (i, name)]
        h = layer_norm(x, L("layer_norm1.weight"), L("layer_norm1.bias"))
        q = h @ L("self_attn.q_proj.weight").T + L("self_attn.q_proj.bias")
        k = h @ L("self_attn.k_proj.weight").T + L("self_attn.k_proj.bias")
        v = h @ L("self_attn.v_proj.weight").T + L("self_attn.v_proj.bias")
        heads_out = []
        for hh in range(heads):
            s = slice(hh * 64, (hh + 1) * 64)
            att = q[:, s] @ k[:, s].T / np.sqrt(64.0) + mask
            att = np.exp(att - att.max(axis=-1, keepdims=True))
            att /= att.sum(axis=-1, keepdims=True)
            heads_out.append(att @ v[:, s])
        a = np.concatenate(heads_out, axis=1)
        x = x + a @ L("self_attn.out_proj.weight").T + L("self_attn.out_proj.bias")
        h = layer_norm(x, L("layer_norm2.weight"), L("layer_norm2.bias"))
        h = h @ L("mlp.fc1.weight").T + L("mlp.fc1.bias")
        h = h / (1.0 + np.exp(-1.702 * h))  # quick GELU: h * sigmoid(1.702 h)
        x = x + h @ L("mlp.fc2.weight").T + L("mlp.fc2.bias")
    x = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"])
    x.astype("<f4").tofile(out)


if __name__ == "__main__":
    main()
