// The ComfyUI prompt queue, its worker thread and the messages of a run.
#include "server/comfyui_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/rand.h>

#include "common/base64.h"
#include "common/console.h"
#include "common/locked.h"
#include "common/values.h"
#include "engine/image.h"
#include "engine/library.h"
#include "server/admission.h"
#include "server/answer_helpers.h"
#include "server/server_state.h"
#include "server/websockets.h"

namespace {

// Runs submitted prompts one at a time on a background thread and keeps clients informed.
// comfy_queue_prompt takes a place and adds a prompt to pending; worker moves it to claimed, waits
// for the busy lock, makes it running and calls run, which sends messages and files the result in
// the history. The mutex of Queue guards where a prompt stands, and remove_waiting and
// comfy_interrupt act on that standing. tell_status locks this mutex itself, so it must be called
// with the mutex released.
struct Prompt {
    long long number = 0;
    std::string id, client_id;
    json extra_data;
    ComfyRequest job;
    // This flag and the next are atomic because the worker thread reads them without holding the
    // queue mutex.
    std::atomic<bool> cancelled{false};   // taken off the queue while it waited for the busy lock
    std::atomic<bool> interrupted{false}; // asked to stop while it ran
};
using PromptPtr = std::shared_ptr<Prompt>;

// A prompt stands in one of pending, claimed and running at a time, and each move between them
// happens under mu.
struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PromptPtr> pending;
    PromptPtr claimed; // the next one, waiting for the busy lock (still pending to clients)
    PromptPtr running;
    long long submissions = 0;
    std::string latest_id; // of the latest submission
    // Set once, when the first submission starts the thread, and not reset, as the thread loops
    // forever.
    bool worker = false;
};

Queue &queue() {
    static Queue q;
    return q;
}

// The image of the latest submission, for the old routes.
Locked<std::string> lastgeneratedcomfyimg;

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The places are number, id, graph, extra data and the list of output nodes. run replaces the
// graph by its index 2, so the order must stay.
json queue_item(const Prompt &p) {
    return json::array({p.number, p.id, p.job.graph.is_null() ? json::object() : p.job.graph, p.extra_data,
                        json::array({p.job.nodes.save})});
}

std::string message(const char *type, json data) { return json_dumps(json{{"type", type}, {"data", std::move(data)}}); }

void tell(const Prompt &p, const char *type, json data) {
    if (!p.client_id.empty()) websocket_send(p.client_id, message(type, std::move(data)));
}

void tell_status() { websocket_broadcast(message("status", comfy_status())); }

// The caller holds the queue mutex. A cancelled prompt that still waits for the busy lock is not
// counted: two pending, one such claimed and one running give 3.
int remaining_locked(const Queue &q) {
    int n = int(q.pending.size());
    if (q.claimed && !q.claimed->cancelled) n++;
    if (q.running) n++;
    return n;
}

// Sends "progress" for the sampler node while the image is made: 0 of the
// steps the prompt asked for at the start, then the engine's own step and
// step count whenever they change (looked at every 100 ms), and the last step
// at the end of an image that was made.
class ProgressWatch {
  public:
    // The step count is settled before the thread starts, because the thread reads it at once. A
    // missing or non-positive count leaves 20, and a huge one is capped at 1048576 so that it fits
    // an int.
    explicit ProgressWatch(const Prompt &p) : p_(p) {
        const json *steps = request_value(p.job.request, "steps");
        long long n = 0;
        if (steps && to_whole(*steps, n) && n > 0) steps_ = int(std::min<long long>(n, 1 << 20));
        thread_ = std::thread([this] { watch(); });
    }
    // Covers an exit by an exception that run does not catch, as destroying a thread that was not
    // joined ends the program. After an explicit stop it does nothing.
    ~ProgressWatch() { stop(false); }

    void stop(bool made) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        cv_.notify_all();
        // Joined with mu_ released, since watch needs that mutex to wake up and see the flag.
        thread_.join();
        // The thread has ended, so the two counts can be read without the lock. If the last step
        // seen was 18 of 20, this sends 20; if it was 20 already, nothing is repeated.
        if (made && step_ != steps_) send(steps_);
    }

  private:
    void send(int step) {
        step_ = step;
        tell(p_, "progress", {{"value", step}, {"max", steps_}, {"prompt_id", p_.id}, {"node", p_.job.nodes.sampler}});
    }
    void watch() {
        send(0);
        std::unique_lock<std::mutex> lock(mu_);
        // The wait gives false after 100 ms without a stop, which is the moment to look at the
        // engine. The flag is tested before waiting too, so a stop that comes early is not missed.
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; })) {
            const ImageProgress now = image_progress(); // the busy lock is ours: the image is this prompt's
            if (!now.running || now.steps <= 0 || (now.step == step_ && now.steps == steps_)) continue;
            // Set before sending, because send reports it as "max".
            steps_ = now.steps;
            send(now.step);
        }
    }

    // A reference only: the watcher must end before the prompt does, which holds as it is a local
    // of run.
    const Prompt &p_;
    int steps_ = 20, step_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread thread_;
};

