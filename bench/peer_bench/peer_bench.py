#!/usr/bin/env python3
"""Our server against llama.cpp's own llama-server, request by request.

    bench/peer_bench/peer_bench.py --server PATH [--build DIR] [--ombrel PATH] [--threads 2]
        [--ctx 2048] [--rounds 5] [--models bench,1b] [--settings default,on,off]

Both servers run on loopback with the same model file, threads and context
(llama-server with one slot, as ours serves one request at a time). The
requests alternate between the two, and which server goes first alternates
every round, so a busy machine slows both alike and the ratios hold. Per model
and flash-attention setting it prints, for each server and as ours/theirs:

  gen tok/s     256 tokens, greedy, end of text banned, short prompt
                (completion tokens over the request's wall time)
  prompt tok/s  a ~600-token prompt, one token out (prompt tokens over the
                request's wall time); every prompt starts differently, so
                neither server can reuse a cached prefix
  first token   seconds from the request to the first streamed text; ours is
                also shown without the fixed 0.35 s pause after the headers
  RSS MB        resident memory of each server after its requests

Settings: "default" leaves flash attention to each server, "on" forces it on
in both (our --flashattention), "off" forces it off in both (our
OBX_FLASH_ATTENTION=off). Models: "bench" is `obx-tinymodel --size bench`,
"1b" is `obx-tinymodel --size 1b` (1.1 B parameters, q8_0, ~1.2 GB), both
written into the build folder's fixtures on first use. Targets: generation
>= 1.10x, prompt >= 1.00x, RSS <= theirs + 10 %.
"""
import argparse, http.client, json, os, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from obxbench import HOST, free_port, status_kb, sized_model  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--server", required=True, help="llama-server binary")
ap.add_argument("--build", default=os.path.join(root, "build"))
ap.add_argument("--ombrel", help="our program (default: BUILD/bin/ombrel)")
ap.add_argument("--threads", type=int, default=2)
ap.add_argument("--ctx", type=int, default=2048)
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--models", default="bench,1b")
ap.add_argument("--settings", default="default,on,off")
opt = ap.parse_args()
opt.ombrel = opt.ombrel or os.path.join(opt.build, "bin", "ombrel")

PAUSE = 0.35  # our stream's fixed pause after the headers
GEN_TOKENS = 256
PROMPT_WORDS = 600
# The fixture vocabulary's 256 byte tokens (ids 5 to 260) are banned in both
# servers: random weights would otherwise emit byte soup that is not UTF-8,
# which llama-server's output parser refuses.
NO_BYTES = {str(i): -100 for i in range(5, 261)}
WORDS = ("once upon a time there was a bird in the tree on the river and the sun was light at night "
         "it is the story of the moon the stone the house and the dog the cat was there one day").split()


def long_prompt(n):
    # Each word is one token of the fixture vocabulary; the number up front
    # makes every prompt differ from the second token on.
    return f"{n} " + " ".join(WORDS[(i * 7 + n) % len(WORDS)] for i in range(PROMPT_WORDS))


