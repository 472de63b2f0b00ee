// The ComfyUI routes of the running program over the scriptable engine: the
// queue (answered at once, run in order, bounded like the server's queue,
// waiting prompts removed), prompts that keep their own images, uploads and
// image to image, interruption, and the WebSocket messages of a run (spoken
// to with a small raw client here; the npm client drives the same routes in
// tests/node/comfyui_client.mjs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "common/base64.h"
#include "common/png.h"
#include "server/server_test_util.h"

using ojson = nlohmann::ordered_json;
using obxtest::http;

namespace {

// The key the history lists ahead of the ids that /prompt hands out; its entry stands for the
// latest image, whichever prompt made it.
const std::string kPromptId = "12345678-0000-0000-0000-000000000001";

// One graph node. The ordered JSON type keeps the keys as written here, which matters where a
// posted graph is compared with what the server gives back.
ojson node(const char *cls, ojson inputs) { return {{"inputs", std::move(inputs)}, {"class_type", cls}}; }
// A reference to another node's output: the node's id and the output's index. link("1", 1) gives
// ["1", 1], the loader's second output, which the text nodes take as their clip; index 2 is taken
// as the vae.
ojson link(const char *id, int out = 0) { return ojson::array({id, out}); }

// A workflow numbered from 1, as workflow builders write them.
ojson workflow(const std::string &text, int width, int height, ojson latent = nullptr) {
    // Width and height count only when no latent node is passed in; a caller that brings its own
    // can give 0 for both.
    if (latent.is_null()) latent = node("EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}});
    // The tests lean on these numbers: "5" is the sampler and "7" the save node in the queue,
    // history and messages, the 3 steps are the maximum that progress reports, and the denoise of
    // 0.6 must reach the engine.
    return {{"1", node("CheckpointLoaderSimple", {{"ckpt_name", "tiny-sd"}})},
            {"2", node("CLIPTextEncode", {{"text", text}, {"clip", link("1", 1)}})},
            {"3", node("CLIPTextEncode", {{"text", ""}, {"clip", link("1", 1)}})},
            {"4", latent},
            {"5", node("KSampler", {{"seed", 5}, {"steps", 3}, {"cfg", 4}, {"sampler_name", "euler"},
                                    {"scheduler", "normal"}, {"denoise", 0.6}, {"model", link("1")},
                                    {"positive", link("2")}, {"negative", link("3")}, {"latent_image", link("4")}})},
            {"6", node("VAEDecode", {{"samples", link("5")}, {"vae", link("1", 2)}})},
            {"7", node("SaveImage", {{"filename_prefix", "t"}, {"images", link("6")}})}};
}

// Takes the size from the PNG header without decoding pixels: 8 signature bytes, 4 of chunk length
// and 4 of chunk type put the width at 16 and the height at 20.
std::pair<int, int> png_size(const std::string &png) {
    // Each byte passes through uint8_t because char may be signed. A width of 128 ends in the byte
    // 0x80, which as a signed char would be -128 and spoil the sum.
    auto be32 = [&](size_t at) {
        return (uint32_t)(uint8_t)png[at] << 24 | (uint8_t)png[at + 1] << 16 | (uint8_t)png[at + 2] << 8 |
               (uint8_t)png[at + 3];
    };
    // Byte 23 is the last one read, so 24 are needed. A JSON error or an empty body gives {0, 0},
    // which shows up as a failed size comparison instead of a read past the end.
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    return {(int)be32(16), (int)be32(20)};
}

// A WebSocket client over a plain socket: the handshake, server frames read
// whole (they are never masked), and a masked close frame.
class WsClient {
  public:
    // Comes back once the response head is in, or when the server closes or stays silent for ten
    // seconds. It does not judge the status; callers look at head() for the 101.
    WsClient(int port, const std::string &target) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) throw std::runtime_error("connect failed");
        // The key is fixed, so the Sec-WebSocket-Accept value the server must derive from it is
        // fixed too, and a test can compare it literally.
        send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!fill(10)) break;
        // Without a blank line, head_ takes whatever arrived, so a failed assertion can print it.
        // Otherwise the bytes after the blank line stay in buf_: the server's first message may
        // arrive in the same read as the head.
        const size_t end = buf_.find("\r\n\r\n");
        head_ = buf_.substr(0, end);
        buf_ = end == std::string::npos ? "" : buf_.substr(end + 4);
    }
    ~WsClient() { close(fd_); }
    const std::string &head() const { return head_; }

    // The next frame: opcode and payload; nothing when none came in time.
    std::optional<std::pair<int, std::string>> frame(double timeout_s = 10) {
        // The deadline is set once, so a server that trickles bytes cannot stretch the wait beyond
        // timeout_s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            // The buffer is looked at before the socket, so a frame that has already arrived is
            // returned even when hardly any time is left.
            if (buf_.size() >= 2) {
                // The low four bits are the opcode: a first byte of 0x81 gives 1, a text message.
                // The tests also meet 8 (close) and 10 (pong).
                const int op = (uint8_t)buf_[0] & 0x0f;
                size_t len = (uint8_t)buf_[1] & 0x7f, at = 2;
                if (len == 126 && buf_.size() >= 4) len = (uint8_t)buf_[2] << 8 | (uint8_t)buf_[3], at = 4;
                if (len == 127 && buf_.size() >= 10) {
                    len = 0;
                    for (int i = 2; i < 10; i++) len = len << 8 | (uint8_t)buf_[i];
                    at = 10;
                }
                if (((uint8_t)buf_[1] & 0x7f) < 126 || at > 2) {
                    // An incomplete frame stays in buf_ untouched and is parsed from its first
                    // byte again after the next read, so a timeout here loses nothing for a later
                    // call.
                    if (buf_.size() >= at + len) {
                        std::string payload = buf_.substr(at, len);
                        // Takes away this frame alone; one read can bring several, and the rest
                        // belongs to the following calls.
                        buf_.erase(0, at + len);
                        return std::pair{op, payload};
                    }
                }
            }
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !fill(left)) return std::nullopt;
        }
    }
    // The next text message as JSON.
    std::optional<ojson> message(double timeout_s = 10) {
        // A frame that is not text is used up and also gives nothing, so an empty result does not
        // by itself mean the time ran out. Malformed JSON comes back as a discarded value, not as
        // an exception.
        auto f = frame(timeout_s);
        if (!f || f->first != 1) return std::nullopt;
        return ojson::parse(f->second, nullptr, false);
    }
    // Messages until one of this type (included) or the time is up.
    std::vector<ojson> until(const std::string &type, double timeout_s = 20) {
        // On a timeout the messages so far are returned without the awaited one, so callers have
        // to check the last element or the whole sequence.
        std::vector<ojson> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            auto m = left > 0 ? message(left) : std::nullopt;
            if (!m) return out;
            out.push_back(*m);
            // "executing" is sent for each node that starts and once more with a null node when
            // the run is over. Waiting for that type means waiting for the null one; stopping at
            // the first would cut the run short.
            if ((*m)["type"] == type && (type != "executing" || (*m)["data"]["node"].is_null())) return out;
        }
    }
    // Frames from a client must be masked. The top bit of the first byte marks a final frame, that
    // of the second a masked one. A ping "hi" becomes 0x89 0x82, the four mask bytes, then 0x79
    // ('h' ^ 0x11) and 0x4b ('i' ^ 0x22).
    void send_masked(int op, const std::string &payload) {
        std::string f;
        f += char(0x80 | op);
        // Holds for up to 125 bytes, since 126 and 127 in this place announce a longer length
        // field.
        f += char(0x80 | payload.size()); // short payloads only
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); i++) f += char(payload[i] ^ mask[i % 4]);
        send_all(f);
    }
    // True when the server closed the connection within the time.
    bool closed(double timeout_s = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // The added millisecond keeps a remainder below one from becoming a zero timeout,
            // which would make poll return at once.
            if (poll(&p, 1, int(left * 1000) + 1) <= 0) return false;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            // Zero is an orderly end and a negative result a broken connection; both count as
            // closed. Bytes that still arrive are kept in buf_ and the wait goes on.
            if (n <= 0) return true;
            buf_.append(b, size_t(n));
        }
    }

  private:
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program. The error is
    // not reported here; it shows when the next read finds nothing.
    void send_all(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    // One wait and one read. The bytes appended may be part of a frame or several frames; false
    // stands alike for a timeout, a closed connection and an error.
    bool fill(double timeout_s) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(timeout_s * 1000) + 1) <= 0) return false;
        char b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_ = -1;
    // buf_ holds bytes received but not yet handed out. The constructor, frame() and closed() all
    // add to it, and its start is always the start of a frame once the head is cut off.
    std::string buf_, head_;
};

