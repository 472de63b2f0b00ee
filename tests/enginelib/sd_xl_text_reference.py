#!/usr/bin/python3
"""Plain numpy reference of SDXL's text conditioning, from the models'
definitions and independent of the engine's ggml code (the encoder layers
are sd_reference.py's). Weights come from a safetensors checkpoint.

sd_xl_text_reference.py context MODEL WINDOWS CLIP_SKIP OUT
    WINDOWS holds an int32 window count, then per window 77 int32 token ids
    as CLIP-L reads them (padded with the end token) and 77 float32 emphasis
    weights. bigG reads the same ids padded with 0 after the first end token
    (the largest id). Each encoder's hidden states are those of the layer
    CLIP_SKIP names (1 the last, 2 the one before), WITHOUT the final layer
    norm, scaled by the weights and back to their unweighted mean. OUT
    receives, as float32: windows x 77 rows of CLIP-L's width plus bigG's
    (CLIP-L's part first), then bigG's pooled vector of the first window
    (all layers, ln_final, the end token's row, times text_projection).
"""
import sys

import numpy as np

from sd_reference import clip_layer_count, clip_run, layer_norm, names, read_safetensors

L_PREFIX = "conditioner.embedders.0.transformer.text_model."
G_PREFIX = "conditioner.embedders.1.model."


def emphasis(h, weights):
    before = h.sum()
    h = h * weights[:, None]
    after = h.sum()
    return h * (before / after) if after != 0 else h


def context(path, windows_file, clip_skip, out):
    t = read_safetensors(path)
    clip_skip = int(clip_skip)
    raw = open(windows_file, "rb").read()
    count = int(np.frombuffer(raw[:4], dtype="<i4")[0])
    rows, pooled = [], None
    for i in range(count):
        at = 4 + i * 77 * 8
        ids_l = np.frombuffer(raw[at:at + 77 * 4], dtype="<i4").tolist()
        weights = np.frombuffer(raw[at + 77 * 4:at + 77 * 8], dtype="<f4").astype(np.float64)
        eos = int(np.argmax(ids_l))  # the first end token
        ids_g = ids_l[:eos + 1] + [0] * (77 - eos - 1)
        parts = []
        for prefix, ids in ((L_PREFIX, ids_l), (G_PREFIX, ids_g)):
            m = names(t, prefix)
            layers = clip_layer_count(t, m)
            run = layers - (min(max(clip_skip, 1), layers) - 1)
            parts.append(emphasis(clip_run(t, m, ids, run), weights))
            if prefix == G_PREFIX and i == 0:
                x = layer_norm(clip_run(t, m, ids, layers)[eos], t[m["final"] + ".weight"], t[m["final"] + ".bias"])
                pooled = x @ t[G_PREFIX + "text_projection"]  # stored [width, proj]: the row times the matrix
        rows.append(np.concatenate(parts, axis=1))
    np.concatenate([np.concatenate(rows).ravel(), pooled]).astype("<f4").tofile(out)


if __name__ == "__main__":
    {"context": context}[sys.argv[1]](*sys.argv[2:])
