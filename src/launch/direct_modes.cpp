/*
 * Builds generation requests from the settings and runs them inside this process: a chat loop, a
 * single prompt or a timed benchmark, with results on the console. All three call generate and
 * read the answer through result_text, so a result without text counts as an empty answer. The
 * chat silences stdout around each generation, while the one-shot run restores it once the answer
 * is ready. The benchmark asks the library for its per-token times after generating, turns them
 * into totals and speeds, prints a report and may append it to a CSV file. The global args, maxctx
 * and the library handle must be set up beforehand.
 */
#include "launch/direct_modes.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "engine/textgen.h"
#include "launch/state.h"
#include "settings/limits.h"
#include "settings/settings.h"
#include "translate/dialects.h"

namespace fs = std::filesystem;

static std::string fixed(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Runs one generation with all output (the engine library's too) silenced.
static json generate_silenced(const json &genparams) {
    // Stdout must come back on both ways out. If it stayed silenced after an exception, the chat's
    // later output would be lost.
    suppress_stdout();
    try {
        json out = generate(genparams);
        restore_stdout();
        return out;
    } catch (...) {
        restore_stdout();
        throw;
    }
}

// Checks the type as well as the key, because get would throw on a text that is null or a number.
static std::string result_text(const json &result) {
    if (result.contains("text") && result["text"].is_string()) return result["text"].get<std::string>();
    return "";
}

void run_terminal_chat(std::istream &in) {
    utfprint("");
    utfprint("===");
    utfprint("Now running Ombrel in Interactive Terminal Chat mode.");
    utfprint("Type /quit or /exit to end session.");
    utfprint("");
    // The whole conversation so far. It is sent again with every request, since each generation
    // gets its context from the messages alone.
    json turns = json::array();
    if (!args.prompt.empty()) {
        turns.push_back({{"role", "system"}, {"content", args.prompt}});
        utfprint("System Prompt:");
        utfprint(args.prompt);
        utfprint("");
    }
    while (true) {
        console_write("> ");
        std::string line;
        if (!std::getline(in, line)) {
            // End of input ends the chat like /quit.
            utfprint("");
            break;
        }
        // getline removes the line feed but keeps the carriage return of a CRLF line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The trimmed copy serves the command and blank checks; the model gets the line with its
        // own spaces.
        std::string cmd = str_strip(line);
        if (cmd == "/quit" || cmd == "/exit") break;
        if (cmd.empty()) continue;
        turns.push_back({{"role", "user"}, {"content", line}});
        json genparams = {{"messages", turns}, {"rep_pen", 1.07}, {"temperature", 0.8}};
        // Converts the chat request in place before generate sees it. genparams holds a copy of
        // turns, so the history itself is not touched.
        transform_genparams(genparams, Dialect::oai_chat);
        std::string answer = result_text(generate_silenced(genparams));
        // The answer is stored untrimmed and trimmed just for display. An empty one adds no
        // assistant turn, while the user's line stays in the history.
        if (!answer.empty()) turns.push_back({{"role", "assistant"}, {"content", answer}});
        utfprint(str_strip(answer));
        utfprint("");
    }
}

void run_oneshot_prompt() {
    json genparams = {{"prompt", args.prompt},       {"max_length", args.promptlimit},
                      {"max_context_length", maxctx}, {"temperature", 0.8},
                      {"top_k", 100},                 {"rep_pen", 1.07},
                      {"ban_eos_token", false}};
    json result = generate(genparams);
    // Output may have been silenced up to here to keep load messages out of the answer, so it must
    // be restored before the text is written.
    restore_stdout();
    std::string text = result_text(result) + "\n";
    console_write(text);
}

std::string benchmark_filler_text() {
    std::string s;
    // Sixteen copies doubled 14 times make 16 * 16384 = 262144 repeats of " 1", or 524288
    // characters.
    for (int i = 0; i < 16; i++) s += " 1";
    for (int i = 0; i < 14; i++) s += s;
    return s;
}

std::string flag_value_text(const json &v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // Must come before the general number test, which is also true for reals; whole numbers then
    // print without a decimal point.
    if (v.is_number_float()) return format_real(v.get<double>());
    if (v.is_number()) return v.dump();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); i++) {
            if (i) out += ", ";
            // Texts get quotes inside a list but not on their own: ["a", 1] shows as ['a', 1],
            // while "a" alone shows as a. Nested lists recurse.
            out += v[i].is_string() ? "'" + v[i].get<std::string>() + "'" : flag_value_text(v[i]);
        }
        return out + "]";
    }
    return json_dumps(v);
}