std::vector<std::string> types_of(const std::vector<ojson> &messages) {
    std::vector<std::string> t;
    for (const ojson &m : messages) t.push_back(m["type"]);
    return t;
}

// All tests share one server, so its history and its record of engine calls carry over from test
// to test. That is why tests compare against a count taken beforehand or look at the last call,
// and why they wait for their prompts to finish.
class ComfyServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        models = new obxtest::TempDir();
        // The file's name without its extension is the checkpoint that workflow() asks for.
        obxtest::write_file(models->file("tiny-sd.safetensors"), "stand-in");
        server = new srvtest::EngineServer(ojson::object(), {"--sdmodel", models->file("tiny-sd.safetensors")});
    }
    static void TearDownTestSuite() {
        // The server goes first, as it was started with a path inside the directory deleted next.
        delete server;
        delete models;
    }
    // Takes back the delays a previous test scripted, which would otherwise slow this one.
    void SetUp() override { server->set_script(ojson::object()); }

    // Expects 200 for every path, so it suits ids without an entry too: the history answers those
    // with an empty object. Refusals are tested through http directly.
    static ojson get(const std::string &path) {
        auto r = http("GET", server->url(path));
        EXPECT_EQ(r.status, 200) << path;
        return ojson::parse(r.body, nullptr, false);
    }
    static obxtest::HttpResponse submit(const ojson &body, const std::string &path = "/prompt") {
        return http("POST", server->url(path), body.dump());
    }
    // A helper that returns a value cannot use ASSERT, so a refused prompt is recorded as a
    // failure and the test goes on.
    static std::string prompt_id(const obxtest::HttpResponse &r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body, nullptr, false).value("prompt_id", "");
    }
    // The history gives {} for an id until its entry exists; value() turns that into null and the
    // polling continues. After a timeout the failure is recorded and null is returned.
    static ojson finished(const std::string &id, double seconds = 30) {
        ojson entry;
        EXPECT_TRUE(obxtest::wait_until([&] {
            entry = get("/history/" + id).value(id, ojson());
            return !entry.is_null();
        }, seconds)) << id;
        return entry;
    }
    // Takes "queue_running" or "queue_pending". An item is an array with the prompt's number at 0,
    // its id at 1, the graph at 2 and the output nodes at 4.
    static std::vector<std::string> queue_ids(const char *list) {
        std::vector<std::string> ids;
        // The answer needs a name: a loop straight over get("/queue")[list] would walk through a
        // temporary that is already destroyed.
        const ojson queue = get("/queue");
        for (const ojson &item : queue[list]) ids.push_back(item[1]);
        return ids;
    }
    static size_t image_calls() { return server->engine_calls("sd_generate").size(); }

    // Pointers, so that the server and the directory live exactly from the suite's setup to its
    // teardown rather than until static destruction.
    static inline obxtest::TempDir *models = nullptr;
    static inline srvtest::EngineServer *server = nullptr;
};

} // namespace

