"""What the Python benchmarks share: the program on a loopback port with the
tiny model, raw HTTP exchanges, and the memory and descriptors of a process."""
import os, socket, subprocess, time

HOST = "127.0.0.1"


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    p = s.getsockname()[1]
    s.close()
    return p


def status_kb(pid, key):
    """A field of /proc/PID/status in kB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def exchange(port, raw, timeout=60, close_after=0):
    """Sends raw bytes and reads the answer: (status or 0, body bytes)."""
    try:
        s = socket.create_connection((HOST, port), timeout=timeout)
    except OSError:
        return 0, b""
    out = b""
    try:
        s.sendall(raw)
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
            if close_after and len(out) >= close_after:
                break
    except OSError:
        return 0, b""
    finally:
        s.close()
    try:
        status = int(out.split(b" ", 2)[1])
    except (IndexError, ValueError):
        status = 0
    return status, out.split(b"\r\n\r\n", 1)[-1]


def post_raw(port, path, body, timeout=60, close_after=0):
    raw = f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    return exchange(port, raw, timeout, close_after)


def get(port, path, timeout=30):
    return exchange(port, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), timeout)


def tiny_model(build):
    model = os.path.join(build, "fixtures", "tiny.gguf")
    if not os.path.exists(model):
        os.makedirs(os.path.dirname(model), exist_ok=True)
        subprocess.run([os.path.join(build, "bin", "obx-tinymodel"), model, "--size", "tiny"], check=True,
                       stdout=subprocess.DEVNULL)
    return model


def sized_model(build, size):
    """obx-tinymodel --size SIZE ("bench", "1b"), written into the build's fixtures on first use."""
    path = os.path.join(build, "fixtures", f"peer-{size}.gguf")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        print(f"writing the {size} model to {path}", flush=True)
        subprocess.run([os.path.join(build, "bin", "obx-tinymodel"), path + ".part", "--size", size], check=True)
        os.replace(path + ".part", path)
    return path


class Program:
    """The program serving `model` on a free loopback port, its output in `work`."""

    def __init__(self, build, model, work, extra=()):
        self.port = free_port()
        self.log = open(os.path.join(work, f"ombrel-{self.port}.log"), "w")
        self.p = subprocess.Popen([os.path.join(build, "bin", "ombrel"), "--model", model, "--port", str(self.port),
                                   "--skiplauncher", "--quiet", *extra], stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                if get(self.port, "/api/extra/version", 2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.p.kill()
        raise SystemExit("the program did not start")

    @property
    def pid(self):
        return self.p.pid

    def kill(self):
        self.p.kill()
        self.p.wait()