BenchmarkTimes benchmark_times(double process_ms_per_token, double eval_ms_per_token, int promptlimit, int ctx) {
    BenchmarkTimes t;
    // Prompt tokens are taken as the context less the generated amount, not counted. With ctx
    // 4096, promptlimit 100, 2 ms and 20 ms per token: 3996 tokens take 7.992 s at 500 T/s, 100
    // tokens take 2 s at 50 T/s, and the total is 9.992 s.
    const double processed = (double)ctx - promptlimit;
    t.t_pp = process_ms_per_token * processed * 0.001;
    t.t_gen = eval_ms_per_token * promptlimit * 0.001;
    t.s_pp = t.t_pp > 0 ? processed / t.t_pp : 0.0;
    t.s_gen = t.t_gen > 0 ? promptlimit / t.t_gen : 0.0;
    t.total = t.t_pp + t.t_gen;
    return t;
}

std::string utc_timestamp_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    // The part below a whole second, which strftime cannot print. It is padded to six digits
    // below, so 42 microseconds show as .000042.
    long long micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[96];
    snprintf(out, sizeof out, "%s.%06lld+00:00", buf, micros);
    return out;
}

// The column order must match the order in which run_benchmark joins its record.
static const char *const benchmark_header =
    "Timestamp,Backend,Layers,Model,MaxCtx,GenAmount,ProcessingTime,ProcessingSpeed,GenerationTime,"
    "GenerationSpeed,TotalTime,Output,Flags";

bool append_benchmark_record(const std::string &path, const std::string &record, std::string &err) {
    std::error_code ec;
    // Checked before the open, because opening for append creates a missing file.
    bool empty = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f) {
        err = "cannot open '" + path + "' for appending";
        return false;
    }
    if (empty) f << benchmark_header;
    // The line break goes in front of the record, so the header needs none of its own and the file
    // ends without one.
    f << "\n" << record;
    // Pushes buffered data out now, so that a full disk shows in the stream state tested next.
    f.flush();
    if (!f) {
        err = "cannot write to '" + path + "'";
        return false;
    }
    return true;
}

