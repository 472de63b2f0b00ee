#!/usr/bin/env python3
"""Several clients at once: our --parallel N against llama-server -np N.

    bench/parallel_bench/parallel_bench.py --server PATH [--build DIR] [--ombrel PATH] [--threads 2]
        [--ctx 1024] [--tokens 64] [--rounds 3] [--clients 1,2,4,8] [--models bench,1b]

For each client count N, both servers run on loopback with the same model
file and threads, N slots and the same context per slot (ours --parallel N
--contextsize CTX; theirs -np N -c N*CTX, as its -c is the total). N clients
then each ask for one greedy completion of TOKENS tokens (end of text
banned) at the same moment, first whole, then streamed; rounds alternate
which server goes first, so a busy machine slows both alike. Per model and N
it prints:

  aggregate tok/s   all clients' tokens over the wall time of the whole requests
  last first token  seconds until the last streaming client saw its first text
                    (ours includes the stream's fixed 0.35 s pause after the headers)

and the ratio ours/theirs. Two more rows answer the targets against our own
single slot: --parallel 1 with 4 clients (the 4-slot aggregate should be at
least 2.5 times it on the 1b model), and one client with --parallel 4 against
--parallel 1 (within 5 %). Models as bench/peer_bench: "bench" is
`obx-tinymodel --size bench`, "1b" `obx-tinymodel --size 1b`, written into the
build folder's fixtures on first use.
"""
import argparse, http.client, json, os, signal, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from obxbench import HOST, free_port, sized_model  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--server", required=True, help="llama-server binary")
ap.add_argument("--build", default=os.path.join(root, "build"))
ap.add_argument("--ombrel", help="our program (default: BUILD/bin/ombrel)")
ap.add_argument("--threads", type=int, default=2)
ap.add_argument("--ctx", type=int, default=1024, help="context per slot")
ap.add_argument("--tokens", type=int, default=64)
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--clients", default="1,2,4,8")
ap.add_argument("--models", default="bench,1b")
opt = ap.parse_args()
opt.ombrel = opt.ombrel or os.path.join(opt.build, "bin", "ombrel")

# The fixture vocabulary's byte tokens (ids 5 to 260) are banned in both
# servers, as in peer_bench: random weights would emit bytes that are not UTF-8.
NO_BYTES = {str(i): -100 for i in range(5, 261)}


