// Opens diffusion checkpoints (.safetensors or .gguf), indexes their tensors,
// reads and converts tensor data (dequantizing GGUF blocks through ggml's
// type traits), and tells the model families apart (SD 1.x, 2.x, SDXL,
// SD 3.x, Flux).
#include "image/sd_checkpoint.h"

#include <algorithm>
#include <cstring>

#include "image/safetensors.h"
#include "image/sd_gguf_names.h"
#include "gguf.h"

// Turns either container format into one map from tensor name to type, dimensions, absolute file
// offset and byte count, so that the read functions need not know which format they serve. Opening
// reads only headers; tensor data is fetched on request, passing through float_tensor for the name
// and type check and read_raw for the bytes. Those reads share one file handle and its position,
// so two of them on the same Checkpoint must not overlap in time. Family detection looks only at
// which tensor names are present.
const char *sd_version_name(SdVersion v) {
    switch (v) {
    case SdVersion::sd1: return "SD 1.x";
    case SdVersion::sd2: return "SD 2.x";
    case SdVersion::sdxl: return "SDXL";
    case SdVersion::sd3: return "SD 3.x";
    case SdVersion::flux: return "Flux";
    default: return "unknown";
    }
}

bool sd_quantized_type(ggml_type t) {
    // The range test comes first because ggml looks its type traits up by index; it also turns
    // away GGML_TYPE_COUNT, the marker for an unreadable type. A type without to_float could not
    // be expanded by read_f32.
    if (t < 0 || t >= GGML_TYPE_COUNT || !ggml_is_quantized(t)) return false;
    const ggml_type_traits *tr = ggml_get_type_traits(t);
    return tr->blck_size > 0 && tr->to_float != nullptr;
}

Checkpoint::~Checkpoint() {
    if (file_) fclose(file_);
}

std::unique_ptr<Checkpoint> Checkpoint::open(const std::string &path, std::string &err) {
    // Every early return below destroys ck, and the destructor then closes the file if it was
    // opened.
    std::unique_ptr<Checkpoint> ck(new Checkpoint());
    ck->path_ = path;
    ck->file_ = fopen(path.c_str(), "rb");
    if (!ck->file_) {
        err = "cannot open " + path;
        return nullptr;
    }
    if (fseeko(ck->file_, 0, SEEK_END) != 0) {
        err = "cannot read " + path;
        return nullptr;
    }
    // The size bounds the header length and the tensor ranges checked by the two open functions.
    ck->file_size_ = (uint64_t)ftello(ck->file_);
    char magic[4] = {};
    fseeko(ck->file_, 0, SEEK_SET);
    // A file shorter than four bytes fails the fread test and goes to the safetensors branch,
    // which reports it as too short. Neither branch depends on the position left here: one seeks
    // back to the start, the other opens the path itself.
    const bool is_gguf = fread(magic, 1, 4, ck->file_) == 4 && memcmp(magic, "GGUF", 4) == 0;
    if (!(is_gguf ? ck->open_gguf(err) : ck->open_safetensors(err))) {
        err = path + ": " + err;
        return nullptr;
    }
    return ck;
}

bool Checkpoint::open_safetensors(std::string &err) {
    uint8_t first8[8];
    if (fseeko(file_, 0, SEEK_SET) != 0 || fread(first8, 1, 8, file_) != 8) {
        err = "not a safetensors or GGUF file (too short)";
        return false;
    }
    const uint64_t n = safetensors_header_length(first8, file_size_, err);
    if (n == 0) return false;
    std::string json(n, '\0');
    if (fread(json.data(), 1, n, file_) != n) {
        err = "cannot read the safetensors header";
        return false;
    }
    SafetensorsHeader h;
    // What remains after the eight length bytes and n bytes of JSON is the data section. The
    // subtraction cannot wrap, because safetensors_header_length has already checked n against the
    // file size.
    if (!parse_safetensors_header(json, file_size_ - 8 - n, h, err)) return false;
    for (const auto &e : h.tensors) {
        CheckpointTensor t;
        t.type = e.dtype == "F32" ? GGML_TYPE_F32 : e.dtype == "F16" ? GGML_TYPE_F16
               : e.dtype == "BF16" ? GGML_TYPE_BF16 : GGML_TYPE_COUNT;
        // ggml keeps four dimensions; leading ones of size 1 fold away.
        std::vector<int64_t> shape = e.shape;
        while (shape.size() > 4 && shape.front() == 1) shape.erase(shape.begin());
        // A shape of [1, 2, 3, 4, 5] has been folded to four dimensions by now, but [2, 1, 3, 4,
        // 5] still has five and is refused, since only leading ones are removed.
        if (shape.size() > 4) {
            err = "tensor \"" + e.name + "\" has more than 4 dimensions";
            return false;
        }
        t.n_dims = (int)shape.size();
        // Safetensors lists the outermost dimension first and ggml the innermost, so the order is
        // reversed: [320, 4, 3, 3] becomes ne = 3, 3, 4, 320.
        for (int i = 0; i < t.n_dims; i++) t.ne[i] = shape[t.n_dims - 1 - i];
        // Entry offsets count from the data section. With a 1000-byte header, begin = 64 lies at
        // file offset 8 + 1000 + 64 = 1072.
        t.offset = 8 + n + e.begin;
        t.nbytes = e.end - e.begin;
        tensors_[e.name] = t;
    }
    return true;
}