TEST_F(ComfyServer, PromptsAreAnsweredAtOnceAndRunInOrder) {
    // The delay gives the time in which the first image is still being made while the queue is
    // inspected below.
    server->set_script({{"sd", {{"delay_ms", 700}}}});
    const size_t calls = image_calls();
    std::vector<std::string> ids;
    std::vector<long long> numbers;
    const auto t0 = std::chrono::steady_clock::now();
    for (const char *text : {"first", "second", "third"}) {
        auto r = submit({{"prompt", workflow(text, 64, 64)}, {"client_id", "order"}});
        ids.push_back(prompt_id(r));
        numbers.push_back(ojson::parse(r.body)["number"]);
    }
    // Three answers well within one image's time.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.7);
    // Had each answer waited for its image, the three would have taken about 2.1 seconds.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);

    // The first runs while the others wait; the last is taken off the queue.
    ASSERT_TRUE(obxtest::wait_until([&] { return queue_ids("queue_running") == std::vector{ids[0]}; }, 10));
    EXPECT_EQ(queue_ids("queue_pending"), (std::vector{ids[1], ids[2]}));
    const ojson pending = get("/api/queue")["queue_pending"][0];
    EXPECT_EQ(pending[0], numbers[1]);
    EXPECT_EQ(pending[2]["2"]["inputs"]["text"], "second"); // the graph as posted
    EXPECT_EQ(pending[4], ojson::array({"7"}));             // the save node
    // The count includes the running prompt: one running and two waiting make 3, and 2 after the
    // delete.
    EXPECT_EQ(get("/prompt")["exec_info"]["queue_remaining"], 3);
    EXPECT_EQ(http("POST", server->url("/api/queue"), ojson{{"delete", {ids[2]}}}.dump()).status, 200);
    EXPECT_EQ(get("/prompt")["exec_info"]["queue_remaining"], 2);

    // Prompts run in order, so once the second has an entry the first is done as well and the
    // engine's record can be counted.
    finished(ids[1]);
    EXPECT_EQ(get("/history/" + ids[2]), ojson::object()); // never ran
    auto all = server->engine_calls("sd_generate");
    ASSERT_EQ(all.size(), calls + 2);
    EXPECT_EQ(all[calls]["prompt"], "first");
    EXPECT_EQ(all[calls + 1]["prompt"], "second");
    // Polled, as the entry can be seen before the queue is empty; it also leaves the shared server
    // idle for the next test.
    EXPECT_TRUE(obxtest::wait_until([&] { return get("/queue")["queue_running"].empty(); }, 5));
}