class Server:
    def __init__(self, name, argv, ready_path):
        self.name, self.port = name, free_port()
        argv = [a.replace("{port}", str(self.port)) for a in argv]
        work = os.path.join(opt.build, "parallel_bench")
        os.makedirs(work, exist_ok=True)
        self.log = open(os.path.join(work, f"{name}.log"), "w")
        self.p = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(3000):
            if self.p.poll() is not None:
                raise SystemExit(f"{name} ended at start; see {self.log.name}")
            try:
                c = http.client.HTTPConnection(HOST, self.port, timeout=2)
                c.request("GET", ready_path)
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise SystemExit(f"{name} did not start; see {self.log.name}")

    def stream(self, prompt, start, out, streamed=True):
        """One completion begun at `start`: (first text time, tokens, end time) into out.
        A whole (not streamed) one has no first text time."""
        body = {"prompt": prompt, "max_tokens": opt.tokens, "temperature": 0, "ban_eos_token": True,
                "ignore_eos": True, "logit_bias": NO_BYTES, "stream": streamed}
        c = http.client.HTTPConnection(HOST, self.port, timeout=1200)
        first, pieces = None, 0
        try:
            c.request("POST", "/v1/completions", json.dumps(body), {"Content-Type": "application/json"})
            r = c.getresponse()
            if r.status != 200:
                raise SystemExit(f"{self.name}: status {r.status}: {r.read()[:200]!r}")
            if not streamed:
                usage = json.loads(r.read()).get("usage") or {}
                out.append((float("nan"), usage.get("completion_tokens", 0), time.perf_counter() - start))
                return
            for line in r:
                line = line.strip()
                if not line.startswith(b"data: ") or line == b"data: [DONE]":
                    continue
                choices = json.loads(line[6:]).get("choices") or [{}]
                if choices[0].get("text"):
                    pieces += 1
                    if first is None:
                        first = time.perf_counter() - start
        finally:
            c.close()
        out.append((first if first is not None else float("nan"), pieces, time.perf_counter() - start))

    def at_once(self, clients, tag, streamed):
        out, start = [], time.perf_counter()
        threads = [threading.Thread(target=self.stream, args=(f"{tag} {i} once upon a time", start, out, streamed))
                   for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if len(out) != clients:
            raise SystemExit(f"{self.name}: a client failed")
        return out

    def round(self, clients, tag):
        """`clients` requests at once, whole then streamed: (aggregate tok/s, last client's first token in s)."""
        whole = self.at_once(clients, tag, False)
        # The end of text is banned, so every client gets its whole length.
        if any(o[1] != opt.tokens for o in whole):
            raise SystemExit(f"{self.name}: a client got {[o[1] for o in whole]} tokens, not {opt.tokens}")
        streamed = self.at_once(clients, f"{tag}s", True)
        return clients * opt.tokens / max(o[2] for o in whole), max(o[0] for o in streamed)

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.log.close()


def ours(model, slots):
    return Server(f"ours-p{slots}", [opt.ombrel, "--model", model, "--port", "{port}", "--skiplauncher", "--quiet",
                                     "--threads", str(opt.threads), "--contextsize", str(opt.ctx),
                                     "--parallel", str(slots), "--multiuser", str(slots + 8)],
                  "/api/extra/version")


def theirs(model, slots):
    t = str(opt.threads)
    return Server(f"theirs-np{slots}", [opt.server, "-m", model, "--host", HOST, "--port", "{port}", "-t", t, "-tb", t,
                                        "-c", str(opt.ctx * slots), "-np", str(slots)], "/health")


def measure(pair, plan):
    """Runs plan [(server, clients)] for the rounds, alternating the order; medians per entry."""
    res = {i: ([], []) for i in range(len(plan))}
    for s in pair:
        s.round(1, "warm up")
    tag = 0
    for rnd in range(opt.rounds):
        order = list(enumerate(plan)) if rnd % 2 == 0 else list(enumerate(plan))[::-1]
        for i, (s, clients) in order:
            tag += 1
            tps, ttft = s.round(clients, tag)
            res[i][0].append(tps)
            res[i][1].append(ttft)
            time.sleep(0.2)
    return [(statistics.median(a), statistics.median(b)) for a, b in res.values()]


def main():
    for path in (opt.server, opt.ombrel):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}")
    counts = [int(c) for c in opt.clients.split(",")]
    print(f"threads {opt.threads}, context {opt.ctx} per slot, {opt.tokens} tokens per client, {opt.rounds} "
          f"alternating rounds; load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    table, targets = [], []
    for size in opt.models.split(","):
        model = sized_model(opt.build, size)
        single = {}
        for n in counts:
            pair = [ours(model, n), theirs(model, n)]
            try:
                plan = [(pair[0], n), (pair[1], n)]
                if n == 1:
                    plan.append((pair[0], 4))  # our one slot under four clients
                if n == 4:
                    plan.append((pair[0], 1))  # one client on four slots
                m = measure(pair, plan)
            finally:
                for s in pair:
                    s.stop()
            (ot, of), (tt, tf) = m[0], m[1]
            table.append(f"| {size} | {n} | {ot:.2f} / {tt:.2f} = {ot / tt:.2f} | {of:.2f} / {tf:.2f} |")
            print("  " + table[-1], f"load {os.getloadavg()[0]:.2f}", flush=True)
            single[n] = m
        if 1 in single and 4 in single:
            p1_four, p4_four, p1_one, p4_one = single[1][2][0], single[4][0][0], single[1][0][0], single[4][2][0]
            targets.append(f"| {size} | 4 clients: --parallel 4 / --parallel 1 | {p4_four:.2f} / {p1_four:.2f} = "
                           f"{p4_four / p1_four:.2f} | >= 2.5 on 1b |")
            targets.append(f"| {size} | 1 client: --parallel 4 / --parallel 1 | {p4_one:.2f} / {p1_one:.2f} = "
                           f"{p4_one / p1_one:.2f} | >= 0.95 |")
    print("\n| model | clients | aggregate tok/s ours / theirs = ratio | last first token s ours / theirs |")
    print("|---|---|---|---|")
    print("\n".join(table))
    if targets:
        print("\n| model | ours against ours | tok/s = ratio | target |\n|---|---|---|---|")
        print("\n".join(targets))
    print(f"\ntargets against theirs: >= 1.00 with 4 and 8 clients; load average at end: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")


signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so the servers are stopped
main()
