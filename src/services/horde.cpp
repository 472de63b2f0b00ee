/*
 * Runs a loop that pops a job from the horde, generates its text through the local server and
 * hands the result to a submit thread, with each request going through one helper that turns empty
 * replies into none. The loop and the submit threads share state through atomics: failed pops and
 * failed submits raise punishcounter, and the loop turns five of them into one step of exitcounter
 * and a growing pause. Accepted submits slowly lower that level again. The loops run only while
 * exitcounter is below 10, so both repeated errors and the program's end stop them through the
 * same variable.
 */
#include "services/horde.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/console.h"
#include "common/http_client.h"
#include "common/project.h"
#include "engine/loaded_models.h"
#include "engine/textgen.h"
#include "server/server_state.h"
#include "settings/settings.h"

std::atomic<int> punishcounter{0};
std::atomic<int> rewardcounter{0};
std::atomic<int> session_jobs{0};
std::atomic<double> session_kudos_earned{0};
std::atomic<double> session_starttime{0};

namespace {

const char *horde_service_url = "https://aihorde.net";

// Tests serve a fake horde on 127.0.0.1; nothing else sets this.
std::string horde_base() {
    const char *v = getenv("OBX_TEST_HORDE_URL");
    return v && *v ? std::string(v) : std::string(horde_service_url);
}

void real_sleep(double seconds) {
    // A program that is ending (exitcounter 999) cuts the sleep short.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Sleeping in 100 ms slices lets even a pause of hours notice the program's end quickly; the
    // steady clock keeps its length right when the system time is changed.
    while (exitcounter < 999 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A missing reply, null, {}, [] and "" all count as no answer, while a number or boolean, even 0
// or false, counts as one.
bool empty_answer(const std::optional<json> &r) {
    return !r || r->is_null() || ((r->is_object() || r->is_array() || r->is_string()) && r->empty());
}

// Every worker request carries the key and the agent names; requests to our
// own server also carry its password, requests to the horde never do.
std::optional<json> worker_request(const std::string &api_key, const std::string &url, const json &data,
                                   const std::string &method, bool local) {
    std::map<std::string, std::string> headers{
        {"apikey", api_key}, {"User-Agent", "OmbrelEmbeddedWorkerV2"}, {"Client-Agent", "OmbrelEmbedWorker:2"}};
    if (local && !password.empty()) headers["Authorization"] = "Bearer " + password;
    std::optional<json> r = make_url_request(url, data, method, headers, 300, !args.nocertify);
    if (empty_answer(r)) {
        utfprint("Make sure your Horde API key and worker name is valid!");
        return std::nullopt;
    }
    return r;
}

// Text for the log line: a missing or null value gives "0", a string comes without its quotes, and
// anything else is written as JSON.
std::string value_text(const json &obj, const char *key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "0";
    const json &v = obj[key];
    return v.is_string() ? v.get<std::string>() : json_dumps(v);
}

// An empty result means the horde had no job to give, which the loop treats as idling and not as
// an error.
std::string job_id_of(const json &pop) {
    if (!pop.is_object() || !pop.contains("id")) return "";
    const json &id = pop["id"];
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number()) return json_dumps(id);
    return "";
}

// The generated text of a native generate answer, or none.
std::optional<std::string> generated_text(const json &answer) {
    // Expects {"results":[{"text":"..."}]} and reads only the first result. An empty text still
    // counts as generated, so such a job is submitted and not retried.
    if (!answer.is_object() || !answer.contains("results")) return std::nullopt;
    const json &res = answer["results"];
    if (!res.is_array() || res.empty() || !res[0].is_object() || !res[0].contains("text") ||
        !res[0]["text"].is_string())
        return std::nullopt;
    return res[0]["text"].get<std::string>();
}

int random_genkey_number() {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    // The generator is one static object whose state changes with each draw, so draws must not
    // overlap.
    std::lock_guard<std::mutex> lock(mu);
    return std::uniform_int_distribution<int>(100, 999)(rng);
}

} // namespace

std::string horde_elapsed_text(double seconds) {
    // Fractions are cut and negative times become 0. For example 3909.7 gives 3909, which is 1
    // hour with 309 seconds left, so 5 minutes and 9 seconds.
    long long total = seconds > 0 ? (long long)seconds : 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%03lldh:%02lldm:%02llds", total / 3600, (total % 3600) / 60, total % 60);
    return buf;
}

void submit_completed_generation(const std::string &api_key, const std::string &job_id, const std::string &text) {
    json submit = {{"id", job_id}, {"generation", text}, {"state", "ok"}};
    std::optional<json> reply =
        worker_request(api_key, horde_base() + "/api/v2/generate/text/submit", submit, "POST", false);
    // A failed submit is not repeated; it only adds to the count that the worker loop checks at
    // the start of its next round.
    if (!reply) {
        punishcounter++;
        print_with_time("Error, Job submit failed.");
        return;
    }
    double reward = 0;
    if (reply->is_object() && reply->contains("reward") && (*reply)["reward"].is_number())
        reward = (*reply)["reward"].get<double>();
    // fetch_add returns the value before the addition, so adding reward again gives a total that
    // includes this job even when another submit thread adds at the same moment.
    double total = session_kudos_earned.fetch_add(reward) + reward;
    int jobs = ++session_jobs;
    double elapsed = time_now() - session_starttime.load();
    double hours = elapsed / 3600.0;
    // Guards against dividing by zero when no time has passed. 30 kudos after 900 seconds are 0.25
    // hours and thus 120 kudos/hr.
    double rate = hours > 0 ? total / hours : 0;
    auto whole = [](double v) { return std::to_string((long long)std::nearbyint(v)); };
    print_with_time("Submitted " + job_id + " and earned " + whole(reward) + " kudos\n[Total:" + whole(total) +
                    " kudos, Time:" + horde_elapsed_text(elapsed) + ", Jobs:" + std::to_string(jobs) +
                    ", EarnRate:" + whole(rate) + " kudos/hr]");
    // The 51st accepted submit since the last reset lowers the level by one.
    if (++rewardcounter > 50) {
        rewardcounter = 0;
        int level = exitcounter.load();
        // A failed exchange reloads level and the bounds are tested again, so a concurrent jump to
        // 10 or 999 is never overwritten by a lower value. The level does not fall below 1 here.
        while (level > 1 && level < 10 && !exitcounter.compare_exchange_weak(level, level - 1)) {
        }
    }
}

void run_horde_worker(const std::string &api_key, const std::string &worker_name, const HordeWorkerHooks &hooks) {
    std::function<void(double)> nap = hooks.sleep ? hooks.sleep : real_sleep;
    const std::string horde = horde_base();
    const std::string local = own_endpoint();
    session_starttime = time_now();
    exitcounter = 0;
    int idle = 0;
    utfprint("===\nEmbedded Horde Worker '" + worker_name +
             "' Starting...\n(To use your own Horde Bridge/Scribe worker instead, don't set your API key)\n");

    // Waits until our own server answers, since jobs are generated through it. Failures here do
    // not count as punishment.
    while (exitcounter < 10) {
        nap(3);
        if (exitcounter >= 10) break;
        if (worker_request(api_key, local + "/api/v1/info/version", json::object(), "GET", true)) {
            print_with_time("Embedded Horde Worker '" + worker_name + "' is started.");
            break;
        }
    }

    while (exitcounter < 10) {
        if (punishcounter >= 5) {
            punishcounter = 0;
            int level = ++exitcounter;
            if (level < 10) {
                // The pause doubles with each level: 2 minutes at level 1, 4 at level 2, up to 512
                // at level 9; level 10 ends the worker.
                long long pause = 1LL << level;
                print_with_time("Horde Worker Paused for " + std::to_string(pause) +
                                " min - Too many errors. It will resume automatically, but you should restart it.");
                print_with_time("Caution: Too many failed jobs may lead to entering maintenance mode.");
                nap(60.0 * (double)pause);
                continue;
            }
            print_with_time("Horde Worker Exit limit reached, too many errors.");
            break;
        }
        if (time_now() - last_non_horde_req_time.load() <= 20) { // local users come first
            nap(1);
            continue;
        }
        // Checked before the pop, so that no job is accepted while the engine is already occupied.
        if (modelbusy.locked()) {
            nap(0.2);
            continue;
        }
        json gen_dict = {{"name", worker_name},
                         {"models", json::array({friendlymodelname})},
                         {"max_length", maxhordelen},
                         {"max_context_length", std::min(maxctx, maxhordectx)},
                         {"priority_usernames", json::array()},
                         {"softprompts", json::array()},
                         {"bridge_agent", std::string("OmbrelEmbedWorker:2:") + project_url}};
        std::optional<json> pop = worker_request(api_key, horde + "/api/v2/generate/text/pop", gen_dict, "POST", false);
        if (!pop) {
            punishcounter++;
            print_with_time("Failed to fetch job from " + horde + ". Waiting 10 seconds...");
            nap(10);
            continue;
        }
        std::string job_id = job_id_of(*pop);
        if (job_id.empty()) {
            // The first ten empty pops wait 1 second each, the next fifteen 2 seconds, later ones
            // 3. The equality test prints the low power message once per idle stretch, as idle
            // restarts at 0 with the next job.
            nap(idle < 10 ? 1 : idle < 25 ? 2 : 3);
            if (++idle == 20) print_with_time("No recent jobs, entering low power mode...");
            continue;
        }
        idle = 0;
        // Falls back to an empty object so that setting genkey below works whatever the horde
        // sent.
        json payload = pop->contains("payload") && (*pop)["payload"].is_object() ? (*pop)["payload"] : json::object();
        utfprint("");
        print_with_time("Job " + job_id + " received from " + horde + " for " + value_text(payload, "max_length") +
                        " tokens and " + value_text(payload, "max_context_length") +
                        " max context. Starting generation...");

        std::optional<std::string> text;
        int attempts = 0;
        // Only requests actually sent use up the six attempts; finding the engine busy just waits
        // 5 seconds. Each attempt overwrites genkey with a newly drawn one.
        while (exitcounter < 10) {
            if (!modelbusy.locked()) {
                payload["genkey"] = "HORDEREQ_" + std::to_string(random_genkey_number());
                std::optional<json> answer = worker_request(api_key, local + "/api/v1/generate", payload, "POST", true);
                if (answer) text = generated_text(*answer);
                if (text) break;
                if (++attempts >= 6) break;
            }
            print_with_time("Server Busy - Not ready to generate...");
            nap(5);
        }
        utfprint("");
        if (text) {
            // The thread gets its own copies of key, id and text, because this round's variables
            // are gone before the submit ends. The loop can meanwhile fetch the next job.
            std::thread(submit_completed_generation, api_key, job_id, *text).detach();
        } else {
            print_with_time("Error, Abandoned current job due to errors. Getting new job.");
        }
        nap(0.1);
    }
    // Escalation stops the loop at 10, so a value of 100 or more means the program is ending. The
    // level must be read before the next line overwrites it.
    print_with_time(exitcounter < 100 ? "Horde Worker Shutdown - Too many errors."
                                      : "Horde Worker Shutdown - Server Closing.");
    exitcounter = 999;
    nap(3);
}

void start_horde_worker() {
    // Copied here so that the detached thread does not depend on the settings staying unchanged.
    std::string key = args.hordekey, name = args.hordeworkername;
    std::thread([key, name] { run_horde_worker(key, name); }).detach();
}