TEST_F(ComfyServer, TheQueueIsBoundedAsTheServersIs) {
    // One prompt runs; the server's six queue places take six more; the next is turned away.
    server->set_script({{"sd", {{"delay_ms", 1500}}}});
    std::vector<std::string> ids{prompt_id(submit({{"prompt", workflow("running", 64, 64)}}))};
    // The first prompt must have left its waiting place before the others are sent. Were it still
    // waiting, the sixth of them would find the six places taken.
    ASSERT_TRUE(obxtest::wait_until([&] { return get("/queue")["queue_running"].size() == 1; }, 10));
    for (int i = 1; i < 7; i++) ids.push_back(prompt_id(submit({{"prompt", workflow(std::string("p").append(std::to_string(i)), 64, 64)}})));
    auto full = submit({{"prompt", workflow("one too many", 64, 64)}});
    EXPECT_EQ(full.status, 503);
    // Compared as text, so the spacing and the order of the keys are part of what is checked.
    EXPECT_EQ(full.body, R"({"detail": {"msg": "Server is busy; please try again later.", "type": "service_unavailable"}})");
    // The waiting prompts hold the same places as every other waiting job.
    EXPECT_EQ(get("/api/extra/perf")["queue"], 6);
    // Clearing empties the waiting places but leaves the running prompt alone, which is why the
    // last loop starts at 1 and not at ids[0].
    EXPECT_EQ(http("POST", server->url("/queue"), R"({"clear": true})").status, 200);
    EXPECT_TRUE(get("/queue")["queue_pending"].empty());
    EXPECT_EQ(get("/api/extra/perf")["queue"], 0);
    const std::string after = prompt_id(submit({{"prompt", workflow("after the clear", 64, 64)}}));
    server->set_script(ojson::object());
    EXPECT_EQ(finished(after)["status"]["status_str"], "success");
    for (int i = 1; i < 7; i++) EXPECT_EQ(get("/history/" + ids[i]), ojson::object()) << i;
}

