// LoRA files: kohya module names matched to checkpoint tensors, and the
// low-rank deltas merged into f32 weights (see lora.h).
#include "image/lora.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/engine_log.h"

namespace {

bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

bool ends_with(const std::string &s, const std::string &p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

struct Target {
    std::string tensor;
    int part = 0, parts = 1; // a third of a fused q/k/v projection
};

// The UNet path of a checkpoint tensor (below "model.diffusion_model.",
// without ".weight") in the diffusers layout most LoRA trainers name their
// modules after, or empty: down_blocks.i.{resnets,attentions}.j for the
// input blocks, mid_block, up_blocks.i for the output blocks (i = 0 the
// deepest), with the resnet layers renamed. `per_level` is the number of
// resnet blocks of each input level.
std::string diffusers_unet_path(const std::string &path, int per_level) {
    static const std::pair<const char *, const char *> resnet[] = {
        {"in_layers.0", "norm1"}, {"in_layers.2", "conv1"},     {"emb_layers.1", "time_emb_proj"},
        {"out_layers.0", "norm2"}, {"out_layers.3", "conv2"}, {"skip_connection", "conv_shortcut"}};
    auto resnet_part = [](const std::string &rest) {
        for (const auto &r : resnet)
            if (rest == r.first) return std::string(r.second);
        return std::string();
    };
    static const std::pair<const char *, const char *> whole[] = {{"input_blocks.0.0", "conv_in"},
                                                                  {"time_embed.0", "time_embedding.linear_1"},
                                                                  {"time_embed.2", "time_embedding.linear_2"},
                                                                  {"label_emb.0.0", "add_embedding.linear_1"},
                                                                  {"label_emb.0.2", "add_embedding.linear_2"},
                                                                  {"out.0", "conv_norm_out"},
                                                                  {"out.2", "conv_out"}};
    for (const auto &w : whole)
        if (path == w.first) return w.second;
    static const std::string middle = "middle_block.";
    if (path.compare(0, middle.size(), middle) == 0 && path.size() > middle.size() + 2 && path[middle.size() + 1] == '.') {
        const char b = path[middle.size()];
        const std::string rest = path.substr(middle.size() + 2);
        if (b == '1') return "mid_block.attentions.0." + rest;
        const std::string r = resnet_part(rest);
        return r.empty() || (b != '0' && b != '2') ? "" : std::string("mid_block.resnets.") + (b == '0' ? "0." : "1.") + r;
    }
    int block = -1, sub = -1, n = 0;
    char kind[16] = {};
    if (sscanf(path.c_str(), "%15[a-z_].%d.%d.%n", kind, &block, &sub, &n) != 3 || n == 0 || block < 0 || sub < 0)
        return "";
    const std::string rest = path.substr(n), k = kind;
    const int span = per_level + 1; // a level's resnet blocks and its down-sampler
    auto res_or_attn = [&](const std::string &base, int j) {
        if (sub == 0) {
            const std::string r = resnet_part(rest);
            return r.empty() ? r : base + ".resnets." + std::to_string(j) + "." + r;
        }
        return base + ".attentions." + std::to_string(j) + "." + rest;
    };
    if (k == "input_blocks" && block > 0) {
        const int level = (block - 1) / span, j = (block - 1) % span;
        if (j == per_level) return sub == 0 && rest == "op" ? "down_blocks." + std::to_string(level) + ".downsamplers.0.conv" : "";
        return sub <= 1 ? res_or_attn("down_blocks." + std::to_string(level), j) : "";
    }
    if (k == "output_blocks") {
        const std::string base = "up_blocks." + std::to_string(block / span);
        if (sub >= 1 && rest == "conv") return base + ".upsamplers.0.conv";
        return sub <= 1 ? res_or_attn(base, block % span) : "";
    }
    return "";
}

// The text encoders a LoRA may change, and the module prefix of each:
// SD 1.x's CLIP and SD 2.x's OpenCLIP ("lora_te_"), SDXL's CLIP-L
// ("lora_te1_") and OpenCLIP bigG ("lora_te2_").
struct TextEncoder {
    const char *tensors, *modules;
    bool openclip; // tensors under "<tensors>N." for layer N, OpenCLIP names
};
const TextEncoder kTextEncoders[] = {
    {"cond_stage_model.transformer.", "lora_te_", false},
    {"cond_stage_model.model.transformer.resblocks.", "lora_te_", true},
    {"conditioner.embedders.0.transformer.", "lora_te1_", false},
    {"conditioner.embedders.1.model.transformer.resblocks.", "lora_te2_", true},
};

// The kohya module names of each checkpoint tensor a LoRA may change: the
// tensor's path below the UNet or the CLIP text model, dots as underscores,
// and for the UNet also its diffusers path. An OpenCLIP encoder is named as
// the CLIP text model LoRA trainers load it as, its fused q/k/v projection
// as three modules.
std::map<std::string, Target> lora_targets(const Checkpoint &ck) {
    static const std::string unet = "model.diffusion_model.";
    auto underscored = [](std::string s) {
        for (char &c : s)
            if (c == '.') c = '_';
        return s;
    };
    // Resnet blocks per level: the first down-sampler comes after them.
    int per_level = 1;
    while (per_level < 16 && !ck.find(unet + "input_blocks." + std::to_string(per_level + 1) + ".0.op.weight")) per_level++;
    std::map<std::string, Target> out;
    for (const auto &kv : ck.tensors()) {
        const std::string &name = kv.first;
        if (starts_with(name, unet)) {
            if (!ends_with(name, ".weight")) continue;
            const std::string path = name.substr(unet.size(), name.size() - unet.size() - 7);
            out["lora_unet_" + underscored(path)] = {name};
            const std::string alias = diffusers_unet_path(path, per_level);
            if (!alias.empty()) out["lora_unet_" + underscored(alias)] = {name};
            continue;
        }
        const TextEncoder *te = nullptr;
        for (const TextEncoder &e : kTextEncoders)
            if (starts_with(name, e.tensors)) te = &e;
        if (!te) continue;
        const std::string below = name.substr(strlen(te->tensors));
        if (!te->openclip) {
            if (ends_with(name, ".weight")) out[te->modules + underscored(below.substr(0, below.size() - 7))] = {name};
        } else {
            const size_t dot = below.find('.');
            if (dot == std::string::npos) continue;
            const std::string layer = std::string(te->modules) + "text_model_encoder_layers_" + below.substr(0, dot) + "_";
            const std::string rest = below.substr(dot + 1);
            if (rest == "attn.in_proj_weight") {
                const char *qkv[] = {"q", "k", "v"};
                for (int i = 0; i < 3; i++) out[layer + "self_attn_" + qkv[i] + "_proj"] = {name, i, 3};
            } else if (rest == "attn.out_proj.weight") {
                out[layer + "self_attn_out_proj"] = {name};
            } else if (rest == "mlp.c_fc.weight") {
                out[layer + "mlp_fc1"] = {name};
            } else if (rest == "mlp.c_proj.weight") {
                out[layer + "mlp_fc2"] = {name};
            }
        }
    }
    return out;
}

const char *const kUp = ".lora_up.weight", *const kDown = ".lora_down.weight", *const kAlpha = ".alpha";

} // namespace

bool Lora::load(const std::string &path, const Checkpoint &ck, float multiplier, std::string &err) {
    deltas_.clear();
    unmatched_.clear();
    matched_ = 0;
    multiplier_ = multiplier;
    if (!std::isfinite(multiplier)) {
        err = "the LoRA multiplier is not a number";
        return false;
    }
    file_ = Checkpoint::open(path, err);
    if (!file_) {
        err = "LoRA file " + err;
        return false;
    }
    // Module names, from the tensors' names without their part suffix.
    // Module names have no dots; a tensor of any other part (LyCORIS's
    // "hada_w1_a", "lokr_w1", "lora_mid", ...) marks a kind this engine does not merge.
    std::map<std::string, std::string> modules; // name -> such a part, or empty
    for (const auto &kv : file_->tensors()) {
        const std::string &n = kv.first;
        const size_t dot = n.find('.');
        std::string &other = modules[n.substr(0, dot)];
        const std::string part = dot == std::string::npos ? "" : n.substr(dot);
        if (part != kUp && part != kDown && part != kAlpha && other.empty()) other = part.empty() ? n : part.substr(1);
    }
    const std::map<std::string, Target> targets = lora_targets(ck);
    for (const auto &m : modules) {
        const std::string &key = m.first;
        auto t = targets.find(key);
        if (t == targets.end()) {
            unmatched_.push_back(key);
            continue;
        }
        if (!m.second.empty()) {
            err = path + ": LoRA module \"" + key + "\" has a \"" + m.second +
                  "\" tensor: only plain LoRA modules (lora_up, lora_down, alpha) are merged by this engine, "
                  "not LyCORIS kinds such as LoHa, LoKr or Tucker factors";
            return false;
        }
        const CheckpointTensor *up = file_->find(key + kUp), *down = file_->find(key + kDown);
        if (!up || !down) {
            err = path + ": LoRA module \"" + key + "\" has no " + (up ? "lora_down" : "lora_up") + " weight";
            return false;
        }
        if (!file_->float_tensor(key + kUp, err) || !file_->float_tensor(key + kDown, err)) {
            err = path + ": " + err;
            return false;
        }
        const CheckpointTensor *w = ck.find(t->second.tensor);
        if (up->nelements() < 1 || down->nelements() < 1) {
            err = path + ": LoRA module \"" + key + "\" has an empty factor";
            return false;
        }
        Delta d;
        d.module = key;
        d.out = up->n_dims ? up->ne[up->n_dims - 1] : 1;
        d.rank = up->nelements() / d.out;
        const int64_t rank_down = down->n_dims ? down->ne[down->n_dims - 1] : 1;
        d.cols = down->nelements() / rank_down;
        const int64_t rows = w->n_dims ? w->ne[w->n_dims - 1] : 1;
        const bool up_ok = (up->n_dims == 2 || (up->n_dims == 4 && up->ne[0] == 1 && up->ne[1] == 1)) &&
                           (down->n_dims == 2 || down->n_dims == 4) && d.rank == rank_down && d.rank > 0;
        if (!up_ok || d.out * t->second.parts != rows || d.cols * rows != w->nelements()) {
            err = path + ": LoRA module \"" + key + "\" (up " + up->shape() + ", down " + down->shape() +
                  ") does not fit tensor \"" + t->second.tensor + "\" (" + w->shape() + ")";
            return false;
        }
        d.first = t->second.part * d.out * d.cols;
        float alpha = (float)d.rank; // no alpha: scale 1
        if (file_->find(key + kAlpha)) {
            std::vector<float> a;
            if (!file_->read_f32(key + kAlpha, a, err) || a.size() != 1 || !std::isfinite(a[0])) {
                err = path + ": LoRA module \"" + key + "\" has an unusable alpha" + (err.empty() ? "" : " (" + err + ")");
                return false;
            }
            alpha = a[0];
        }
        d.scale = multiplier * alpha / (float)d.rank;
        deltas_[t->second.tensor].push_back(d);
        matched_++;
    }
    if (matched_ == 0) {
        err = path + (modules.empty() ? std::string(" holds no LoRA modules")
                                      : " names no tensor of " + ck.path() + " (" + std::to_string(modules.size()) +
                                            " modules, the first \"" + modules.begin()->first +
                                            "\"): it is no LoRA in kohya naming for this model");
        return false;
    }
    engine_log(LogLevel::info, "ImgGen: LoRA %s: %d modules to merge with multiplier %g.\n", path.c_str(), matched_,
               (double)multiplier);
    if (!unmatched_.empty())
        engine_log(LogLevel::notice, "ImgGen: LoRA %s: %zu of %zu modules name no tensor of this model and are skipped "
                                     "(the first: %s).\n", path.c_str(), unmatched_.size(), modules.size(),
                   unmatched_.front().c_str());
    return true;
}

bool Lora::touches(const std::string &name) const { return multiplier_ != 0.0f && deltas_.count(name) != 0; }

bool Lora::merge(const std::string &name, std::vector<float> &w, std::string &err) const {
    auto it = deltas_.find(name);
    if (it == deltas_.end() || multiplier_ == 0.0f) return true;
    std::vector<float> up, down;
    for (const Delta &d : it->second) {
        if (!file_->read_f32(d.module + kUp, up, err) || !file_->read_f32(d.module + kDown, down, err)) return false;
        if (d.first + d.out * d.cols > (int64_t)w.size()) {
            err = "LoRA module \"" + d.module + "\" does not fit tensor \"" + name + "\"";
            return false;
        }
        // Row o of W gains scale * sum over r of up[o, r] * down[r, :].
        for (int64_t o = 0; o < d.out; o++) {
            float *row = w.data() + d.first + o * d.cols;
            for (int64_t r = 0; r < d.rank; r++) {
                const float a = d.scale * up[o * d.rank + r];
                const float *dr = down.data() + r * d.cols;
                for (int64_t j = 0; j < d.cols; j++) row[j] += a * dr[j];
            }
        }
    }
    return true;
}
