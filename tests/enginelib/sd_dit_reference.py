#!/usr/bin/python3
"""Plain numpy references of the diffusion transformers, SD 3.x's MMDiT and
Flux's DiT, written from the models' definitions and independent of the
engine's ggml code. Weights come from a safetensors checkpoint; images and
text states are read as sd_reference.py reads them; results are written as
float32 files.

sd_dit_reference.py mmdit MODEL X SIGMA CONTEXT Y OUT
    The whole MMDiT: the latent X (channels x height x width) at noise
    level SIGMA (timestep 1000 SIGMA), text states CONTEXT and the pooled
    vector Y (raw float32); OUT receives the velocity, shaped as X.
sd_dit_reference.py mmdit-block MODEL INDEX CONTEXT X VEC OUT
    Joint block INDEX on the text states CONTEXT and image states X (both
    as CONTEXT files, already of the model's width) under the conditioning
    vector VEC (raw float32); OUT receives the image states, then the text
    states unless the block's text side is pre-only.
sd_dit_reference.py flux MODEL X SIGMA GUIDANCE CONTEXT Y OUT
    The whole Flux DiT (the latent packed into 2x2 patches), GUIDANCE used
    when the model has the guidance embedding.
sd_dit_reference.py flux-double MODEL INDEX TXT IMG VEC PH PW OUT
    Double block INDEX on text states TXT and image states IMG (a PH x PW
    patch grid); OUT receives the image states, then the text states.
sd_dit_reference.py flux-single MODEL INDEX X VEC NTXT PH PW OUT
    Single block INDEX on the states X of NTXT text tokens then a PH x PW
    patch grid.
"""
import math
import sys

import numpy as np

import sd_reference as ref

M = "model.diffusion_model."


def floats(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def lin(t, p, x):
    y = x @ t[p + ".weight"].T
    return y + t[p + ".bias"] if p + ".bias" in t else y


def ln(x):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-6)


def rms(x, scale):
    return x / np.sqrt((x ** 2).mean(axis=-1, keepdims=True) + 1e-6) * scale


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def mlp(t, p1, p2, x):
    return lin(t, p2, gelu_tanh(lin(t, p1, x)))


def modulate(x, shift, scale):
    return ln(x) * (1 + scale) + shift


def sdpa(q, k, v):
    """q [heads, n, d], k and v [heads, m, d]; result [n, heads d]."""
    s = q @ k.transpose(0, 2, 1) / math.sqrt(q.shape[-1])
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    s /= s.sum(axis=-1, keepdims=True)
    o = s @ v
    return o.transpose(1, 0, 2).reshape(q.shape[1], -1)


def heads_of(x, heads):
    return x.reshape(x.shape[0], heads, -1).transpose(1, 0, 2)


# ---------------------------------------------------------------- MMDiT

def mmdit_qkv(t, p, x, heads):
    qkv = lin(t, p + ".qkv", x)
    q, k, v = np.split(qkv, 3, axis=-1)
    q, k, v = heads_of(q, heads), heads_of(k, heads), heads_of(v, heads)
    if p + ".ln_q.weight" in t:
        q = rms(q, t[p + ".ln_q.weight"])
        k = rms(k, t[p + ".ln_k.weight"])
    return q, k, v