TEST_F(ComfyServer, EachPromptKeepsItsOwnImage) {
    // The two sizes differ, so from here on the dimensions alone tell whose image a request
    // returned.
    const std::string a = prompt_id(submit({{"prompt", workflow("client a", 128, 192)}, {"client_id", "a"}}));
    const std::string b = prompt_id(submit({{"prompt", workflow("client b", 256, 64)}, {"client_id", "b"}}));
    const ojson ha = finished(a), hb = finished(b);
    const ojson image_a = ha["outputs"]["7"]["images"][0], image_b = hb["outputs"]["7"]["images"][0];
    EXPECT_EQ(ha["prompt"][1], a);
    EXPECT_EQ(ha["prompt"][2], workflow("client a", 128, 192)); // the graph as posted
    EXPECT_EQ(ha["status"]["status_str"], "success");
    EXPECT_EQ(ha["status"]["completed"], true);
    EXPECT_EQ(ha["meta"]["7"]["node_id"], "7");
    EXPECT_EQ(image_a["type"], "output");
    EXPECT_EQ(image_a["subfolder"], "");
    // The file names name their prompts: nobody finds another's image by counting.
    EXPECT_NE(image_a["filename"].get<std::string>().find(a), std::string::npos);
    EXPECT_NE(image_b["filename"].get<std::string>().find(b), std::string::npos);
    auto view = [&](const ojson &image) {
        return http("GET", server->url("/view?filename=" + image["filename"].get<std::string>() + "&subfolder=&type=output"))
            .body;
    };
    EXPECT_EQ(png_size(view(image_a)), std::pair(128, 192));
    EXPECT_EQ(png_size(view(image_b)), std::pair(256, 64));
    // "/history" lists the fixed id first (the latest image, b's), then the prompts.
    const ojson all = get("/history?max_items=2");
    std::vector<std::string> keys;
    for (auto &[k, v] : all.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{kPromptId, a, b}));
    EXPECT_EQ(png_size(http("GET", server->url("/view?filename=lantheimg_00001_.png")).body), std::pair(256, 64));
    EXPECT_EQ(get("/history/00000000-0000-4000-8000-000000000000"), ojson::object());
    // A deleted history entry takes its image with it.
    EXPECT_EQ(http("POST", server->url("/history"), ojson{{"delete", {a}}}.dump()).status, 200);
    EXPECT_EQ(get("/history/" + a), ojson::object());
    // Falling back to the latest image means a deleted name still answers, so the proof is the
    // size: b's 256x64 in place of a's 128x192. Names of type input have no such fallback and give
    // 404.
    EXPECT_EQ(png_size(view(image_a)), std::pair(256, 64)); // an unknown name: the latest image
}

TEST_F(ComfyServer, AHugeGraphRunsButIsNotKeptInTheHistory) {
    ojson graph = workflow("with a long note", 64, 64);
    // A note of 2 << 20 = 2,097,152 characters that no other node links to. It makes the graph big
    // without changing the image, so the run succeeds while the entry's graph comes back as an
    // empty object.
    graph["99"] = node("Note", {{"text", std::string(size_t(2) << 20, 'n')}});
    const ojson entry = finished(prompt_id(submit({{"prompt", graph}})));
    EXPECT_EQ(entry["status"]["status_str"], "success");
    EXPECT_EQ(entry["prompt"][2], ojson::object());
    EXPECT_EQ(server->engine_calls("sd_generate").back()["prompt"], "with a long note");
}