bool Checkpoint::open_gguf(std::string &err) {
    ggml_context *meta = nullptr;
    // The true is no_alloc: meta receives the tensors' descriptions without their data. Both g and
    // meta must be freed at the end.
    gguf_init_params p = {true, &meta};
    gguf_context *g = gguf_init_from_file(path_.c_str(), p);
    if (!g) {
        err = "not a readable GGUF file";
        return false;
    }
    bool ok = true;
    const uint64_t data = gguf_get_data_offset(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g) && ok; i++) {
        const char *name = gguf_get_tensor_name(g, i);
        const ggml_tensor *gt = ggml_get_tensor(meta, name);
        CheckpointTensor t;
        const ggml_type ty = gguf_get_tensor_type(g, i);
        const bool kept = ty == GGML_TYPE_F32 || ty == GGML_TYPE_F16 || ty == GGML_TYPE_BF16 || sd_quantized_type(ty);
        // A tensor of another type stays in the index, so find still sees it, but float_tensor
        // will refuse to read it.
        t.type = kept ? ty : GGML_TYPE_COUNT;
        t.n_dims = ggml_n_dims(gt);
        for (int d = 0; d < 4; d++) t.ne[d] = gt->ne[d];
        t.offset = data + gguf_get_tensor_offset(g, i);
        t.nbytes = gguf_get_tensor_size(g, i);
        // Comparing the offset first keeps file_size_ - t.offset from wrapping around.
        if (t.offset > file_size_ || t.nbytes > file_size_ - t.offset) {
            err = "tensor \"" + sd_full_name(name) + "\" lies outside the file";
            // Clearing ok ends the loop instead of returning, so the two contexts are still freed
            // below.
            ok = false;
        }
        tensors_[sd_full_name(name)] = t;
    }
    const int64_t key = gguf_find_key(g, "tokenizer.ggml.merges");
    // A missing key gives a negative index and leaves merges_ empty, which is no error. The type
    // checks come before the string reads because gguf's getters require the matching type.
    if (ok && key >= 0 && gguf_get_kv_type(g, key) == GGUF_TYPE_ARRAY &&
        gguf_get_arr_type(g, key) == GGUF_TYPE_STRING) {
        const size_t n = gguf_get_arr_n(g, key);
        for (size_t i = 0; i < n; i++) merges_.push_back(gguf_get_arr_str(g, key, i));
    }
    gguf_free(g);
    ggml_free(meta);
    return ok;
}

const CheckpointTensor *Checkpoint::find(const std::string &name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

bool Checkpoint::read_raw(const CheckpointTensor &t, std::vector<uint8_t> &out, std::string &err) const {
    out.resize(t.nbytes);
    // The seek makes each read independent of the one before. If it fails, out already has its
    // full size but does not hold the tensor.
    if (fseeko(file_, (off_t)t.offset, SEEK_SET) != 0 || fread(out.data(), 1, t.nbytes, file_) != t.nbytes) {
        err = "cannot read tensor data from " + path_;
        return false;
    }
    return true;
}

const CheckpointTensor *Checkpoint::float_tensor(const std::string &name, std::string &err) const {
    const CheckpointTensor *t = find(name);
    if (!t) {
        err = "tensor \"" + name + "\" is missing";
        return nullptr;
    }
    // Being listed is not enough: this is where a tensor indexed with the marker type is stopped,
    // so callers get back only types they can convert.
    if (t->type == GGML_TYPE_COUNT) {
        err = "tensor \"" + name + "\" is not f32, f16 or bf16 (nor a block type ggml reads)";
        return nullptr;
    }
    return t;
}

bool Checkpoint::read_f32(const std::string &name, std::vector<float> &out, std::string &err) const {
    const CheckpointTensor *t = float_tensor(name, err);
    std::vector<uint8_t> raw;
    // The null test must come first, as read_raw takes the dereferenced pointer. In both failures
    // err is already filled.
    if (!t || !read_raw(*t, raw, err)) return false;
    const int64_t n = t->nelements();
    out.resize(n);
    if (t->type == GGML_TYPE_F32) memcpy(out.data(), raw.data(), n * sizeof(float));
    else if (t->type == GGML_TYPE_F16) ggml_fp16_to_fp32_row((const ggml_fp16_t *)raw.data(), out.data(), n);
    else if (t->type == GGML_TYPE_BF16) ggml_bf16_to_fp32_row((const ggml_bf16_t *)raw.data(), out.data(), n);
    else ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), n); // rows are whole blocks
    return true;
}

