// Shared helpers for the tests: temporary folders, running the real program,
// free loopback ports, a small HTTP client and the tiny model fixture.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace obxtest {

// Folder of the built program (build/bin) and of the sources.
std::string bin_dir();
std::string source_dir();

// A fresh temporary folder, removed when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

struct RunResult {
    int exit_code = -1; // -1 when killed by the time limit or a signal
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs a program with arguments (no shell), feeding `input` to its standard
// input, and waits at most `timeout_s` seconds.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "", double timeout_s = 60,
              const std::map<std::string, std::string> &env = {});

// Runs build/bin/ombrel with the arguments.
RunResult run_ombrel(const std::vector<std::string> &args, const std::string &input = "", double timeout_s = 60);

// A loopback TCP port that nothing listens on right now.
int free_port();

// True when the process no longer exists or is a zombie waiting to be reaped.
bool process_gone(int pid);

// Asks f every 20 ms until it says true (then true) or the time passes (false).
bool wait_until(const std::function<bool()> &f, double seconds = 20);

// A self-signed certificate for "localhost" and 127.0.0.1 and its key (PEM
// files), made with the openssl tool; throws when that fails.
void make_test_certificate(const std::string &cert_path, const std::string &key_path);

// The tiny test model (written once per build by obx-tinymodel).
std::string tiny_model();
// The vision projector for it (16 embeddings of the tiny model's width per image).
std::string tiny_projector();
// A Qwen2-VL-shaped tiny model and its M-RoPE projector (a W x H image is
// (W/16) x (H/16) embeddings between two marker tokens).
std::string tiny_qwen2vl_model();
std::string tiny_qwen2vl_projector();
// The audio projector for it (Ultravox-style: 50 embeddings of the tiny
// model's width per 30-second window of audio, a shorter clip being one
// window), and one file holding the vision tower too, which takes both.
std::string tiny_audio_projector();
std::string tiny_vision_audio_projector();
// A w x h PNG as base64, its pixels made from `seed` (different seeds, different images).
std::string png_base64(int w, int h, int seed);
// A 16-bit PCM WAV file of a tone of `hz`, `seconds` long at `rate` samples
// per second on `channels` channels.
std::string tone_wav(double seconds, int rate, int channels, double hz);
// The tiny model claiming a 256-token context (an embeddings model with a short one).
std::string tiny_model_ctx256();
// The OuteTTS-shaped speech-token model of version "0.2" or "0.3", and the
// WavTokenizer audio decoder for its codes.
std::string tiny_outetts(const std::string &version = "0.2");
std::string tiny_wavtokenizer();
// The bench-size model (tens of MB, slow enough that a stream has many pieces).
std::string bench_model();
// A random-weight transcription model in whisper.cpp's format (multilingual, a few MB).
std::string tiny_whisper_model();
// The tiny SD 1.x-shaped image checkpoint as GGUF (its CLIP merges table inside).
std::string tiny_sd_checkpoint();
// The same checkpoint as safetensors, which carries no merges table.
std::string tiny_sd_safetensors();
// CLIP's published merges table (bpe_simple_vocab_16e6.txt.gz) from the
// test-only data kept outside the tree ($OBX_SHARED_DATA_DIR, else the
// build's setting); empty when it is not there.
std::string clip_merges_table();

// A running program in the background; killed on destruction.
struct Process {
    int pid = -1;
    std::string log_path; // standard output and error go here
    // cwd: the working directory of the program (empty: ours).
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
            const std::string &cwd = "");
    ~Process();
    std::string log() const;
    bool alive();
    int stop(int signal = 15); // returns the exit status, or -1
};

// Starts build/bin/ombrel with the arguments plus "--port N" and waits until it answers HTTP.
struct Server {
    int port = 0;
    Process *proc = nullptr;
    explicit Server(std::vector<std::string> args, double timeout_s = 60);
    ~Server();
    std::string url(const std::string &path = "") const;
};

// build/bin/obx-rpc-worker on a free loopback port, accepting connections
// once constructed; killed on destruction.
struct RpcWorker {
    int port = 0;
    Process *proc = nullptr;
    explicit RpcWorker(std::vector<std::string> extra_args = {}, double timeout_s = 30);
    ~RpcWorker();
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

struct HttpResponse {
    long status = 0; // 0 when the connection failed
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

HttpResponse http(const std::string &method, const std::string &url, const std::string &body = "",
                  const std::map<std::string, std::string> &headers = {}, double timeout_s = 60);

} // namespace obxtest