TEST_F(ComfyServer, UploadedImageFeedsImageToImage) {
    // Four bytes a pixel: 128 * 192 * 4 = 98,304 bytes, all 0x70.
    const std::string png = encode_png(128, 192, std::string(size_t(128) * 192 * 4, '\x70'));
    // Each part starts with two dashes and the boundary, and the last boundary has two more dashes
    // behind it. The PNG goes in as a std::string, so its zero bytes do not cut the form short.
    const std::string form = "--B0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"ball.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n" + png + "\r\n--B0undary\r\n"
                             "Content-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n--B0undary--\r\n";
    auto up = http("POST", server->url("/api/upload/image"), form,
                   {{"Content-Type", "multipart/form-data; boundary=B0undary"}});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(ojson::parse(up.body), ojson::parse(R"({"name": "ball.png", "subfolder": "", "type": "input"})"));
    auto back = http("GET", server->url("/view?filename=ball.png&type=input"));
    EXPECT_EQ(back.body, png);
    EXPECT_EQ(back.headers["content-type"], "image/png");
    EXPECT_EQ(http("GET", server->url("/view?filename=none.png&type=input")).status, 404);

    // With 0 for width and height and a latent of its own, the graph names no size; the 128x192
    // expected in the engine's record can come from the uploaded image alone.
    ojson graph = workflow("a ball, painted", 0, 0, node("VAEEncode", {{"pixels", link("8")}, {"vae", link("1", 2)}}));
    graph["8"] = node("LoadImage", {{"image", "ball.png"}, {"upload", "image"}});
    const std::string id = prompt_id(submit({{"prompt", graph}}, "/api/prompt"));
    EXPECT_EQ(finished(id)["status"]["status_str"], "success");
    const ojson rec = server->engine_calls("sd_generate").back();
    // The engine gets the very bytes that were uploaded, base64 encoded, not a re-encoded picture.
    EXPECT_EQ(rec["init_images"], base64_encode(png));
    EXPECT_FLOAT_EQ(rec["denoising_strength"].get<float>(), 0.6f);
    EXPECT_EQ(rec["width"], 128);
    EXPECT_EQ(rec["height"], 192);
    EXPECT_EQ(rec["prompt"], "a ball, painted");

    // An image nobody uploaded is refused before it queues, as ComfyUI refuses it.
    graph["8"]["inputs"]["image"] = "missing.png";
    const size_t calls = image_calls();
    auto r = submit({{"prompt", graph}});
    EXPECT_EQ(r.status, 400);
    const ojson a = ojson::parse(r.body);
    EXPECT_EQ(a["error"]["type"], "prompt_outputs_failed_validation");
    EXPECT_EQ(a["node_errors"]["8"]["class_type"], "LoadImage");
    EXPECT_EQ(image_calls(), calls);
    // A form without an image part is refused.
    EXPECT_EQ(http("POST", server->url("/upload/image"), "--B0undary--\r\n",
                   {{"Content-Type", "multipart/form-data; boundary=B0undary"}})
                  .status,
              400);
}

TEST_F(ComfyServer, InterruptAsksTheEngineToStopTheRunningPrompt) {
    const size_t aborts = server->engine_calls("abort_generate").size();
    EXPECT_EQ(http("POST", server->url("/interrupt"), "").status, 200); // nothing runs: nothing is stopped
    EXPECT_EQ(server->engine_calls("abort_generate").size(), aborts);

    server->set_script({{"sd", {{"delay_ms", 1500}}}});
    const std::string id = prompt_id(submit({{"prompt", workflow("long", 64, 64)}}));
    // The interrupt is matched against the running prompt, so it has to be running before the ids
    // are tried.
    ASSERT_TRUE(obxtest::wait_until([&] { return queue_ids("queue_running") == std::vector{id}; }, 10));
    // Another prompt's id stops nothing; the running one's does.
    EXPECT_EQ(http("POST", server->url("/api/interrupt"), R"({"prompt_id": "someone-else"})").status, 200);
    EXPECT_EQ(server->engine_calls("abort_generate").size(), aborts);
    EXPECT_EQ(http("POST", server->url("/interrupt"), ojson{{"prompt_id", id}}.dump()).status, 200);
    EXPECT_EQ(server->engine_calls("abort_generate").size(), aborts + 1);
    // Waiting here keeps the slow prompt from running on into the next test.
    finished(id); // (whether the engine stops between steps is the engine's part)
}