// Repeats for the history the events that clients got live. last_data is a copy, so the id and
// time added here do not reach the caller's value.
json status_messages(const Prompt &p, long long started, const char *last, json last_data) {
    last_data["prompt_id"] = p.id;
    last_data["timestamp"] = now_ms();
    return json::array({json::array({"execution_start", {{"prompt_id", p.id}, {"timestamp", started}}}),
                        json::array({"execution_cached",
                                     {{"nodes", json::array()}, {"prompt_id", p.id}, {"timestamp", started}}}),
                        json::array({last, last_data})});
}

// Runs one prompt; the busy lock is held.
void run(const Prompt &p) {
    last_req_time = time_now();
    utfprint("\nInput: " + json_dumps(truncate_long_json(p.job.request, console_debugmode >= 1 ? 16000 : 8000)), 1);
    if (console_foreground) bring_terminal_to_foreground();
    const ComfyNodes &n = p.job.nodes;
    const long long started = now_ms();
    tell(p, "execution_start", {{"prompt_id", p.id}, {"timestamp", started}});
    tell(p, "execution_cached", {{"nodes", json::array()}, {"prompt_id", p.id}, {"timestamp", started}});
    tell(p, "executing", {{"node", n.sampler}, {"display_node", n.sampler}, {"prompt_id", p.id}});

    std::string png, failure;
    {
        // The inner block ends the watcher before the result is handled, so no "progress" can
        // arrive after "executed".
        ProgressWatch progress(p);
        try {
            // A reply that cannot be decoded counts like an empty one. From here on an empty png
            // is what marks a failed run.
            png = base64_decode(sd_generate(p.job.request)).value_or("");
            if (png.empty()) failure = "The image engine made no image.";
        } catch (const std::exception &e) {
            failure = e.what();
            utfprint(std::string("Refused the image request: ") + failure, 1);
        }
        progress.stop(!png.empty());
    }

    ComfyHistory::Prompt done{p.id, json(), "", ""};
    json recorded = queue_item(p);
    // Only the recorded graph is dropped, when its text exceeds 1048576 bytes; the run has already
    // used the full request.
    if (json_dumps(recorded[2]).size() > comfy_history_max_graph) recorded[2] = json::object();
    json entry = {{"prompt", std::move(recorded)}, {"outputs", json::object()}};
    if (!png.empty()) {
        done.filename = "lantheimg_" + p.id + ".png";
        const json output = {{"images", json::array({{{"filename", done.filename}, {"subfolder", ""}, {"type", "output"}}})}};
        entry["outputs"][n.save] = output;
        entry["status"] = {{"status_str", "success"},
                           {"completed", true},
                           {"messages", status_messages(p, started, "execution_success", json::object())}};
        entry["meta"][n.save] = {{"node_id", n.save}, {"display_node", n.save}, {"parent_node", nullptr}, {"real_node_id", n.save}};
        done.png = png;
        done.entry = std::move(entry);
        // Stored before the messages go out, so that a client which asks for the entry or image on
        // "executed" finds it.
        comfy_history().add(std::move(done));
        {
            // The id test and the store share the queue mutex with the submission code. Otherwise
            // a new prompt could clear the image in between, and the older picture would then be
            // shown as the new one's.
            std::lock_guard<std::mutex> lock(queue().mu);
            if (queue().latest_id == p.id) lastgeneratedcomfyimg.set(png);
        }
        tell(p, "executing", {{"node", n.save}, {"display_node", n.save}, {"prompt_id", p.id}});
        tell(p, "executed", {{"node", n.save}, {"display_node", n.save}, {"output", output}, {"prompt_id", p.id}});
        tell(p, "execution_success", {{"prompt_id", p.id}, {"timestamp", now_ms()}});
    } else {
        // Looked at only when there is no image: a run that was interrupted but still made one is
        // recorded as a success.
        const bool stopped = p.interrupted;
        json why = {{"node_id", n.sampler}, {"node_type", "KSampler"}, {"executed", json::array()}};
        if (!stopped) {
            why["exception_message"] = failure;
            why["exception_type"] = "RuntimeError";
            why["traceback"] = json::array();
            why["current_inputs"] = json::object();
            why["current_outputs"] = json::object();
        }
        const char *kind = stopped ? "execution_interrupted" : "execution_error";
        entry["status"] = {{"status_str", "error"}, {"completed", false}, {"messages", status_messages(p, started, kind, why)}};
        entry["meta"] = json::object();
        done.entry = std::move(entry);
        comfy_history().add(std::move(done));
        why["prompt_id"] = p.id;
        why["timestamp"] = now_ms();
        tell(p, kind, why);
    }
    // Sent last after success and failure alike; the null node tells the client that the run is
    // over.
    tell(p, "executing", {{"node", nullptr}, {"display_node", nullptr}, {"prompt_id", p.id}});
}

