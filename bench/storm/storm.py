#!/usr/bin/env python3
"""A storm of hostile and careless clients against the program, on loopback only.

    bench/storm/storm.py [build-dir] [--quick]

Bounded in counts and time (a few minutes; --quick scales the counts down).
Phases, each printing what was tried and what held:
  1. slow clients: 30 connections sending their head a byte a second and 24
     sending a declared body a byte a second, while a normal client asks;
  2. a generation storm: 200 clients at once (each must get an answer, 200 or 503);
  3. mid-stream disconnects: streamed generations closed after the first event;
  4. a churn of large bodies: 2 MB token counts and 600 KB saves in a loop;
  5. malformed requests: cut-short, wrapping, deeply nested and oversized bodies,
     each answered (or closed) and the program still serving;
  6. kill -9 during saves: the program is killed while saves run, restarted,
     and every acknowledged save must be there, with no temporary file left.
Resident memory and open descriptors of the program at rest, and its resident
memory 10 s after each of phases 1-5 (target: within 50 MB of rest).
Not part of ./test.sh.
"""
import argparse, json, os, random, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from obxbench import HOST, Program, exchange, fds, post_raw, status_kb, tiny_model  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(root, "build"))
ap.add_argument("--quick", action="store_true")
opt = ap.parse_args()
build = opt.build
scale = 0.25 if opt.quick else 1.0


def post(port, path, obj, timeout=60, close_after=0):
    return post_raw(port, path, json.dumps(obj).encode(), timeout, close_after)


def rss_mb(pid):
    return status_kb(pid, "VmRSS") / 1024


def slow_clients(prog):
    n_head, n_body, seconds = 30, 24, int(40 * max(scale, 0.5))
    print(f"[slow clients] {n_head} slow heads and {n_body} slow bodies for {seconds} s, a normal client asking")
    socks = []
    for i in range(n_head + n_body):
        s = socket.create_connection((HOST, prog.port), timeout=5)
        if i < n_head:
            s.sendall(b"G")
        else:
            s.sendall(b"POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{")
        socks.append(s)
    worst, asked, answered = 0.0, 0, 0
    t_end = time.time() + seconds
    closed_at = {}
    while time.time() < t_end:
        for i, s in enumerate(socks):
            if i in closed_at:
                continue
            try:
                s.sendall(b"a")
            except OSError:
                closed_at[i] = time.time()
        t0 = time.time()
        asked += 1
        st, _ = post(prog.port, "/api/v1/generate", {"prompt": "hi", "max_length": 4}, timeout=30)
        if st == 200:
            answered += 1
        worst = max(worst, time.time() - t0)
        time.sleep(max(0.0, 1.0 - (time.time() - t0)))
    for s in socks:
        s.close()
    heads_closed = sum(1 for i in closed_at if i < n_head)
    bodies_closed = sum(1 for i in closed_at if i >= n_head)
    print(f"   normal client: {answered}/{asked} answered, slowest {worst:.2f} s "
          f"({'held' if answered == asked and worst < 2 else 'NOT held'}: every answer within 2 s)")
    print(f"   the server closed {heads_closed}/{n_head} slow heads and {bodies_closed}/{n_body} slow bodies "
          f"(head deadline 30 s; bodies below the minimum rate after the grace)")
    return answered == asked and worst < 2


