// Model download: fetching a model or settings file named by a web address
// into the working directory with an installed command-line downloader
// (aria2c, curl or wget), so that big files get a fast, resumable transfer;
// and the digest that checks a fetched file.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

// Downloads `url` when it is an http or https address ending (after an
// optional "?download=true") with one of the permitted types; returns the
// local file name, or none when the value is no such address or the download
// failed (the caller then goes on with its value).
std::optional<std::string> download_model_from_url(const std::string &url,
                                                   const std::vector<std::string> &permitted_types = {
                                                       ".gguf", ".safetensors", ".ggml", ".bin"},
                                                   long long min_file_size = 64);

// Downloads one address into `output_filename`: a path, or a name in the
// working directory ("auto": the name the address ends with). A file of that
// name larger than min_file_size is used as it is. The transfer goes to a
// temporary name in the same folder that becomes the final name only when a
// downloader succeeded with more than min_file_size bytes, so a failed or cut
// transfer never leaves a half file under the final name. capture_output hides
// the downloader's own progress.
std::optional<std::string> downloader_internal(const std::string &input_url, const std::string &output_filename,
                                               bool capture_output, long long min_file_size,
                                               const std::atomic<bool> *cancel = nullptr);

// The file name an address gives ("auto"): its last path component without
// query and fragment. Empty when that is no plain file name of the working
// directory (empty, "." or "..", a path separator, a control character).
std::string download_file_name(const std::string &url);

// SHA-256 of a file as 64 lower-case hex digits (to check a download against
// a pinned digest); empty when it cannot be read.
std::string file_sha256(const std::string &path);
