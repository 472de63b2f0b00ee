// Estimating how many text model layers fit into GPU memory next to the other
// models and the context cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/locked.h"
#include "modelinfo/gguf_reader.h"

// The model file facts the estimate works with (sizes in bytes, 0 when absent).
struct ModelFileMeta {
    std::optional<GgufScan> scan; // quick scan of the text model
    uint64_t text_size = 0;
    uint64_t sd_size = 0;
    uint64_t whisper_size = 0;
    uint64_t mmproj_size = 0;
    uint64_t draft_size = 0;
    uint64_t tts_size = 0; // only when the speech model runs on the GPU
};

// Filled by extract_modelfile_params; none until then or when the text model is missing or small.
extern Locked<std::optional<ModelFileMeta>> modelfile_extracted_meta;

// True until the note about GPU memory used by other programs has been printed.
extern std::atomic<bool> showusedmemwarning;

constexpr uint64_t fitting_min_model_size = 10000000; // text models this size or smaller are not offloaded

// Reads the sizes of the given files (empty path: none) and the quick scan of the text model.
void extract_modelfile_params(const std::string &filepath, const std::string &sdfilepath,
                              const std::string &whisperfilepath, const std::string &mmprojfilepath,
                              const std::string &draftmodelpath, const std::string &ttsmodelpath);

// The layer count for the stored file facts and the GPU memory found so far
// (MaxMemory, MaxFreeMemory, plus RpcFreeMemory of the RPC workers). 0 means
// nothing is offloaded.
int autoset_gpu_layers(int ctxsize, bool sdquanted, int bbs);

// The arithmetic behind autoset_gpu_layers, for given facts: gpumem is the
// total memory of the GPU, usedmem the memory other programs already use.
int fit_gpu_layers(const ModelFileMeta &meta, double gpumem, double usedmem, int ctxsize, bool sdquanted, int bbs);
