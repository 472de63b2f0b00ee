// The T5 tokenizer (see t5_tokenizer.h): where its model comes from, the
// two readers (llama.cpp's vocabulary of a GGUF, libsentencepiece for a
// model file) and the prompt's sequences with emphasis weights.
#include "image/t5_tokenizer.h"

#include <sentencepiece_processor.h>
#include <sys/stat.h>

#include <algorithm>

#include "gguf.h"
#include "image/clip_tokenizer.h"
#include "llama.h"

namespace {

// Prompt bytes read, as the CLIP tokenizer reads.
constexpr size_t kMaxPromptBytes = 256 * 1024;

// stat follows symbolic links, so a link to a model file passes, while a directory of that name
// does not.
bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a GGUF file carries a SentencePiece vocabulary llama.cpp reads as T5's.
bool gguf_has_t5_vocab(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    char magic[4] = {};
    // Four bytes decide before the GGUF reader is called, so a file in another format never
    // reaches it. A file that cannot be opened or is shorter than four bytes also counts as no
    // GGUF.
    const bool gguf = f && fread(magic, 1, 4, f) == 4 && std::equal(magic, magic + 4, "GGUF");
    if (f) fclose(f);
    if (!gguf) return false;
    // no_alloc with a null context reads the metadata only; no tensor data is loaded for this
    // test.
    gguf_init_params p = {true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), p);
    if (!g) return false;
    const int64_t key = gguf_find_key(g, "tokenizer.ggml.model");
    // The type is tested before the string is read, because gguf_get_val_str aborts on a value of
    // another type. A missing key has index -1.
    const bool t5 = key >= 0 && gguf_get_kv_type(g, key) == GGUF_TYPE_STRING &&
                    std::string(gguf_get_val_str(g, key)) == "t5" && gguf_find_key(g, "tokenizer.ggml.tokens") >= 0;
    gguf_free(g);
    return t5;
}

// Keeps the trailing slash so that a file name can be appended directly: "models/t5.gguf" gives
// "models/", and a bare "t5.gguf" gives "./".
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

} // namespace

// Holds at most one of the two readers. encode() and vocab_size() ask for `model` first, then
// have_sp; with neither set the tokenizer is empty. Replacing the Impl frees the previous
// vocabulary.
struct T5Tokenizer::Impl {
    sentencepiece::SentencePieceProcessor sp;
    bool have_sp = false;
    llama_model *model = nullptr; // a vocabulary-only load
    ~Impl() {
        if (model) llama_model_free(model);
    }
};

// impl_ exists from construction on, which lets the other methods dereference it without a null
// check, even before a load.
T5Tokenizer::T5Tokenizer() : impl_(std::make_unique<Impl>()) {}
T5Tokenizer::~T5Tokenizer() = default;

// The old reader is dropped before the new one is tried, so after a failure the tokenizer is empty
// and encode() returns no ids.
bool T5Tokenizer::load_model_file(const std::string &path, std::string &err) {
    impl_ = std::make_unique<Impl>();
    const auto status = impl_->sp.Load(path);
    if (!status.ok()) {
        err = "cannot read the SentencePiece model " + path + ": " + status.ToString();
        return false;
    }
    impl_->have_sp = true;
    const int end = impl_->sp.PieceToId("</s>"), pad = impl_->sp.PieceToId("<pad>");
    // PieceToId answers the unknown piece's id for a piece it lacks.
    end_id_ = end != impl_->sp.unk_id() ? end : 1;
    pad_id_ = pad != impl_->sp.unk_id() ? pad : 0;
    return true;
}