bool Checkpoint::read_stored(const std::string &name, std::vector<uint8_t> &out, std::string &err) const {
    const CheckpointTensor *t = float_tensor(name, err);
    return t && read_raw(*t, out, err);
}

bool Checkpoint::read_f16(const std::string &name, std::vector<ggml_fp16_t> &out, std::string &err) const {
    const CheckpointTensor *t = float_tensor(name, err);
    if (!t) return false;
    // Half floats are copied bit for bit. Other types take the detour through read_f32 below,
    // where a value beyond the half-float maximum of 65504 becomes infinite.
    if (t->type == GGML_TYPE_F16) {
        std::vector<uint8_t> raw;
        if (!read_raw(*t, raw, err)) return false;
        out.resize(t->nelements());
        memcpy(out.data(), raw.data(), raw.size());
        return true;
    }
    std::vector<float> f;
    if (!read_f32(name, f, err)) return false;
    out.resize(f.size());
    ggml_fp32_to_fp16_row(f.data(), out.data(), (int64_t)f.size());
    return true;
}

SdVersion detect_sd_version(const Checkpoint &ck, bool need_vae, std::string &missing) {
    const std::string unet = "model.diffusion_model.input_blocks.0.0.weight";
    const std::string vae = "first_stage_model.decoder.conv_in.weight";
    // The diffusion transformers: SD 3.x files carry their VAE; a Flux file
    // is usually the transformer alone, its VAE and text encoders set apart.
    if (ck.find("model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight")) {
        // The family is already settled by the joint block, so a file lacking its VAE is reported
        // by the missing tensor's name and not tried as another family.
        if (need_vae && !ck.find(vae)) {
            missing = "tensor \"" + vae + "\"";
            return SdVersion::unknown;
        }
        return SdVersion::sd3;
    }
    // Transformer-only files may use bare names, so both spellings are accepted.
    if (ck.find("double_blocks.0.img_attn.qkv.weight") ||
        ck.find("model.diffusion_model.double_blocks.0.img_attn.qkv.weight")) {
        // Callers that take the VAE from elsewhere must pass need_vae as false to get flux back.
        if (need_vae) {
            missing = "a VAE (a Flux checkpoint needs its VAE file, such as ae.safetensors, set as sdvae)";
            return SdVersion::unknown;
        }
        return SdVersion::flux;
    }
    SdVersion v = SdVersion::unknown;
    std::string text;
    // The second embedder marks SDXL; the first is put in text so that the loop below requires it
    // too.
    if (ck.find("conditioner.embedders.1.model.token_embedding.weight")) {
        v = SdVersion::sdxl;
        text = "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight";
    } else if (ck.find("cond_stage_model.model.token_embedding.weight")) {
        v = SdVersion::sd2;
    } else if (ck.find("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight")) {
        v = SdVersion::sd1;
    } else {
        missing = "a text encoder (no cond_stage_model.transformer.text_model.*, cond_stage_model.model.* "
                  "or conditioner.embedders.* tensors) or a diffusion transformer (no joint_blocks.* or "
                  "double_blocks.* tensors)";
        return SdVersion::unknown;
    }
    // For SD 1.x and 2.x text stays empty, since the lookup that chose the family has already
    // found their token table. Empty names are skipped, and the first absent one is the one
    // reported.
    for (const std::string &name : {text, unet, need_vae ? vae : std::string()}) {
        if (!name.empty() && !ck.find(name)) {
            missing = "tensor \"" + name + "\"";
            return SdVersion::unknown;
        }
    }
    return v;
}

std::string shape_text(const int64_t *ne, int n_dims) {
    std::string s;
    // A tensor with no dimensions still prints ne[0], so ne must hold at least one value.
    for (int d = 0; d < std::max(n_dims, 1); d++) {
        if (d) s += " x ";
        s += std::to_string(ne[d]);
    }
    return s;
}

std::string beside_program(const std::string &executable_path, const char *name) {
    // Replacing an empty path with "./" also keeps dir.back() valid. Both "/opt/app" and
    // "/opt/app/" with the name "x" give "/opt/app/x".
    const std::string dir = executable_path.empty() ? "./" : executable_path;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}
