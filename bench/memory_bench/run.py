#!/usr/bin/env python3
"""Peak resident memory of the program under large token-count requests.

    bench/memory_bench/run.py [build-dir] [--mb 47] [--parallel 24]

Starts the program on loopback with the tiny model, measures its resident
memory at rest, then sends one token-count request with a prompt of the given
size and reads the peak (VmHWM); then a fresh program takes `parallel` such
requests at once; then one generate request with the same prompt. Prints the rise of the peak, and its ratio to the body size
(the reference measured in the same run), and the resident memory 10 s after
each phase. Targets: one request raises the peak by at most 300 MB; 24 at once
stay under 1.5 GB in all; 10 s after each phase the idle program is within
50 MB of its memory at rest.
"""
import argparse, os, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from obxbench import Program, post_raw, status_kb, tiny_model  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(root, "build"))
ap.add_argument("--mb", type=float, default=47)
ap.add_argument("--parallel", type=int, default=24)
opt = ap.parse_args()
build, mb, parallel = opt.build, opt.mb, opt.parallel


def request(port, body, path="/api/extra/tokencount"):
    return post_raw(port, path, body, timeout=600)


def run(model, work, count, body, path):
    prog = Program(build, model, work)
    time.sleep(0.5)
    rest = status_kb(prog.pid, "VmRSS")
    answers = []
    ts = [threading.Thread(target=lambda: answers.append(request(prog.port, body, path))) for _ in range(count)]
    t0 = time.time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.time() - t0
    peak = status_kb(prog.pid, "VmHWM")
    time.sleep(10)
    settled = status_kb(prog.pid, "VmRSS")
    prog.kill()
    return rest, peak, settled, took, answers


def main():
    model = tiny_model(build)
    words = b"the quick brown fox jumps over the lazy dog "
    prompt = (words * int(mb * 1e6 / len(words) + 1))[: int(mb * 1e6)]
    body = b'{"prompt": "' + prompt + b'", "max_length": 4}'
    body_mb = len(body) / 1e6
    with tempfile.TemporaryDirectory() as work:
        for path, count, limit in (("/api/extra/tokencount", 1, None), ("/api/extra/tokencount", parallel, 1500),
                                   ("/api/v1/generate", 1, None)):
            rest, peak, settled, took, answers = run(model, work, count, body, path)
            rise_mb = (peak - rest) / 1024
            ok = sum(1 for a in answers if a[0] == 200)
            print(f"{path} x{count} of {body_mb:.1f} MB: rest {rest / 1024:.0f} MB, peak {peak / 1024:.0f} MB, "
                  f"rise {rise_mb:.0f} MB ({rise_mb / body_mb:.2f} x body), {ok}/{count} answered 200 in {took:.1f} s"
                  f" [{answers[0][1][:60].decode(errors='replace')}]")
            if limit is None:
                print(f"   target: rise <= 300 MB: {'met' if rise_mb <= 300 else 'NOT met'}")
            else:
                print(f"   target: peak < {limit} MB: {'met' if peak / 1024 < limit else 'NOT met'}")
            back_mb = (settled - rest) / 1024
            print(f"   10 s later: {settled / 1024:.0f} MB resident, {back_mb:+.0f} MB from rest "
                  f"(target: within 50 MB: {'met' if back_mb <= 50 else 'NOT met'})")


main()
