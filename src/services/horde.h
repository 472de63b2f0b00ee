// Horde worker: lends the loaded text model to the AI Horde. A background
// thread asks the horde for text jobs while no local user has generated for
// 20 seconds and the engine is idle, runs each job through this server's own
// native generate route (so it passes the password, busy lock and queue like
// any client), and submits the text on a short-lived thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/json.h"

// Worker statistics (exitcounter, the escalation level, lives with the console).
extern std::atomic<int> punishcounter;        // failures since the last escalation
extern std::atomic<int> rewardcounter;        // submissions since the last forgiveness
extern std::atomic<int> session_jobs;         // jobs submitted since the worker started
extern std::atomic<double> session_kudos_earned;
extern std::atomic<double> session_starttime; // seconds since the epoch; 0 before the worker starts

struct HordeWorkerHooks {
    // Sleeps the given seconds (tests pass a recorder that returns at once).
    std::function<void(double)> sleep;
};

// The worker loop; returns when too many errors or the program's end (exitcounter 999) stop it.
void run_horde_worker(const std::string &api_key, const std::string &worker_name,
                      const HordeWorkerHooks &hooks = {});

// Starts run_horde_worker on a detached background thread with the settings' key and name.
void start_horde_worker();

// Submits one finished job and keeps the statistics (run on its own thread).
void submit_completed_generation(const std::string &api_key, const std::string &job_id, const std::string &text);

// "001h:05m:09s" for an elapsed time in seconds.
std::string horde_elapsed_text(double seconds);