void worker() {
    Queue &q = queue();
    for (;;) {
        PromptPtr p;
        {
            std::unique_lock<std::mutex> lock(q.mu);
            q.cv.wait(lock, [&] { return !q.pending.empty(); });
            p = q.pending.front();
            q.pending.pop_front();
            // Claimed under the same lock that took it off the queue, so the lists and counts do
            // not lose it in between.
            q.claimed = p;
        }
        {
            // This waits for the busy lock with the queue mutex released, so that submitting and
            // listing go on meanwhile. A cancelled prompt passes through here too, as the ticket
            // answers for the place it took.
            AdmissionTicket ticket(AdmissionTicket::already_queued);
            {
                // One locked step ends the time in which the prompt can be cancelled and starts
                // the one in which it can be interrupted. The test of cancelled below therefore
                // agrees with the one made here.
                std::lock_guard<std::mutex> lock(q.mu);
                q.claimed.reset();
                if (!p->cancelled) q.running = p;
            }
            if (!p->cancelled) {
                tell_status();
                run(*p);
                // Cleared while the ticket is still held, so running names a prompt only while the
                // busy lock is ours.
                std::lock_guard<std::mutex> lock(q.mu);
                q.running.reset();
            }
        }
        tell_status();
    }
}

} // namespace

std::string comfy_random_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for an id");
    // Marks the id as a version 4 UUID: the high half of byte 6 becomes 4, so 0xa7 turns into
    // 0x47. The next line sets the top two bits of byte 8 to 10, so 0xc5 turns into 0x85.
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 15];
    }
    return id;
}

std::optional<QueuedPrompt> comfy_queue_prompt(ComfySubmission s) {
    // A place taken here is given back by the worker's ticket, or by remove_waiting when the
    // prompt is removed before it is claimed.
    if (!take_queue_place()) return std::nullopt;
    auto p = std::make_shared<Prompt>();
    p->id = comfy_random_id();
    p->client_id = std::move(s.client_id);
    p->extra_data = std::move(s.extra_data);
    p->job = std::move(s.job);
    Queue &q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mu);
        // The counter grows for both kinds. If the third submission asks for the front, the
        // numbers are 0, 1 and -2, and -2 runs next.
        const long long n = q.submissions++;
        p->number = s.front ? -n : n;
        if (s.front) q.pending.push_front(p);
        else q.pending.push_back(p);
        // From here on an older prompt that finishes no longer sets the latest image.
        q.latest_id = p->id;
        lastgeneratedcomfyimg.set("");
        // Tested under the lock, so two first submissions at once cannot start two workers.
        if (!q.worker) {
            q.worker = true;
            std::thread(worker).detach();
        }
    }
    q.cv.notify_one();
    tell_status();
    return QueuedPrompt{p->id, p->number};
}

json comfy_queue_lists() {
    Queue &q = queue();
    std::lock_guard<std::mutex> lock(q.mu);
    json running = json::array(), pending = json::array();
    if (q.running) running.push_back(queue_item(*q.running));
    // Listed ahead of the others because it runs next.
    if (q.claimed && !q.claimed->cancelled) pending.push_back(queue_item(*q.claimed));
    for (const PromptPtr &p : q.pending) pending.push_back(queue_item(*p));
    return {{"queue_running", running}, {"queue_pending", pending}};
}

int comfy_queue_remaining() {
    std::lock_guard<std::mutex> lock(queue().mu);
    return remaining_locked(queue());
}

json comfy_status() { return {{"status", {{"exec_info", {{"queue_remaining", comfy_queue_remaining()}}}}}}; }

// The test is called with the queue mutex held and must not lock it. Pending prompts have no
// ticket yet, so their places are returned here; a claimed one is only marked.
static void remove_waiting(const std::function<bool(const Prompt &)> &which) {
    Queue &q = queue();
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(q.mu);
        removed = std::erase_if(q.pending, [&](const PromptPtr &p) { return which(*p); });
        if (q.claimed && !q.claimed->cancelled && which(*q.claimed)) q.claimed->cancelled = true; // its ticket gives its place back
    }
    for (size_t i = 0; i < removed; i++) give_back_queue_place();
    tell_status();
}

void comfy_queue_clear() {
    remove_waiting([](const Prompt &) { return true; });
}

void comfy_queue_delete(const std::vector<std::string> &ids) {
    remove_waiting([&](const Prompt &p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
}

bool comfy_interrupt(const std::string &prompt_id) {
    {
        Queue &q = queue();
        std::lock_guard<std::mutex> lock(q.mu);
        // An empty id matches any running prompt. A prompt that is still waiting is not touched,
        // even when its id is given.
        if (!q.running || (!prompt_id.empty() && q.running->id != prompt_id)) return false;
        // Set before the engine is told to stop, so that run finds the reason when the engine
        // returns.
        q.running->interrupted = true;
    }
    abort_engine();
    return true;
}

ComfyHistory &comfy_history() {
    static ComfyHistory h(comfy_history_size);
    return h;
}

std::string comfy_latest_image() { return lastgeneratedcomfyimg.get(); }
