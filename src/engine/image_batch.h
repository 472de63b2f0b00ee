// Image requests of several images (batch_size x n_iter) made one after the
// other with consecutive seeds; the state of the running request that
// progress reports read; and stopping its image or the whole request.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "engine/image.h"

// The images of one request.
struct ImageBatch {
    ImageRequest request;            // as prepared; request.seed is the first image's seed
    int count = 1;                   // images asked for: batch_size x n_iter, at most kMaxImagesPerRequest
    std::vector<std::string> images; // base64 PNGs in seed order; empty text for one the engine failed
    std::vector<int> seeds;          // the seed of each entry of images
    bool interrupted = false;        // an abort ended the request before its last image
};

// Makes batch_size x n_iter images (at most kMaxImagesPerRequest; a note says
// so when fewer than asked) of one request, the seeds seed, seed + 1, ... (a
// negative seed draws the first at random). An image the engine was stopped
// in is left out: one skipped (stop_image(true)) and the request goes on; an
// abort (abort_engine, whoever asks) ends the request. Throws as
// sd_prepare_request and sd_check_memory do. The caller holds the busy lock.
ImageBatch sd_generate_batch(const json &genparams);

// The image request being served by sd_generate_batch, or the last one.
struct ImageJob {
    bool running = false;
    int job_no = 0, job_count = 0;  // the image being made (from 0) and how many the request makes
    double started = 0;             // when the request began, seconds since the epoch
    bool interrupted = false;       // an abort ended it
    bool skipped = false;           // an image of it was skipped
};
// Any thread, without the busy lock.
ImageJob image_job();

// Stops the image being made: with `skip` only it (a request of several images
// goes on with its next one), else the rest of its request too. False when no
// image is being made.
bool stop_image(bool skip);