TEST_F(ComfyServer, WebSocketTellsItsClientTheRun) {
    WsClient mine(server->port, "/ws?clientId=mine"), other(server->port, "/api/ws?clientId=other");
    ASSERT_EQ(mine.head().rfind("HTTP/1.1 101", 0), 0u) << mine.head();
    EXPECT_NE(mine.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << mine.head();
    auto hello = mine.message();
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, ojson::parse(R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 0}}, "sid": "mine"}})"));
    // Takes the other client's greeting out of the way, so that what it hears later must come from
    // the run.
    ASSERT_TRUE(other.message());

    server->set_script({{"sd", {{"step_ms", 250}}}}); // three sampling steps the engine reports as it goes
    const std::string id = prompt_id(submit({{"prompt", workflow("told", 64, 128)}, {"client_id", "mine"}}));
    const std::vector<ojson> run = mine.until("executing");
    std::vector<std::string> types = types_of(run);
    // Status messages follow the queue and may fall anywhere in the run, so they are removed
    // before the order is checked.
    std::erase(types, "status");
    // Progress comes while the sampler runs: its start, the engine's steps, its last step.
    const auto first_progress = std::find(types.begin(), types.end(), "progress");
    // Index 3 means that execution_start, execution_cached and the sampler's executing came first.
    EXPECT_EQ(first_progress - types.begin(), 3);
    std::erase(types, "progress");
    // The three executing messages are the sampler, the save node and the closing one with a null
    // node.
    EXPECT_EQ(types, (std::vector<std::string>{"execution_start", "execution_cached", "executing", "executing",
                                               "executed", "execution_success", "executing"}));
    // Starts below zero so that the first progress value, 0, passes the strict comparison.
    int last_step = -1;
    std::vector<int> steps;
    for (const ojson &m : run) {
        if (m["type"] != "status") {
            EXPECT_EQ(m["data"]["prompt_id"], id) << m;
        }
        if (m["type"] == "progress") {
            EXPECT_EQ(m["data"]["max"], 3) << m; // the sampler's steps
            EXPECT_EQ(m["data"]["node"], "5") << m;
            EXPECT_GT(m["data"]["value"].get<int>(), last_step) << m;
            last_step = m["data"]["value"];
            steps.push_back(last_step);
        }
        if (m["type"] == "status") {
            EXPECT_TRUE(m["data"]["status"]["exec_info"]["queue_remaining"].is_number()) << m;
        }
    }
    // The values rise strictly from 0 to 3, so a third one must lie between them. The ASSERT also
    // guards front() and back() against an empty list.
    ASSERT_GE(steps.size(), 3u) << "no step between the start and the end";
    EXPECT_EQ(steps.front(), 0);
    EXPECT_EQ(steps.back(), 3);
    auto of = [&](const char *type, int nth = 0) {
        // nth goes down only on messages of the right type, because && skips the second test for
        // the others. of("executing", 1) passes the first match and returns the second.
        for (const ojson &m : run)
            if (m["type"] == type && nth-- == 0) return m["data"];
        return ojson();
    };
    EXPECT_EQ(of("executing", 0)["node"], "5");
    EXPECT_EQ(of("executing", 1)["node"], "7");
    const ojson executed = of("executed");
    EXPECT_EQ(executed["node"], "7");
    const std::string file = executed["output"]["images"][0]["filename"];
    EXPECT_EQ(png_size(http("GET", server->url("/view?filename=" + file)).body), std::pair(64, 128));

    // The other client heard only the queue's status.
    std::vector<ojson> heard;
    while (auto m = other.message(0.5)) heard.push_back(*m);
    EXPECT_FALSE(heard.empty());
    for (const ojson &m : heard) EXPECT_EQ(m["type"], "status") << m;

    // A ping is answered, a close ends the connection (status messages may come between).
    auto control = [&] {
        auto f = mine.frame();
        while (f && f->first == 1) f = mine.frame();
        return f;
    };
    mine.send_masked(9, "hi");
    auto pong = control();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 10);
    EXPECT_EQ(pong->second, "hi");
    // A close frame carries its code as two bytes, high byte first: 0x03e8 is 1000, a normal
    // closure.
    mine.send_masked(8, std::string("\x03\xe8", 2));
    auto bye = control();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->first, 8);
    EXPECT_TRUE(mine.closed());
}

TEST_F(ComfyServer, WebSocketWithoutAClientIdGetsOne) {
    WsClient anon(server->port, "/ws");
    auto hello = anon.message();
    ASSERT_TRUE(hello);
    const std::string sid = (*hello)["data"]["sid"];
    EXPECT_EQ(sid.size(), 32u);
    // A plain GET of the route is no handshake.
    auto plain = http("GET", server->url("/ws"));
    EXPECT_EQ(plain.status, 400);
    // A prompt naming that id in the query reaches that connection.
    const std::string id = prompt_id(submit({{"prompt", workflow("by query", 64, 64)}}, "/prompt?clientId=" + sid));
    const std::vector<ojson> run = anon.until("executed");
    // until() returns what it has on a timeout, so the list may be empty or end in another type;
    // both are checked before the prompt's id is compared.
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back()["type"], "executed");
    EXPECT_EQ(run.back()["data"]["prompt_id"], id);
}