def generation_storm(prog):
    n = int(200 * scale)
    print(f"[generation storm] {n} clients at once")
    results = []
    lock = threading.Lock()

    def one():
        st, _ = post(prog.port, "/api/v1/generate", {"prompt": "storm", "max_length": 8}, timeout=300)
        with lock:
            results.append(st)

    ts = [threading.Thread(target=one) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    ok, busy = results.count(200), results.count(503)
    lost = n - ok - busy
    print(f"   answered 200: {ok}, 503 busy: {busy}, lost: {lost} ({'held' if lost == 0 else 'NOT held'})")
    return lost == 0


def disconnects(prog):
    n = int(300 * scale)
    print(f"[mid-stream disconnects] {n} streamed generations closed after the first event")
    body = json.dumps({"prompt": "go", "max_length": 200}).encode()
    raw = f"POST /api/extra/generate/stream HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    got = 0
    for _ in range(n):
        st, _ = exchange(prog.port, raw, timeout=30, close_after=1)
        got += st == 200
    # The engine must be free again: a plain request is answered.
    t0 = time.time()
    st, _ = post(prog.port, "/api/v1/generate", {"prompt": "after", "max_length": 4}, timeout=30)
    print(f"   {got}/{n} streams started; a request after them answered {st} in {time.time() - t0:.2f} s "
          f"({'held' if st == 200 else 'NOT held'})")
    return st == 200


def churn(prog):
    seconds = int(60 * scale)
    print(f"[churn] {seconds} s of 2 MB token counts and 600 KB saves, two clients")
    words = b"the quick brown fox jumps over the lazy dog "
    count = json.dumps({"prompt": (words * (2_000_000 // len(words))).decode()}).encode()
    done, bad = [0], [0]
    t_end = time.time() + seconds

    def client(i):
        n = 0
        while time.time() < t_end:
            if n % 2:
                st, _ = post(prog.port, "/api/extra/data/save",
                             {"slot": i, "title": "churn", "data": "y" * 600_000}, timeout=60)
            else:
                st, _ = post_raw(prog.port, "/api/extra/tokencount", count, timeout=60)
            done[0] += 1
            bad[0] += st != 200
            n += 1

    ts = [threading.Thread(target=client, args=(i,)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"   {done[0]} requests, {bad[0]} not answered 200 ({'held' if bad[0] == 0 else 'NOT held'})")
    return bad[0] == 0


def malformed(prog):
    rounds = int(40 * scale)
    big = b"x" * 20_000_000
    deep = b'{"prompt": "x", "a": ' + b"[" * 200 + b"]" * 200 + b"}"
    cases = [
        b"POST /api/extra/data/save HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + b'{"slot": 0, "data": "partial',
        b"POST /api/extra/tokencount HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000f\r\nabc",
        b"POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(deep) + deep,
        b"POST /api/v1/generate HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(deep) + deep,
        b"POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(big) + big,
        b"POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: 50331649\r\n\r\n",
        b"POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (len(big) + 10) + big,
        b"GARBAGE\r\n\r\n",
    ]
    print(f"[malformed] {rounds} rounds of {len(cases)} malformed requests, each sent whole and then ended")
    unanswered = 0
    for _ in range(rounds):
        for raw in cases:
            try:
                s = socket.create_connection((HOST, prog.port), timeout=30)
                s.sendall(raw)
                s.shutdown(socket.SHUT_WR)
                got = s.recv(64)
                s.close()
            except OSError:
                got = b""
            unanswered += not got.startswith(b"HTTP/")
    st, _ = post(prog.port, "/api/v1/generate", {"prompt": "after", "max_length": 4}, timeout=30)
    print(f"   unanswered: {unanswered}; a request after them answered {st} "
          f"({'held' if unanswered == 0 and st == 200 else 'NOT held'})")
    return unanswered == 0 and st == 200


def kill_during_saves(model, work):
    rounds = int(40 * scale)
    store = os.path.join(work, "storm.jsondb")
    print(f"[kill -9 during saves] {rounds} rounds")
    acknowledged = {}  # slot -> data last acknowledged
    in_flight = {}     # slot -> data of a save whose answer never came (the kill)
    lost, leftovers = 0, 0

    def check(prog):
        # Each slot holds what was acknowledged last, or the save in flight at the kill.
        missing = 0
        for slot, data in list(acknowledged.items()):
            st, body = post(prog.port, "/api/extra/data/load", {"slot": slot})
            try:
                found = json.loads(body)["data"]["data"]
            except (ValueError, KeyError, TypeError):
                found = None
            if found == in_flight.get(slot):
                acknowledged[slot] = found
            elif found != data:
                missing += 1
        in_flight.clear()
        return missing
    for r in range(rounds):
        prog = Program(build, model, work, ["--savedatafile", store])
        # What the last round acknowledged must be there.
        lost += check(prog)
        stop = threading.Event()

        def saver():
            i = 0
            while not stop.is_set():
                slot = i % 8
                data = f"round {r} save {i} " + "x" * random.randint(10, 200000)
                in_flight[slot] = data
                st, body = post(prog.port, "/api/extra/data/save", {"slot": slot, "title": f"t{i}", "data": data},
                                timeout=10)
                if st == 200 and b'"success": true' in body:
                    acknowledged[slot] = data
                    del in_flight[slot]
                i += 1

        t = threading.Thread(target=saver)
        t.start()
        time.sleep(random.uniform(0.2, 0.8))
        prog.kill()
        stop.set()
        t.join()
    prog = Program(build, model, work, ["--savedatafile", store])
    lost += check(prog)
    leftovers = sum(1 for f in os.listdir(work) if f.startswith("storm.jsondb.tmp"))
    prog.kill()
    print(f"   acknowledged saves lost: {lost}; temporary files left after the last start: {leftovers} "
          f"({'held' if lost == 0 and leftovers == 0 else 'NOT held'})")
    return lost == 0 and leftovers == 0


def main():
    model = tiny_model(build)
    with tempfile.TemporaryDirectory() as work:
        prog = Program(build, model, work, ["--savedatafile", os.path.join(work, "churn.jsondb")])
        time.sleep(0.5)
        before = (rss_mb(prog.pid), fds(prog.pid))
        print(f"program at rest: {before[0]:.0f} MB resident, {before[1]} descriptors")
        held = []
        for phase in (slow_clients, generation_storm, disconnects, churn, malformed):
            held.append(phase(prog))
            time.sleep(10)
            now = rss_mb(prog.pid)
            back = now - before[0] <= 50
            held.append(back)
            print(f"   10 s later: {now:.0f} MB resident, {now - before[0]:+.0f} MB from rest "
                  f"({'held' if back else 'NOT held'}: within 50 MB)")
        print(f"program after phases 1-5: {fds(prog.pid)} descriptors")
        prog.kill()
        held.append(kill_during_saves(model, work))
        print("storm:", "everything held" if all(held) else "SOMETHING DID NOT HOLD")
        return 0 if all(held) else 1


sys.exit(main())
