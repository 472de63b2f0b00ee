// Requests of several images, their progress state and their stopping (see
// image_batch.h).
#include "engine/image_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "common/console.h"
#include "common/locked.h"
#include "engine/library.h"

namespace {

Locked<ImageJob> job_state;
// Skips asked for since the start: a stopped image was skipped when this moved during it.
std::atomic<uint64_t> skips_asked{0};

constexpr int64_t kSeedSpan = int64_t(1) << 31; // seeds are 0 to 2^31 - 1

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int random_seed() { return (int)(std::random_device{}() % (uint32_t)kSeedSpan); }

// The request's state until its end, however it ends.
struct JobScope {
    explicit JobScope(int count) { job_state.set({true, 0, count, seconds_now(), false, false}); }
    ~JobScope() {
        job_state.with([](ImageJob &j) { j.running = false; });
    }
    JobScope(const JobScope &) = delete;
    JobScope &operator=(const JobScope &) = delete;
};

} // namespace

ImageBatch sd_generate_batch(const json &genparams) {
    ImageBatch b;
    b.request = sd_prepare_request(genparams);
    sd_check_memory(b.request); // every image of the request is the same size
    const int asked = b.request.batch_size * b.request.n_iter;
    b.count = std::min(asked, kMaxImagesPerRequest);
    if (asked > b.count)
        utfprint("ImgGen: a request makes at most " + std::to_string(kMaxImagesPerRequest) + " images; making " +
                 std::to_string(b.count) + " of the " + std::to_string(asked) + " asked for.");
    if (b.request.seed < 0) b.request.seed = random_seed();

    const uint64_t aborts = engine_aborts();
    JobScope scope(b.count);
    for (int i = 0; i < b.count; i++) {
        if (engine_aborts() != aborts) {
            b.interrupted = true;
            break;
        }
        job_state.with([&](ImageJob &j) { j.job_no = i; });
        ImageRequest r = b.request;
        r.seed = (int)((r.seed + (int64_t)i) % kSeedSpan);
        const uint64_t skips = skips_asked;
        std::optional<std::string> image = sd_run(r);
        if (!image && engine_aborts() != aborts) { // stopped: its partial image is dropped
            b.interrupted = true;
            break;
        }
        if (!image && skips_asked != skips) {
            job_state.with([](ImageJob &j) { j.skipped = true; });
            continue;
        }
        b.images.push_back(image.value_or(""));
        b.seeds.push_back(r.seed);
    }
    job_state.with([&](ImageJob &j) { j.interrupted = b.interrupted; });
    return b;
}

ImageJob image_job() { return job_state.get(); }

bool stop_image(bool skip) {
    if (!image_job().running && !image_progress().running) return false;
    if (!skip) return abort_engine() || image_job().running;
    skips_asked++;
    return abort_running_job();
}