def joint_block_of(t, b, ctx, x, vec, heads):
    cp, xp = b + "context_block.", b + "x_block."
    sv = ref.silu(vec)
    cm = lin(t, cp + "adaLN_modulation.1", sv)
    xm = lin(t, xp + "adaLN_modulation.1", sv)
    cm = np.split(cm, len(cm) // x.shape[1])
    xm = np.split(xm, len(xm) // x.shape[1])
    cq = mmdit_qkv(t, cp + "attn", modulate(ctx, cm[0], cm[1]), heads)
    xq = mmdit_qkv(t, xp + "attn", modulate(x, xm[0], xm[1]), heads)
    a = sdpa(*[np.concatenate([c, xx], axis=1) for c, xx in zip(cq, xq)])
    n = ctx.shape[0]
    x_new = x + xm[2] * lin(t, xp + "attn.proj", a[n:])
    if xp + "attn2.qkv.weight" in t:
        q2 = mmdit_qkv(t, xp + "attn2", modulate(x, xm[6], xm[7]), heads)
        x_new = x_new + xm[8] * lin(t, xp + "attn2.proj", sdpa(*q2))
    x_new = x_new + xm[5] * mlp(t, xp + "mlp.fc1", xp + "mlp.fc2", modulate(x_new, xm[3], xm[4]))
    if len(cm) == 2:
        return None, x_new
    c_new = ctx + cm[2] * lin(t, cp + "attn.proj", a[:n])
    c_new = c_new + cm[5] * mlp(t, cp + "mlp.fc1", cp + "mlp.fc2", modulate(c_new, cm[3], cm[4]))
    return c_new, x_new


def depth_of(t, key):
    n = 0
    while key % n in t:
        n += 1
    return n


def mmdit_of(t, x, sigma, ctx, y):
    c_in, h, w = x.shape
    pw = t[M + "x_embedder.proj.weight"]
    width = pw.shape[0]
    heads = width // 64
    hp, wp = h // 2, w // 2
    patches = x.reshape(c_in, hp, 2, wp, 2).transpose(1, 3, 0, 2, 4).reshape(hp * wp, c_in * 4)
    hs = patches @ pw.reshape(width, -1).T + t[M + "x_embedder.proj.bias"]
    side = int(round(math.sqrt(t[M + "pos_embed"].shape[1])))
    pe = t[M + "pos_embed"].reshape(side, side, width)
    top, left = (side - hp) // 2, (side - wp) // 2
    hs = hs + pe[top:top + hp, left:left + wp].reshape(hp * wp, width)
    vec = ref.mlp_of(t, M + "t_embedder.mlp", ref.sinusoids(1000.0 * sigma, 256)) + \
        ref.mlp_of(t, M + "y_embedder.mlp", y)
    c = lin(t, M + "context_embedder", ctx)
    for i in range(depth_of(t, M + "joint_blocks.%d.x_block.attn.qkv.weight")):
        c, hs = joint_block_of(t, M + "joint_blocks.%d." % i, c, hs, vec, heads)
    shift, scale = np.split(lin(t, M + "final_layer.adaLN_modulation.1", ref.silu(vec)), 2)
    o = lin(t, M + "final_layer.linear", modulate(hs, shift, scale))
    return o.reshape(hp, wp, 2, 2, c_in).transpose(4, 0, 2, 1, 3).reshape(c_in, h, w)


def mmdit(path, x_file, sigma, ctx_file, y_file, out):
    t = ref.read_safetensors(path)
    o = mmdit_of(t, ref.read_image(x_file), float(sigma), ref.read_context(ctx_file), floats(y_file))
    o.astype("<f4").tofile(out)


def mmdit_block(path, index, ctx_file, x_file, vec_file, out):
    t = ref.read_safetensors(path)
    x = ref.read_context(x_file)
    c, x = joint_block_of(t, M + "joint_blocks.%s." % index, ref.read_context(ctx_file), x, floats(vec_file),
                          x.shape[1] // 64)
    np.concatenate([x.ravel()] + ([] if c is None else [c.ravel()])).astype("<f4").tofile(out)


# ---------------------------------------------------------------- Flux

def flux_prefix(t):
    return M if M + "img_in.weight" in t else ""


def rope_angles(ntxt, ph, pw, head_dim):
    """[tokens, head_dim / 2] angles: text tokens at (0, 0, 0), patch (r, c) at (0, r, c)."""
    a0 = head_dim // 8
    axes = [a0, (head_dim - a0) // 2, (head_dim - a0) // 2]
    ids = np.zeros((ntxt + ph * pw, 3))
    ids[ntxt:, 1] = np.repeat(np.arange(ph), pw)
    ids[ntxt:, 2] = np.tile(np.arange(pw), ph)
    parts = []
    for i, d in enumerate(axes):
        omega = 1.0 / 10000.0 ** (np.arange(0, d, 2) / d)
        parts.append(np.outer(ids[:, i], omega))
    return np.concatenate(parts, axis=1)


def rope(x, angles):
    """x [heads, n, d]: pairs (2j, 2j + 1) turned by angles [n, d / 2]."""
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = np.cos(angles), np.sin(angles)
    out = np.empty_like(x)
    out[..., 0::2] = c * x0 - s * x1
    out[..., 1::2] = s * x0 + c * x1
    return out


def flux_qkv(t, norm, qkv, heads, angles):
    q, k, v = np.split(qkv, 3, axis=-1)
    q = rms(heads_of(q, heads), t[norm + ".query_norm.scale"])
    k = rms(heads_of(k, heads), t[norm + ".key_norm.scale"])
    return rope(q, angles), rope(k, angles), heads_of(v, heads)


def double_block_of(t, b, txt, img, vec, angles, heads):
    sv = ref.silu(vec)
    im = np.split(lin(t, b + "img_mod.lin", sv), 6)
    tm = np.split(lin(t, b + "txt_mod.lin", sv), 6)
    n = txt.shape[0]
    iq = flux_qkv(t, b + "img_attn.norm", lin(t, b + "img_attn.qkv", modulate(img, im[0], im[1])), heads, angles[n:])
    tq = flux_qkv(t, b + "txt_attn.norm", lin(t, b + "txt_attn.qkv", modulate(txt, tm[0], tm[1])), heads, angles[:n])
    a = sdpa(*[np.concatenate([tt, ii], axis=1) for tt, ii in zip(tq, iq)])
    img = img + im[2] * lin(t, b + "img_attn.proj", a[n:])
    img = img + im[5] * mlp(t, b + "img_mlp.0", b + "img_mlp.2", modulate(img, im[3], im[4]))
    txt = txt + tm[2] * lin(t, b + "txt_attn.proj", a[:n])
    txt = txt + tm[5] * mlp(t, b + "txt_mlp.0", b + "txt_mlp.2", modulate(txt, tm[3], tm[4]))
    return txt, img


def single_block_of(t, b, x, vec, angles, heads):
    width = x.shape[1]
    shift, scale, gate = np.split(lin(t, b + "modulation.lin", ref.silu(vec)), 3)
    h = lin(t, b + "linear1", modulate(x, shift, scale))
    q = flux_qkv(t, b + "norm", h[:, :3 * width], heads, angles)
    a = sdpa(*q)
    return x + gate * lin(t, b + "linear2", np.concatenate([a, gelu_tanh(h[:, 3 * width:])], axis=1))


def flux_heads(t, p):
    return t[p + "img_in.weight"].shape[0] // t[p + "double_blocks.0.img_attn.norm.query_norm.scale"].shape[0]


def flux_of(t, x, sigma, guidance, ctx, y):
    p = flux_prefix(t)
    c_in, h, w = x.shape
    ph, pw = h // 2, w // 2
    heads = flux_heads(t, p)
    width = t[p + "img_in.weight"].shape[0]
    img = lin(t, p + "img_in", x.reshape(c_in, ph, 2, pw, 2).transpose(1, 3, 0, 2, 4).reshape(ph * pw, c_in * 4))
    txt = lin(t, p + "txt_in", ctx)

    def embed(q, e):
        return lin(t, q + ".out_layer", ref.silu(lin(t, q + ".in_layer", e)))

    vec = embed(p + "time_in", ref.sinusoids(1000.0 * sigma, 256)) + embed(p + "vector_in", y)
    if p + "guidance_in.in_layer.weight" in t:
        vec = vec + embed(p + "guidance_in", ref.sinusoids(1000.0 * guidance, 256))
    angles = rope_angles(txt.shape[0], ph, pw, width // heads)
    for i in range(depth_of(t, p + "double_blocks.%d.img_attn.qkv.weight")):
        txt, img = double_block_of(t, p + "double_blocks.%d." % i, txt, img, vec, angles, heads)
    hs = np.concatenate([txt, img])
    for i in range(depth_of(t, p + "single_blocks.%d.linear1.weight")):
        hs = single_block_of(t, p + "single_blocks.%d." % i, hs, vec, angles, heads)
    hs = hs[txt.shape[0]:]
    shift, scale = np.split(lin(t, p + "final_layer.adaLN_modulation.1", ref.silu(vec)), 2)
    o = lin(t, p + "final_layer.linear", modulate(hs, shift, scale))
    return o.reshape(ph, pw, c_in, 2, 2).transpose(2, 0, 3, 1, 4).reshape(c_in, h, w)


def flux(path, x_file, sigma, guidance, ctx_file, y_file, out):
    t = ref.read_safetensors(path)
    o = flux_of(t, ref.read_image(x_file), float(sigma), float(guidance), ref.read_context(ctx_file), floats(y_file))
    o.astype("<f4").tofile(out)


def flux_double(path, index, txt_file, img_file, vec_file, ph, pw, out):
    t = ref.read_safetensors(path)
    p = flux_prefix(t)
    txt, img = ref.read_context(txt_file), ref.read_context(img_file)
    heads = flux_heads(t, p)
    angles = rope_angles(txt.shape[0], int(ph), int(pw), img.shape[1] // heads)
    txt, img = double_block_of(t, p + "double_blocks.%s." % index, txt, img, floats(vec_file), angles, heads)
    np.concatenate([img.ravel(), txt.ravel()]).astype("<f4").tofile(out)


def flux_single(path, index, x_file, vec_file, ntxt, ph, pw, out):
    t = ref.read_safetensors(path)
    p = flux_prefix(t)
    x = ref.read_context(x_file)
    heads = flux_heads(t, p)
    angles = rope_angles(int(ntxt), int(ph), int(pw), x.shape[1] // heads)
    single_block_of(t, p + "single_blocks.%s." % index, x, floats(vec_file), angles, heads).astype("<f4").tofile(out)


if __name__ == "__main__":
    {"mmdit": mmdit, "mmdit-block": mmdit_block, "flux": flux, "flux-double": flux_double,
     "flux-single": flux_single}[sys.argv[1]](*sys.argv[2:])
