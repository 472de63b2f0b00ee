// Program-wide limits and defaults; fixed for the life of the process.
#pragma once

constexpr int sampler_order_max = 7;
constexpr int tensor_split_max = 16;
constexpr int images_max = 8;
constexpr double bias_min_value = -100.0;
constexpr double bias_max_value = 100.0;
constexpr int logprobs_max = 5;
constexpr int stop_token_max = 256;
constexpr int ban_token_max = 512;
constexpr int logit_bias_max = 512;
constexpr int dry_seq_break_max = 128;
constexpr int net_save_slots = 8;
constexpr int default_draft_amount = 8;
constexpr int default_ttsmaxlen = 4096;
constexpr int default_visionmaxres = 1024;
constexpr int defaultport = 5001;
// Shown on the help screen, where help_text joins it to "Ombrel Server - Version ". Being
// constexpr at namespace scope, it needs no definition in a source file; a file that includes this
// header gets its own copy.
constexpr const char *ObxVersion = "1.87.4";
