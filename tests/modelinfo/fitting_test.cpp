/*
 * Checks how many model layers are sent to the GPU, first through fit_gpu_layers, which gets all
 * its inputs as arguments, then through autoset_gpu_layers, which works from globals. On the
 * second route extract_modelfile_params, or a direct set() in a test, fills
 * modelfile_extracted_meta, while MaxMemory, MaxFreeMemory and RpcFreeMemory describe the
 * hardware. These globals outlive a test, so the tests that use them call reset_gpu_tables()
 * before setting any memory and again at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "modelinfo/fitting.h"
#include "modelinfo/gguf_writer.h"
#include "modelinfo/gpu_tables.h"
#include "support/test_support.h"

namespace {

// 64 bits wide because 80 * GiB is 85,899,345,920, far beyond a 32-bit integer.
constexpr uint64_t GiB = 1073741824ull;
constexpr uint64_t MiB = 1048576ull;

// Leaving out the scan gives a model whose size is known but whose layer and head counts are not.
ModelFileMeta text_model(uint64_t size, std::optional<GgufScan> scan = std::nullopt) {
    ModelFileMeta m;
    m.text_size = size;
    m.scan = scan;
    return m;
}

// The member pointer picks which side model gets the size. The struct is taken by value, so calls
// can be nested and the shared base model stays unchanged.
ModelFileMeta with(ModelFileMeta m, uint64_t ModelFileMeta::*field, uint64_t size) {
    m.*field = size;
    return m;
}

} // namespace

// Most rows change one input of a neighbouring row, so a wrong result points at one factor. A 4
// GiB file on 8 GiB gives 38 layers at context 2048. Contexts 3000 and 4096 both give 32, but 6000
// gives 21 and 8192 gives 19, so a context is not simply rounded up to the next power of two.
TEST(GpuLayerFitting, WorkedNumbers) {
    const ModelFileMeta plain = text_model(4 * GiB);          // no readable metadata
    // 32 layers also set the cap: with this scan a 4 GiB model stops at 32 + 3 = 35, while a model
    // without a scan can reach 200.
    const GgufScan llama{32, 8, 128};
    const ModelFileMeta meta6 = text_model(6 * GiB, llama);
    // Rows are filled by position. Both memory figures are bytes held as double, which allows
    // fractions such as 0.7 * GiB.
    struct Case {
        const char *name;
        ModelFileMeta meta;
        double gpumem, usedmem;
        int ctx;
        bool sdquant;
        int bbs;
        int want;
    } cases[] = {
        {"no GPU memory known", plain, 0, 0, 2048, false, 512, 0},
        {"no GPU memory, with metadata", meta6, 0, 0, 2048, false, 512, 0},
        {"8 GiB, context 2048", plain, 8.0 * GiB, 0, 2048, false, 512, 38},
        {"context 4096", plain, 8.0 * GiB, 0, 4096, false, 512, 32},
        {"context 3000", plain, 8.0 * GiB, 0, 3000, false, 512, 32},
        {"context 6000", plain, 8.0 * GiB, 0, 6000, false, 512, 21},
        {"context 8192", plain, 8.0 * GiB, 0, 8192, false, 512, 19},
        {"context 0", plain, 8.0 * GiB, 0, 0, false, 512, 38},
        {"memory used by others", plain, 8.0 * GiB, 3.0 * GiB, 2048, false, 512, 24},
        {"at most 200 layers", plain, 80.0 * GiB, 0, 2048, false, 512, 200},
        {"2 layers become 0", plain, 0.5 * GiB, 0, 2048, false, 512, 0},
        {"3 layers stay", plain, 0.7 * GiB, 0, 2048, false, 512, 3},
        {"image model 6 GiB", with(plain, &ModelFileMeta::sd_size, 6 * GiB), 16.0 * GiB, 0, 2048, false, 512, 33},
        {"image model 6 GiB quantised", with(plain, &ModelFileMeta::sd_size, 6 * GiB), 16.0 * GiB, 0, 2048, true, 512,
         48},
        {"image model 1 GiB", with(plain, &ModelFileMeta::sd_size, GiB), 16.0 * GiB, 0, 2048, false, 512, 56},
        {"image model 1 GiB quantised", with(plain, &ModelFileMeta::sd_size, GiB), 16.0 * GiB, 0, 2048, true, 512, 61},
        {"image model larger than the GPU", with(plain, &ModelFileMeta::sd_size, 6 * GiB), 8.0 * GiB, 0, 2048, false,
         512, 0},
        // 350 MiB + 900 MiB + 1536 MiB + 600 MiB taken off 16 GiB.
        {"speech, projector, draft and TTS models",
         with(with(with(with(plain, &ModelFileMeta::whisper_size, 100 * MiB), &ModelFileMeta::mmproj_size, 600 * MiB),
                   &ModelFileMeta::draft_size, GiB),
              &ModelFileMeta::tts_size, 100 * MiB),
         16.0 * GiB, 0, 2048, false, 512, 61},
        {"side models of 10 MiB are ignored",
         with(with(plain, &ModelFileMeta::whisper_size, 10 * MiB), &ModelFileMeta::tts_size, 10 * MiB), 8.0 * GiB, 0,
         2048, false, 512, 38},
        {"metadata, zero layers, uses the file size", text_model(4 * GiB, GgufScan{0, 8, 128}), 8.0 * GiB, 0, 2048,
         false, 512, 38},
        {"metadata, heads 0", text_model(6 * GiB, GgufScan{32, 0, 128}), 8.0 * GiB, 0, 2048, false, 512, 26},
        {"metadata, heads 0, batch 1024", text_model(6 * GiB, GgufScan{32, 0, 128}), 8.0 * GiB, 0, 2048, false, 1024,
         22},
        {"metadata, context 4096", meta6, 8.0 * GiB, 0, 4096, false, 512, 30},
        {"metadata, head length 0 counts as 128", text_model(6 * GiB, GgufScan{32, 8, 0}), 8.0 * GiB, 0, 4096, false,
         512, 30},
        {"metadata, memory used by others", meta6, 8.0 * GiB, 3.0 * GiB, 4096, false, 512, 20},
        {"metadata, batch 2048", meta6, 8.0 * GiB, 0, 4096, false, 2048, 25},
        {"metadata, context 16384", meta6, 8.0 * GiB, 0, 16384, false, 512, 19},
        {"metadata, at most layers + 3", text_model(4 * GiB, llama), 8.0 * GiB, 0, 4096, false, 512, 35},
        {"text model of 10,000,000 bytes", text_model(10000000), 80.0 * GiB, 0, 2048, false, 512, 0},
    };
    for (const auto &c : cases) {
        // Names the failing row; since EXPECT_EQ does not stop the test, the remaining rows still
        // run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_gpu_layers(c.meta, c.gpumem, c.usedmem, c.ctx, c.sdquant, c.bbs), c.want);
    }
}

// Sizes come from the files; only a text model above 10,000,000 bytes is
// scanned and kept, and the estimate works from what was kept.
TEST(GpuLayerFitting, ExtractsFileFacts) {
    obxtest::TempDir dir;
    // The header announces 0 tensors and 2 keys, which has to agree with the kv calls that follow.
    gguftest::Writer w(0, 2);
    w.kv_u32("llama.block_count", 32).kv_u32("llama.attention.head_count_kv", 8);
    obxtest::write_file(dir.file("model.gguf"), w.bytes(10000));
    // Growing the file afterwards puts it one byte above the limit, while small.gguf ends exactly
    // on it and so must be rejected.
    std::filesystem::resize_file(dir.file("model.gguf"), 10000001);
    obxtest::write_file(dir.file("small.gguf"), w.bytes(10000));
    std::filesystem::resize_file(dir.file("small.gguf"), 10000000);
    obxtest::write_file(dir.file("proj.gguf"), std::string(1234, 'p'));
    obxtest::write_file(dir.file("tts.gguf"), std::string(99, 't'));

    // The order is text, image, speech, projector, draft and TTS model. An empty name, a missing
    // file and a folder all have to end up as size 0.
    extract_modelfile_params(dir.file("model.gguf"), "", dir.file("missing.bin"), dir.file("proj.gguf"), dir.path,
                             dir.file("tts.gguf"));
    auto meta = modelfile_extracted_meta.get();
    ASSERT_TRUE(meta);
    // The last value is 0 because neither a key length nor a value length was written to the file.
    EXPECT_EQ(meta->scan, (GgufScan{32, 8, 0}));
    EXPECT_EQ(meta->text_size, 10000001u);
    EXPECT_EQ(meta->sd_size, 0u);
    EXPECT_EQ(meta->whisper_size, 0u);
    EXPECT_EQ(meta->mmproj_size, 1234u);
    EXPECT_EQ(meta->draft_size, 0u); // a folder is not a model file
    EXPECT_EQ(meta->tts_size, 99u);

    reset_gpu_tables();
    MaxMemory = 80 * GiB;
    // 80 GiB is more than enough, so the cap decides: 32 layers from the scan + 3 = 35.
    EXPECT_EQ(autoset_gpu_layers(2048, false, 512), 35);

    // Each extraction must replace the earlier result. If the facts of model.gguf survived here,
    // the next estimate would still be 35 instead of 0.
    extract_modelfile_params(dir.file("small.gguf"), "", "", "", "", "");
    EXPECT_FALSE(modelfile_extracted_meta.get());
    EXPECT_EQ(autoset_gpu_layers(2048, false, 512), 0);
    extract_modelfile_params(dir.file("missing.gguf"), "", "", "", "", "");
    EXPECT_FALSE(modelfile_extracted_meta.get());
    reset_gpu_tables();
}

TEST(GpuLayerFitting, NotesMemoryUsedByOthersOnce) {
    reset_gpu_tables();
    modelfile_extracted_meta.set(text_model(4 * GiB));
    MaxMemory = 8 * GiB;
    // 8 GiB in total less 5 GiB free leaves 3 GiB in use, printed as 3072.0 MB in the note.
    MaxFreeMemory = 5 * GiB;
    showusedmemwarning = true;

    int layers = 0;
    testing::internal::CaptureStdout();
    layers = autoset_gpu_layers(2048, false, 512);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(layers, 24);
    EXPECT_EQ(first, "Note: Ombrel has detected that a significant amount of GPU VRAM (3072.0 MB) is currently used by "
                     "another application.\nFor best results, you may wish to close that application and then restart "
                     "Ombrel.\n***\n");

    // The flag is not set again before this call, so silence shows that the first note cleared it.
    // The result is still 24: used memory counts whether or not a note is printed.
    testing::internal::CaptureStdout();
    layers = autoset_gpu_layers(2048, false, 512);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(layers, 24);

    // 2.5 GiB or less in use is not worth a note.
    showusedmemwarning = true;
    // 8 - 5.5 is exactly 2.5 GiB, the largest amount that stays silent. The flag must remain set
    // so that a later call can still print the note.
    MaxFreeMemory = (int64_t)(5.5 * GiB);
    testing::internal::CaptureStdout();
    autoset_gpu_layers(2048, false, 512);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(showusedmemwarning);

    modelfile_extracted_meta.set(std::nullopt);
    reset_gpu_tables();
}

// RPC workers add the memory they have free to the GPU memory; memory used on
// them is not "used by another application" here.
TEST(GpuLayerFitting, RemoteWorkersAddTheirFreeMemory) {
    reset_gpu_tables();
    modelfile_extracted_meta.set(text_model(4 * GiB));
    RpcFreeMemory = (int64_t)(8 * GiB);
    EXPECT_EQ(autoset_gpu_layers(2048, false, 512), 38); // as one 8 GiB GPU
    MaxMemory = (int64_t)(8 * GiB);
    MaxFreeMemory = (int64_t)(5 * GiB);
    // The 3 GiB in use would otherwise print the note into the test output.
    showusedmemwarning = false;
    // The total is 8 GiB local + 8 GiB remote = 16 GiB, and the used part is 8 - 5 = 3 GiB, from
    // the local GPU alone. Calling fit_gpu_layers for the expected value checks how the globals
    // are combined, not the estimate itself.
    EXPECT_EQ(autoset_gpu_layers(2048, false, 512), fit_gpu_layers(text_model(4 * GiB), 16.0 * GiB, 3.0 * GiB, 2048,
                                                                    false, 512));
    modelfile_extracted_meta.set(std::nullopt);
    reset_gpu_tables();
}