// The file's own vocabulary wins over files beside it. Once it is chosen, a failure to load it is
// final and the folder is not searched.
bool T5Tokenizer::load(const std::string &weights_path, std::string &err) {
    if (gguf_has_t5_vocab(weights_path)) {
        impl_ = std::make_unique<Impl>();
        llama_model_params p = llama_model_default_params();
        p.vocab_only = true;
        impl_->model = llama_model_load_from_file(weights_path.c_str(), p);
        if (!impl_->model) {
            err = "cannot read the T5 vocabulary of " + weights_path;
            return false;
        }
        const llama_vocab *v = llama_model_get_vocab(impl_->model);
        // llama.cpp reports a token the vocabulary does not define as -1; then the usual T5 ids 1
        // and 0 stand in.
        end_id_ = llama_vocab_eos(v) >= 0 ? llama_vocab_eos(v) : 1;
        pad_id_ = llama_vocab_pad(v) >= 0 ? llama_vocab_pad(v) : 0;
        return true;
    }
    const std::string dir = folder_of(weights_path);
    std::string looked;
    // The first name that exists decides: if spiece.model is there but unreadable, the load fails
    // without trying tokenizer.model.
    for (const char *name : kT5TokenizerFiles) {
        const std::string p = dir + name;
        if (file_exists(p)) return load_model_file(p, err);
        looked += (looked.empty() ? "" : " nor ") + p;
    }
    err = "no T5 tokenizer: " + weights_path + " carries no vocabulary and neither " + looked +
          " exists. The tokenizer is T5's SentencePiece model (spiece.model of the T5 v1.1 release, also "
          "published as tokenizer.model); place it beside the T5 weights";
    return false;
}

int T5Tokenizer::vocab_size() const {
    if (impl_->model) return llama_vocab_n_tokens(llama_model_get_vocab(impl_->model));
    return impl_->have_sp ? impl_->sp.GetPieceSize() : 0;
}

// Has no error channel: a failed tokenization gives an empty list, which sequences() treats like a
// piece without tokens.
std::vector<int32_t> T5Tokenizer::encode(const std::string &text) const {
    std::vector<int32_t> ids;
    if (impl_->model) {
        const llama_vocab *v = llama_model_get_vocab(impl_->model);
        // A piece covers at least one byte: as many ids as bytes, and one more.
        ids.resize(text.size() + 2);
        // The two false flags add no special tokens, since sequences() appends the end token
        // itself, and read text such as "</s>" in a prompt as plain characters. A negative result
        // means the buffer was too small and becomes an empty list.
        const int32_t n = llama_tokenize(v, text.data(), (int32_t)text.size(), ids.data(), (int32_t)ids.size(),
                                         false, false);
        ids.resize(n > 0 ? (size_t)n : 0);
        return ids;
    }
    if (!impl_->have_sp) return ids;
    std::vector<int> out;
    if (!impl_->sp.Encode(text, &out).ok()) return ids;
    ids.assign(out.begin(), out.end());
    return ids;
}

std::vector<T5Tokens> T5Tokenizer::sequences(const std::string &prompt, int length, int max_sequences) const {
    // At least two ids, one token and the end token. With a length of 1 the chunk below would be 0
    // and the loop would never advance.
    length = std::max(length, 2);
    max_sequences = std::max(max_sequences, 1);
    // The prompt's pieces of equal emphasis, each tokenized on its own.
    std::vector<int32_t> ids;
    std::vector<float> weights;
    for (const WeightedText &piece : parse_emphasis(prompt.substr(0, kMaxPromptBytes))) {
        const std::vector<int32_t> t = encode(piece.text);
        ids.insert(ids.end(), t.begin(), t.end());
        // One weight per id keeps both vectors the same length, so that the loop below can cut
        // them at the same offsets.
        weights.insert(weights.end(), t.size(), piece.weight);
    }
    const size_t chunk = (size_t)length - 1;
    std::vector<T5Tokens> out;
    // out.empty() forces a first pass, so an empty prompt still yields one sequence of the end
    // token and padding. With length 77 and 200 tokens the chunks hold 76, 76 and 48 tokens; the
    // last gets its end token at index 48 and 28 pads.
    for (size_t at = 0; out.empty() || (at < ids.size() && out.size() < (size_t)max_sequences); at += chunk) {
        const size_t n = std::min(chunk, ids.size() - std::min(at, ids.size()));
        T5Tokens s;
        s.ids.assign(ids.begin() + at, ids.begin() + at + n);
        s.weights.assign(weights.begin() + at, weights.begin() + at + n);
        // The end token must go in before the resize, which fills the rest with padding. The
        // weights need no such step, as 1 is right for both.
        s.ids.push_back(end_id_);
        s.ids.resize(length, pad_id_);
        s.weights.resize(length, 1.0f);
        out.push_back(std::move(s));
    }
    return out;
}
