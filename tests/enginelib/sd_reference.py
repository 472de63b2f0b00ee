#!/usr/bin/python3
"""Plain numpy references of the image engine's pieces, written from the
models' definitions and independent of the engine's ggml code. Weights come
from a safetensors checkpoint; results are written as float32 files.

sd_reference.py clip MODEL IDS CLIP_SKIP OUT
    The CLIP text encoder: the SD 1.x layout (CLIP ViT-L: separate q/k/v,
    quick GELU) or the SD 2.x layout (OpenCLIP: fused q/k/v, exact GELU).
    IDS is a comma-separated token list; OUT receives len(IDS) x width
    values, row by row (the hidden states after the final layer norm).
sd_reference.py resblock MODEL PREFIX X EMB OUT
    The UNet's resnet block under PREFIX. X holds the input image as
    channels x height x width values (float32, with a header of three int32:
    channels, height, width), EMB the timestep embedding; OUT receives
    out_channels x height x width values.
sd_reference.py transformer MODEL PREFIX HEADS X CONTEXT OUT
    The UNet's spatial transformer under PREFIX (SD 1.x: 1x1 conv
    projections; SD 2.x: linear) with all its transformer blocks. X as for
    resblock; CONTEXT holds two int32 (tokens, width) and then the text
    conditioning, row by row.
sd_reference.py down|up MODEL PREFIX X OUT
    The down-sampling conv (3x3, stride 2) or the up-sampler (nearest
    doubling, 3x3 conv) under PREFIX.
sd_reference.py temb MODEL PREFIX STEP OUT
    The timestep embedding of STEP through the MLP under PREFIX.
sd_reference.py unet MODEL HEADS X STEP CONTEXT OUT
    The whole UNet on the latent X at timestep STEP with the conditioning.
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


def names(t, p=None):
    """The tensor names of the encoder under prefix p, as functions; by
    default the SD 1.x or 2.x encoder the file holds. A prefix holding
    token_embedding.weight has the OpenCLIP layout, else the Hugging Face one."""
    if p is None:
        p = "cond_stage_model.model."
        if p + "token_embedding.weight" not in t:
            p = "cond_stage_model.transformer.text_model."
    if p + "token_embedding.weight" in t:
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
    lay = lambda i, n: p + "encoder.layers.%d.%s" % (i, n)

    def qkv(i, x):
        return tuple(x @ t[lay(i, "self_attn.%s_proj.weight" % k)].T + t[lay(i, "self_attn.%s_proj.bias" % k)]
                     for k in "qkv")

    return dict(tok=p + "embeddings.token_embedding.weight", pos=p + "embeddings.position_embedding.weight",
                layer=lambda i, n: lay(i, {"ln1": "layer_norm1", "ln2": "layer_norm2", "out": "self_attn.out_proj",
                                           "fc1": "mlp.fc1", "fc2": "mlp.fc2"}[n]),
                qkv=qkv, act=lambda h: h / (1.0 + np.exp(-1.702 * h)),  # quick GELU: h * sigmoid(1.702 h)
                final=p + "final_layer_norm")


def clip_layer_count(t, m):
    layers = 0
    while (m["layer"](layers, "ln1") + ".weight") in t:
        layers += 1
    return layers


def clip_run(t, m, ids, run):
    """The token ids through the embeddings and the first `run` layers of the
    encoder m (no final layer norm)."""
    n = len(ids)
    x = t[m["tok"]][ids] + t[m["pos"]][:n]
    width = x.shape[1]
    heads = width // 64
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
    return x


def clip(path, ids, clip_skip, out):
    clip_skip = int(clip_skip)
    t = read_safetensors(path)
    m = names(t)
    ids = [int(i) for i in ids.split(",")]
    layers = clip_layer_count(t, m)
    run = layers - (min(max(clip_skip, 1), layers) - 1)
    x = clip_run(t, m, ids, run)
    x = layer_norm(x, t[m["final"] + ".weight"], t[m["final"] + ".bias"])
    x.astype("<f4").tofile(out)


def group_norm(x, w, b, groups=32, eps=1e-5):
    c, h, wd = x.shape
    g = x.reshape(groups, c // groups, h, wd)
    mu = g.mean(axis=(1, 2, 3), keepdims=True)
    var = ((g - mu) ** 2).mean(axis=(1, 2, 3), keepdims=True)
    g = (g - mu) / np.sqrt(var + eps)
    return g.reshape(c, h, wd) * w[:, None, None] + b[:, None, None]


def conv2d(x, w, b, pad):
    """x: (in, h, w); w: (out, in, k, k); stride 1."""
    out_c, in_c, k, _ = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    h = xp.shape[1] - k + 1
    wd = xp.shape[2] - k + 1
    y = np.zeros((out_c, h, wd))
    for ky in range(k):
        for kx in range(k):
            y += np.einsum("oi,ihw->ohw", w[:, :, ky, kx], xp[:, ky:ky + h, kx:kx + wd])
    return y + b[:, None, None]


def silu(x):
    return x / (1.0 + np.exp(-x))


def read_image(path):
    raw = np.fromfile(path, dtype="<i4", count=3)
    data = np.fromfile(path, dtype="<f4", offset=12).astype(np.float64)
    return data.reshape(tuple(raw))


def resblock(path, prefix, x_file, emb_file, out):
    t = read_safetensors(path)
    emb = np.fromfile(emb_file, dtype="<f4").astype(np.float64)
    resblock_of(t, prefix, read_image(x_file), emb).astype("<f4").tofile(out)


def resblock_of(t, prefix, x, emb):
    W = lambda n: t[prefix + "." + n]
    h = conv2d(silu(group_norm(x, W("in_layers.0.weight"), W("in_layers.0.bias"))),
               W("in_layers.2.weight"), W("in_layers.2.bias"), 1)
    e = silu(emb) @ W("emb_layers.1.weight").T + W("emb_layers.1.bias")
    h = h + e[:, None, None]
    h = conv2d(silu(group_norm(h, W("out_layers.0.weight"), W("out_layers.0.bias"))),
               W("out_layers.3.weight"), W("out_layers.3.bias"), 1)
    skip = x
    if (prefix + ".skip_connection.weight") in t:
        skip = conv2d(x, W("skip_connection.weight"), W("skip_connection.bias"), 0)
    return skip + h


def attention(x, ctx, t, p, heads):
    q = x @ t[p + ".to_q.weight"].T
    k = ctx @ t[p + ".to_k.weight"].T
    v = ctx @ t[p + ".to_v.weight"].T
    d = q.shape[1] // heads
    outs = []
    for h in range(heads):
        s = slice(h * d, (h + 1) * d)
        att = q[:, s] @ k[:, s].T / np.sqrt(d)
        att = np.exp(att - att.max(axis=-1, keepdims=True))
        att /= att.sum(axis=-1, keepdims=True)
        outs.append(att @ v[:, s])
    return np.concatenate(outs, axis=1) @ t[p + ".to_out.0.weight"].T + t[p + ".to_out.0.bias"]


def read_context(ctx_file):
    n, dim = np.fromfile(ctx_file, dtype="<i4", count=2)
    return np.fromfile(ctx_file, dtype="<f4", offset=8).astype(np.float64).reshape(n, dim)


def transformer(path, prefix, heads, x_file, ctx_file, out):
    t = read_safetensors(path)
    y = transformer_of(t, prefix, int(heads), read_image(x_file), read_context(ctx_file))
    y.astype("<f4").tofile(out)


def transformer_of(t, prefix, heads, x_in, ctx):
    c, h, w = x_in.shape
    W = lambda n: t[prefix + "." + n]
    x = group_norm(x_in, W("norm.weight"), W("norm.bias"), eps=1e-6)
    conv = W("proj_in.weight").ndim == 4
    if conv:
        x = conv2d(x, W("proj_in.weight"), W("proj_in.bias"), 0)
    x = x.reshape(c, h * w).T  # pixels as tokens, row by row
    if not conv:
        x = x @ W("proj_in.weight").T + W("proj_in.bias")
    gelu = np.vectorize(lambda v: 0.5 * v * (1.0 + math.erf(v / math.sqrt(2.0))))
    i = 0
    while (prefix + ".transformer_blocks.%d.norm1.weight" % i) in t:
        b = prefix + ".transformer_blocks.%d." % i
        ln = lambda v, name: layer_norm(v, t[b + name + ".weight"], t[b + name + ".bias"])
        y = ln(x, "norm1")
        x = x + attention(y, y, t, b + "attn1", heads)
        x = x + attention(ln(x, "norm2"), ctx, t, b + "attn2", heads)
        f = ln(x, "norm3") @ t[b + "ff.net.0.proj.weight"].T + t[b + "ff.net.0.proj.bias"]
        value, gate = np.split(f, 2, axis=1)
        x = x + (value * gelu(gate)) @ t[b + "ff.net.2.weight"].T + t[b + "ff.net.2.bias"]
        i += 1
    if not conv:
        x = x @ W("proj_out.weight").T + W("proj_out.bias")
    x = x.T.reshape(c, h, w)
    if conv:
        x = conv2d(x, W("proj_out.weight"), W("proj_out.bias"), 0)
    return x + x_in


def down(path, prefix, x_file, out):
    t = read_safetensors(path)
    y = conv2d(read_image(x_file), t[prefix + ".weight"], t[prefix + ".bias"], 1)
    y[:, ::2, ::2].astype("<f4").tofile(out)  # stride 2 is every other stride-1 output


def up(path, prefix, x_file, out):
    t = read_safetensors(path)
    x = read_image(x_file).repeat(2, axis=1).repeat(2, axis=2)
    conv2d(x, t[prefix + ".weight"], t[prefix + ".bias"], 1).astype("<f4").tofile(out)


def temb(path, prefix, step, out):
    temb_of(read_safetensors(path), prefix, float(step)).astype("<f4").tofile(out)


def sinusoids(value, dim):
    """The timestep embedding's sinusoids of one value: dim / 2 cosines, then
    as many sines, over periods up to 10000."""
    half = dim // 2
    args = float(value) * np.exp(-math.log(10000.0) * np.arange(half) / half)
    return np.concatenate([np.cos(args), np.sin(args)])


def mlp_of(t, prefix, e):
    """Linear, SiLU, linear under PREFIX.0 and PREFIX.2."""
    h = silu(e @ t[prefix + ".0.weight"].T + t[prefix + ".0.bias"])
    return h @ t[prefix + ".2.weight"].T + t[prefix + ".2.bias"]


def temb_of(t, prefix, step):
    return mlp_of(t, prefix, sinusoids(step, t[prefix + ".0.weight"].shape[1]))


def unet(path, heads, x_file, step, ctx_file, out):
    t = read_safetensors(path)
    u = "model.diffusion_model."
    emb = temb_of(t, u + "time_embed", float(step))
    y = unet_of(t, read_image(x_file), emb, read_context(ctx_file), lambda ch: int(heads))
    y.astype("<f4").tofile(out)


def unet_of(t, x, emb, ctx, heads_of):
    """The whole UNet, block by block as the checkpoint lays it out, on the
    latent x with the embedding emb; heads_of(channels) gives the heads of
    each transformer."""
    u = "model.diffusion_model."

    def block(p, x):
        if (p + ".0.op.weight") in t:
            return conv2d(x, t[p + ".0.op.weight"], t[p + ".0.op.bias"], 1)[:, ::2, ::2]
        x = resblock_of(t, p + ".0", x, emb)
        k = 1
        if (p + ".1.norm.weight") in t:
            x = transformer_of(t, p + ".1", heads_of(x.shape[0]), x, ctx)
            k = 2
        up = "%s.%d.conv" % (p, k)
        if (up + ".weight") in t:
            x = conv2d(x.repeat(2, axis=1).repeat(2, axis=2), t[up + ".weight"], t[up + ".bias"], 1)
        return x

    x = conv2d(x, t[u + "input_blocks.0.0.weight"], t[u + "input_blocks.0.0.bias"], 1)
    skips = [x]
    i = 1
    while (u + "input_blocks.%d.0.op.weight" % i) in t or (u + "input_blocks.%d.0.in_layers.0.weight" % i) in t:
        x = block(u + "input_blocks.%d" % i, x)
        skips.append(x)
        i += 1
    x = resblock_of(t, u + "middle_block.0", x, emb)
    x = transformer_of(t, u + "middle_block.1", heads_of(x.shape[0]), x, ctx)
    x = resblock_of(t, u + "middle_block.2", x, emb)
    j = 0
    while (u + "output_blocks.%d.0.in_layers.0.weight" % j) in t:
        x = block(u + "output_blocks.%d" % j, np.concatenate([x, skips.pop()], axis=0))
        j += 1
    x = silu(group_norm(x, t[u + "out.0.weight"], t[u + "out.0.bias"]))
    return conv2d(x, t[u + "out.2.weight"], t[u + "out.2.bias"], 1)


if __name__ == "__main__":
    modes = {"clip": clip, "resblock": resblock, "transformer": transformer, "down": down, "up": up, "temb": temb,
             "unet": unet}
    modes[sys.argv[1]](*sys.argv[2:])
