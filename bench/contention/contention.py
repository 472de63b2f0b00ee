#!/usr/bin/env python3
"""Each engine's job with 1 and 2 threads, on a quiet machine and beside two busy processes.

    bench/contention/contention.py [build-dir] [--rounds 2] [--engines text,embeddings,...] [--size 256]

For every engine (text, embeddings, speech, transcription, image, vision) the
program is started on its fixture model (obx-tinymodel, written into
build/fixtures/ on first use) once with 1 thread and once with 2, and one job is
timed: a 64-token generation, an embedding, a spoken sentence, the
transcription of 2.56 s of audio, one 512x512 step of the image model, and a
short generation about an image. Each job runs quiet, then with two busy
processes beside it (started and stopped here: `sh -c 'while :; do :; done'`).
Prints the four wall times (best of --rounds) with the program's CPU seconds,
the ratios 2 threads / 1 thread (quiet and loaded), and whether the rule
holds: under load no job is more than 30 % slower with 2 threads than with 1.
The machine's load average is printed with each phase: other work beside the
bench shows in the figures.
"""
import argparse, base64, io, json, math, os, signal, struct, subprocess, sys, tempfile, time, wave, zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from obxbench import Program, post_raw  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENGINES = ["text", "embeddings", "speech", "transcription", "image", "vision"]
LIMIT = 1.30  # 2 threads may cost at most 30 % more than 1 under load


def fixture(build, name, *args):
    path = os.path.join(build, "fixtures", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([os.path.join(build, "bin", "obx-tinymodel"), path, *args], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def wav_base64(seconds=2.56, rate=16000):
    """A 16 kHz mono clip: a tone that rises and falls, so the encoder has something to hear."""
    n = int(seconds * rate)
    frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * (220 + 200 * math.sin(i / 3000)) * i / rate)))
                      for i in range(n))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return base64.b64encode(out.getvalue()).decode()


def png_base64(w=64, h=64):
    rows = b"".join(b"\0" + b"".join(bytes(((x * 4) & 255, (y * 4) & 255, ((x + y) * 2) & 255)) for x in range(w))
                    for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    return base64.b64encode(png).decode()


def jobs(build, size):
    """Per engine: the program's arguments for N threads, the route and the body of its job."""
    tiny = fixture(build, "tiny.gguf", "--size", "tiny")
    j = {}
    j["text"] = (lambda n: ["--threads", str(n)], "/api/v1/generate",
                 {"prompt": "Once upon a time", "max_length": 64, "ban_eos_token": True, "temperature": 0})
    emb = fixture(build, "tiny-ctx256.gguf", "--size", "tiny", "--ctx", "256")
    j["embeddings"] = (lambda n: ["--embeddingsmodel", emb, "--threads", str(n)], "/v1/embeddings",
                       {"input": "the cat was in the house and the dog was in the garden " * 4})
    tts = fixture(build, "tiny-outetts-0.2.gguf", "--outetts", "0.2")
    wt = fixture(build, "tiny-wavtokenizer.gguf", "--wavtokenizer")
    j["speech"] = (lambda n: ["--ttsmodel", tts, "--ttswavtokenizer", wt, "--ttsthreads", str(n)], "/v1/audio/speech",
                   {"input": "Hello world. Once upon a time there was a bird.", "voice": "cheery", "seed": 3})
    wh = fixture(build, "tiny-whisper.bin", "--whisper")
    j["transcription"] = (lambda n: ["--whispermodel", wh, "--threads", str(n)], "/api/extra/transcribe",
                          {"audio_data": wav_base64()})
    sd = fixture(build, "tiny-sd.gguf", "--sd")
    j["image"] = (lambda n: ["--sdmodel", sd, "--sdthreads", str(n)], "/sdapi/v1/txt2img",
                  {"prompt": "a cat on a red roof", "steps": 1, "width": size, "height": size, "seed": 1})
    mm = fixture(build, "tiny-mmproj.gguf", "--size", "tiny", "--mmproj")
    j["vision"] = (lambda n: ["--mmproj", mm, "--threads", str(n)], "/api/v1/generate",
                   {"prompt": "Describe:", "max_length": 8, "images": [png_base64()], "temperature": 0})
    return tiny, j


def cpu_seconds(pid):
    """User and system time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(build, model, work, args, path, body, rounds):
    """Best wall time of `rounds` jobs after one warm-up, and the CPU seconds of that best one."""
    prog = Program(build, model, work, args)
    try:
        raw = json.dumps(body).encode()
        status, answer = post_raw(prog.port, path, raw, timeout=900)
        if status != 200:
            raise SystemExit(f"{path} answered {status}: {answer[:300]!r}")
        best = None
        for _ in range(rounds):
            c0, t0 = cpu_seconds(prog.pid), time.monotonic()
            status, _ = post_raw(prog.port, path, raw, timeout=900)
            t, c = time.monotonic() - t0, cpu_seconds(prog.pid) - c0
            if status != 200:
                raise SystemExit(f"{path} answered {status}")
            if best is None or t < best[0]:
                best = (t, c)
        return best
    finally:
        prog.kill()


class BusyLoad:
    """Two shell loops that keep both cores busy until stopped."""

    def __init__(self, count=2):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
        time.sleep(1)

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
            p.wait()


def load_text():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(root, "build"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--size", type=int, default=256, help="image side of the image job (512 for a full SD 1.x image)")
    opt = ap.parse_args()
    engines = [e for e in opt.engines.split(",") if e]
    for e in engines:
        if e not in ENGINES:
            raise SystemExit(f"unknown engine {e}; known: {', '.join(ENGINES)}")
    tiny, table = jobs(opt.build, opt.size)
    print(f"contention: best of {opt.rounds} jobs; loaded = two busy loops beside the program; {load_text()} at start")
    print(f"{'engine':<14}{'quiet 1t':>15}{'quiet 2t':>15}{'loaded 1t':>15}{'loaded 2t':>15}"
          f"{'2t/1t quiet':>13}{'2t/1t loaded':>14}  rule")
    failed = []
    with tempfile.TemporaryDirectory() as work:
        for e in engines:
            args, path, body = table[e]
            got = {}
            for loaded in (False, True):
                busy = BusyLoad() if loaded else None
                try:
                    for n in (1, 2):
                        got[(loaded, n)] = measure(opt.build, tiny, work, args(n), path, body, opt.rounds)
                    load = load_text()
                finally:
                    if busy:
                        busy.stop()
            cells = "".join(f"{got[k][0]:8.2f}s/{got[k][1]:5.2f}c" for k in
                            [(False, 1), (False, 2), (True, 1), (True, 2)])
            quiet, loaded = got[(False, 2)][0] / got[(False, 1)][0], got[(True, 2)][0] / got[(True, 1)][0]
            ok = loaded <= LIMIT
            if not ok:
                failed.append(e)
            print(f"{e:<14}{cells}{quiet:13.2f}{loaded:14.2f}  {'holds' if ok else 'FAILS'}   ({load} after the loaded runs)")
    print("times are wall seconds / program CPU seconds of the job")
    print("rule (2 threads at most 30 % slower than 1 under load): " +
          ("holds for every engine" if not failed else "fails for " + ", ".join(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