// A field of the benchmark record: as it is, or quoted when it holds a comma,
// a quote or a line break (a multi-line answer would otherwise break the file
// into false records).
static std::string csv_field(const std::string &s) {
    // A quote inside a quoted field is doubled: say "hi", ok becomes "say ""hi"", ok".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

static std::string model_display_name() {
    // Drops the folder and the last extension, so /models/tiny.q4.gguf gives tiny.q4 before
    // sanitizing. Without a model the name starts out empty.
    std::string path = args.model_param.value_or("");
    return sanitize_string(fs::path(path).stem().string());
}

void run_benchmark() {
    const std::string target = args.benchmark.value_or("");
    bool save = !target.empty() && target != "stdout";
    std::error_code ec;
    // A target above 1000000 bytes is more likely a model or other data than a benchmark list, so
    // nothing is appended to it. The run still goes on and prints its report.
    if (save && fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 1000000) {
        utfprint("");
        utfprint("Warning: The benchmark CSV output file you selected exceeds 1MB. This is probably not what you want, "
                 "did you select the wrong CSV file?");
        utfprint("For safety, benchmark output will not be saved.");
        save = false;
    }
    utfprint("");
    utfprint(save ? "Running benchmark (Save to File: " + target + ")..." : "Running benchmark (Not Saved)...");

    const bool with_prompt = !args.prompt.empty();
    // The filler run uses top_k 1, which leaves one candidate per token and makes runs comparable;
    // a user's prompt gets the sampling of the one-shot run. The end token is banned because the
    // speed figures assume that the full promptlimit is generated.
    json genparams = {{"prompt", with_prompt ? args.prompt : benchmark_filler_text()},
                      {"max_length", args.promptlimit},
                      {"max_context_length", maxctx},
                      {"temperature", with_prompt ? 0.8 : 0.1},
                      {"top_k", with_prompt ? 100 : 1},
                      {"rep_pen", with_prompt ? json(1.07) : json(1)},
                      {"ban_eos_token", true}};
    std::string text = result_text(generate(genparams));
    std::string sample = with_prompt ? text : (utf8_length(text) > 8 ? utf8_prefix(text, 8) : "");

    // Either timing call may be absent from the library. A time of 0 then flows through
    // benchmark_times as a speed of 0.
    double pp_ms = handle && handle->get_last_process_time ? handle->get_last_process_time() : 0.0;
    double ev_ms = handle && handle->get_last_eval_time ? handle->get_last_eval_time() : 0.0;
    BenchmarkTimes t = benchmark_times(pp_ms, ev_ms, args.promptlimit, maxctx);

    // Going through JSON gives flag_value_text one kind of value to format, whatever the type of
    // the setting.
    json s = settings_to_json(args);
    std::string flags = "NoAVX2=" + flag_value_text(s["noavx2"]) + " Threads=" + flag_value_text(s["threads"]) +
                        " HighPriority=" + flag_value_text(s["highpriority"]) +
                        " Cublas_Args=" + flag_value_text(s["usecublas"]) +
                        " Tensor_Split=" + flag_value_text(s["tensor_split"]) +
                        " BlasThreads=" + flag_value_text(s["blasthreads"]) +
                        " BlasBatchSize=" + flag_value_text(s["blasbatchsize"]) +
                        " FlashAttention=" + flag_value_text(s["flashattention"]) +
                        " KvCache=" + flag_value_text(s["quantkv"]);
    std::string stamp = utc_timestamp_now();
    std::string model = model_display_name();

    utfprint("");
    utfprint(std::string("Benchmark Completed - v") + ObxVersion + " Results:");
    utfprint("======");
    utfprint("Flags: " + flags);
    utfprint("Timestamp: " + stamp);
    utfprint("Backend: " + libname);
    utfprint("Layers: " + std::to_string(args.gpulayers));
    utfprint("Model: " + model);
    utfprint("MaxCtx: " + std::to_string(maxctx));
    utfprint("GenAmount: " + std::to_string(args.promptlimit));
    utfprint("-----");
    utfprint("ProcessingTime: " + fixed(t.t_pp, 3) + "s");
    utfprint("ProcessingSpeed: " + fixed(t.s_pp, 2) + "T/s");
    utfprint("GenerationTime: " + fixed(t.t_gen, 3) + "s");
    utfprint("GenerationSpeed: " + fixed(t.s_gen, 2) + "T/s");
    utfprint("TotalTime: " + fixed(t.total, 3) + "s");
    utfprint("Output: " + sample);
    utfprint("-----");

    if (save) {
        // The free texts go through csv_field because they may hold commas or line breaks; the
        // numbers and the timestamp cannot. Times are kept to two decimals here, against three in
        // the printed report.
        std::string record = stamp + "," + csv_field(libname) + "," + std::to_string(args.gpulayers) + "," +
                             csv_field(model) + "," + std::to_string(maxctx) + "," +
                             std::to_string(args.promptlimit) + "," + fixed(t.t_pp, 2) + "," + fixed(t.s_pp, 2) +
                             "," + fixed(t.t_gen, 2) + "," + fixed(t.s_gen, 2) + "," + fixed(t.total, 2) + "," +
                             csv_field(sample) + "," + csv_field(flags);
        std::string err;
        if (!append_benchmark_record(target, record, err)) utfprint("Error writing benchmark to file: " + err);
    }
    // A launcher user with no saved file has the report on the screen alone, so obx::main is told
    // to wait for ENTER before the program ends.
    if (using_gui_launcher && !save) {
        global_memory->input_to_exit = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
