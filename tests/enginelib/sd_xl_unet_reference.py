#!/usr/bin/python3
"""Plain numpy references of SDXL's UNet, on sd_reference.py's blocks
(written from the model's definition, independent of the engine's ggml
code). Weights come from a safetensors checkpoint; results are written as
float32 files.

sd_xl_unet_reference.py unet MODEL X STEP CONTEXT Y OUT
    The whole UNet on the latent X (as sd_reference.py reads images) at
    timestep STEP with the conditioning CONTEXT (as sd_reference.py reads
    it) and the vector Y (raw float32): the timestep embedding plus the
    label embedding of Y (label_emb.0: linear, SiLU, linear), transformers
    with heads of 64 channels.
sd_xl_unet_reference.py vector POOLED WIDTH HEIGHT ADM OUT
    The vector y of an image of WIDTH x HEIGHT pixels: the pooled text
    vector POOLED (raw float32), then the sinusoids of original height and
    width, crop top and left (0, 0), target height and width, each
    (ADM - len(POOLED)) / 6 wide.
"""
import sys

import numpy as np

import sd_reference as ref


def read_floats(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def unet(path, x_file, step, ctx_file, y_file, out):
    t = ref.read_safetensors(path)
    u = "model.diffusion_model."
    emb = ref.temb_of(t, u + "time_embed", float(step)) + ref.mlp_of(t, u + "label_emb.0", read_floats(y_file))
    x = ref.unet_of(t, ref.read_image(x_file), emb, ref.read_context(ctx_file), lambda ch: ch // 64)
    x.astype("<f4").tofile(out)


def vector(pooled_file, width, height, adm, out):
    pooled = read_floats(pooled_file)
    dim = (int(adm) - len(pooled)) // 6
    h, w = int(height), int(width)
    parts = [pooled] + [ref.sinusoids(v, dim) for v in (h, w, 0, 0, h, w)]
    np.concatenate(parts).astype("<f4").tofile(out)


if __name__ == "__main__":
    {"unet": unet, "vector": vector}[sys.argv[1]](*sys.argv[2:])
