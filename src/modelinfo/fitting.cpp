/*
 * Estimates how many layers of a text model fit on the GPU. extract_modelfile_params records file
 * sizes and a quick scan of the text model in modelfile_extracted_meta, so it has to run before
 * autoset_gpu_layers, which returns 0 while that store is empty. autoset_gpu_layers adds the
 * memory figures gathered by device discovery and passes everything to fit_gpu_layers, which does
 * arithmetic only and touches no shared state.
 */
#include "modelinfo/fitting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/console.h"
#include "common/json.h"
#include "modelinfo/gpu_tables.h"

namespace fs = std::filesystem;

Locked<std::optional<ModelFileMeta>> modelfile_extracted_meta;
std::atomic<bool> showusedmemwarning{true};

namespace {

constexpr double GiB = 1073741824.0;
constexpr double MiB = 1048576.0;

// Size of a regular file, 0 for an empty path or a missing file.
uint64_t file_size_or_zero(const std::string &path) {
    if (path.empty()) return 0;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

} // namespace

void extract_modelfile_params(const std::string &filepath, const std::string &sdfilepath,
                              const std::string &whisperfilepath, const std::string &mmprojfilepath,
                              const std::string &draftmodelpath, const std::string &ttsmodelpath) {
    // Cleared first, so a missing or small text model leaves no facts from an earlier model
    // behind.
    modelfile_extracted_meta.set(std::nullopt);
    ModelFileMeta meta;
    meta.sd_size = file_size_or_zero(sdfilepath);
    meta.whisper_size = file_size_or_zero(whisperfilepath);
    meta.mmproj_size = file_size_or_zero(mmprojfilepath);
    meta.draft_size = file_size_or_zero(draftmodelpath);
    meta.tts_size = file_size_or_zero(ttsmodelpath);
    meta.text_size = file_size_or_zero(filepath);
    if (meta.text_size > fitting_min_model_size) {
        meta.scan = read_gguf_metadata(filepath);
        modelfile_extracted_meta.set(meta);
    }
}

int fit_gpu_layers(const ModelFileMeta &meta, double gpumem, double usedmem, int ctxsize, bool sdquanted, int bbs) {
    // The reserve already contains usedmem, so the second estimate below subtracts it from mem
    // without taking usedmem off again.
    const double reservedmem = std::max(1.3 * GiB, 512 * MiB + usedmem);
    const double fsize = (double)meta.text_size;
    if (fsize <= fitting_min_model_size) return 0;

    const double cs = ctxsize;
    double mem = gpumem;
    const double s2 = (double)meta.sd_size, s3 = (double)meta.whisper_size, s4 = (double)meta.mmproj_size,
                 s5 = (double)meta.draft_size, s6 = (double)meta.tts_size;
    if (s2 > 5 * GiB) mem -= sdquanted ? 6 * GiB : 9 * GiB;
    else if (s2 > 512 * MiB) mem -= sdquanted ? 3.25 * GiB : 4.25 * GiB;
    if (s3 > 10 * MiB) mem -= std::max(350 * MiB, 1.5 * s3);
    if (s4 > 10 * MiB) mem -= std::max(350 * MiB, 1.5 * s4);
    if (s5 > 10 * MiB) mem -= 1.5 * s5;
    if (s6 > 10 * MiB) mem -= std::max(600 * MiB, 3 * s6);
    if (mem < 0) mem = 0;

    double csmul = 1.0;
    if (cs != 0) csmul = cs >= 8192 ? cs / 4096 : cs > 4096 ? 1.8 : cs > 2048 ? 1.2 : 1.0;

    double limit;
    // Without a layer count, each layer is taken as 5.2% of the scaled file size. A 4 GiB file at
    // context 4096 (factor 1.2) gives about 0.25 GiB a layer, so 8 GiB of unused memory yields 32.
    if (!meta.scan || (*meta.scan)[0] == 0) {
        const double layersize = fsize * csmul * 0.052;
        limit = std::min(200.0, std::trunc((mem - usedmem) / layersize));
    } else {
        const double layers = (*meta.scan)[0];
        const double heads = (*meta.scan)[1];
        const double headlen = (*meta.scan)[2] > 0 ? (*meta.scan)[2] : 128;
        double ratio = (mem - usedmem) / (fsize * csmul * 1.6 * (bbs <= 512 ? 1.0 : 1.2));
        const double computemem = layers * (bbs <= 512 ? 4.0 : bbs / 128.0) * headlen * cs * 4 * 1.55;
        const double contextmem = layers * heads * headlen * cs * 4 * 1.15;
        // With no head count contextmem is 0 and would make this estimate too generous, so only
        // the simpler ratio counts then.
        if (heads > 0) ratio = std::max(ratio, (mem - reservedmem - computemem) / (fsize + contextmem));
        // The ratio passes 1 when the model fits with room to spare; 32 layers at ratio 1.5 give
        // 48, capped to 35.
        limit = std::min(std::trunc(ratio * layers), layers + 3);
    }
    // Infinity and NaN must be caught before the cast to int, which is undefined for them. One or
    // two layers count as none.
    if (!std::isfinite(limit) || limit <= 2) return 0;
    return (int)limit;
}

int autoset_gpu_layers(int ctxsize, bool sdquanted, int bbs) {
    const double gpumem = (double)MaxMemory.load();
    const int64_t freemem = MaxFreeMemory.load();
    double usedmem = 0;
    // A free figure of 0 means unknown, so usage stays 0 instead of the whole GPU counting as
    // occupied.
    if (freemem > 0) usedmem = gpumem - (double)freemem;
    // The flag is exchanged only once the threshold is passed, so lower usage does not consume the
    // single note.
    if (usedmem > 2.5 * GiB && showusedmemwarning.exchange(false)) {
        std::string note = "Note: Ombrel has detected that a significant amount of GPU VRAM (" +
                           format_real(usedmem / 1024 / 1024) +
                           " MB) is currently used by another application.\nFor best results, you may wish to close "
                           "that application and then restart Ombrel.\n***";
        utfprint(note);
    }
    std::optional<ModelFileMeta> meta = modelfile_extracted_meta.get();
    if (!meta) return 0;
    // Remote devices count with the memory their workers have free.
    return fit_gpu_layers(*meta, gpumem + (double)RpcFreeMemory.load(), usedmem, ctxsize, sdquanted, bbs);
}