class Server:
    def __init__(self, name, argv, ready_path, env=None):
        self.name, self.port = name, free_port()
        argv = [a.replace("{port}", str(self.port)) for a in argv]
        work = os.path.join(opt.build, "peer_bench")
        os.makedirs(work, exist_ok=True)
        self.log = open(os.path.join(work, f"{name}.log"), "w")
        self.p = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, env={**os.environ, **(env or {})})
        for _ in range(3000):
            if self.p.poll() is not None:
                raise SystemExit(f"{name} ended at start; see {self.log.name}")
            try:
                if self.request("GET", ready_path, None, 2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise SystemExit(f"{name} did not start; see {self.log.name}")

    def request(self, method, path, body, timeout=600):
        c = http.client.HTTPConnection(HOST, self.port, timeout=timeout)
        try:
            c.request(method, path, json.dumps(body) if body is not None else None,
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def complete(self, prompt, max_tokens):
        body = {"prompt": prompt, "max_tokens": max_tokens, "temperature": 0, "ban_eos_token": True,
                "ignore_eos": True, "logit_bias": NO_BYTES}
        t0 = time.perf_counter()
        status, data = self.request("POST", "/v1/completions", body)
        wall = time.perf_counter() - t0
        if status != 200:
            raise SystemExit(f"{self.name}: status {status}: {data[:200]!r}")
        usage = json.loads(data)["usage"]
        return wall, usage["prompt_tokens"], usage["completion_tokens"]

    def first_token(self, prompt):
        """Seconds to the first streamed event that carries text."""
        body = {"prompt": prompt, "max_tokens": 16, "temperature": 0, "ban_eos_token": True, "ignore_eos": True,
                "logit_bias": NO_BYTES, "stream": True}
        c = http.client.HTTPConnection(HOST, self.port, timeout=600)
        try:
            t0 = time.perf_counter()
            c.request("POST", "/v1/completions", json.dumps(body), {"Content-Type": "application/json"})
            r = c.getresponse()
            first = None
            for line in r:
                line = line.strip()
                if not line.startswith(b"data: ") or line == b"data: [DONE]":
                    continue
                if first is None and json.loads(line[6:])["choices"][0].get("text"):
                    first = time.perf_counter() - t0
            return first if first is not None else float("nan")
        finally:
            c.close()

    def rss_mb(self):
        return status_kb(self.p.pid, "VmRSS") / 1024

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.log.close()


def start_pair(model, setting):
    t = str(opt.threads)
    ours_argv = [opt.ombrel, "--model", model, "--port", "{port}", "--skiplauncher",
                 "--quiet", "--threads", t, "--contextsize", str(opt.ctx)]
    ours_env = {}
    if setting == "on":
        ours_argv.append("--flashattention")
    elif setting == "off":
        ours_env["OBX_FLASH_ATTENTION"] = "off"
    fa = {"default": "auto", "on": "on", "off": "off"}[setting]
    theirs_argv = [opt.server, "-m", model, "--host", HOST, "--port", "{port}", "-t", t, "-tb", t, "-c",
                   str(opt.ctx), "-np", "1", "-fa", fa]
    return Server("ours", ours_argv, "/api/extra/version", ours_env), Server("theirs", theirs_argv, "/health")


def measure(model, setting):
    ours, theirs = start_pair(model, setting)
    pair = [ours, theirs]
    res = {s.name: {"gen": [], "pp": [], "ttft": []} for s in pair}
    try:
        for s in pair:  # warm both up (first-use page faults, thread start)
            s.complete("warm up", 8)
        n = 0
        for rnd in range(opt.rounds):
            order = pair if rnd % 2 == 0 else pair[::-1]
            for s in order:
                n += 1
                wall, _, c = s.complete(f"{n} once upon a time", GEN_TOKENS)
                res[s.name]["gen"].append(c / wall)
                time.sleep(0.1)
            for s in order:
                n += 1
                wall, p, _ = s.complete(long_prompt(n), 1)
                res[s.name]["pp"].append(p / wall)
                res[s.name].setdefault("prompt_tokens", p)
                time.sleep(0.1)
            for s in order:
                n += 1
                res[s.name]["ttft"].append(s.first_token(f"{n} once upon a time"))
                time.sleep(0.1)
        for s in pair:
            res[s.name]["rss"] = s.rss_mb()
    finally:
        for s in pair:
            s.stop()
    return res


def table_row(row):
    (go, gt), (po, pt), (fo, ft), (ro, rt) = row["gen"], row["pp"], row["ttft"], row["rss"]
    ok = go / gt >= 1.10 and po / pt >= 1.00 and ro <= rt * 1.10
    return ok, (f"| {row['model']} | {row['setting']} | {go:.1f} / {gt:.1f} = {go / gt:.2f} | "
                f"{po:.0f} / {pt:.0f} = {po / pt:.2f} | {fo:.3f} ({fo - PAUSE:.3f}) / {ft:.3f} | "
                f"{ro:.0f} / {rt:.0f} = {ro / rt:.2f} | {'met' if ok else 'MISSED'} |")


HEADER = ("| model | flash attention | gen tok/s ours / theirs = ratio | prompt tok/s ours / theirs = ratio "
          "| first token s ours (-0.35) / theirs | RSS MB ours / theirs = ratio | targets |\n|---|---|---|---|---|---|---|")


def main():
    for path in (opt.server, opt.ombrel):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}")
    med = statistics.median
    rows = []
    print(f"threads {opt.threads}, context {opt.ctx}, {opt.rounds} alternating rounds; load average at start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    for size in opt.models.split(","):
        model = sized_model(opt.build, size)
        for setting in opt.settings.split(","):
            t0 = time.time()
            r = measure(model, setting)
            o, t = r["ours"], r["theirs"]
            row = {
                "model": size, "setting": setting,
                "gen": (med(o["gen"]), med(t["gen"])), "pp": (med(o["pp"]), med(t["pp"])),
                "ttft": (med(o["ttft"]), med(t["ttft"])), "rss": (o["rss"], t["rss"]),
                "prompt_tokens": (o["prompt_tokens"], t["prompt_tokens"]),
            }
            rows.append(row)
            print(f"  {size}/{setting}: {time.time() - t0:.0f} s, load {os.getloadavg()[0]:.2f}, prompt tokens "
                  f"{row['prompt_tokens'][0]}/{row['prompt_tokens'][1]}", flush=True)
            print("  " + table_row(row)[1], flush=True)

    print()
    print(HEADER)
    all_met = True
    for row in rows:
        ok, line = table_row(row)
        all_met &= ok
        print(line)
    print(f"\nload average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("targets: gen >= 1.10, prompt >= 1.00, RSS <= 1.10;", "all met" if all_met else "not all met")


signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so the servers are stopped
main()
