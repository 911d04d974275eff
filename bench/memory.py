#!/usr/bin/env python3
"""Peak memory of a Release kavreno under large request bodies.

Each scenario starts a fresh kavreno (headless, an ephemeral port, a new
folder with public/ beside the executable), sends its concurrent requests
over loopback, waits for every answer, and reads the process's peak resident
set (VmHWM in /proc/<pid>/status) before stopping it.

    bench/memory.py build/release/kavreno [body-limit-bytes [scenario ...]]

Scenarios:
  wide-6MiB x8     eight POST /v0/users bodies of 6 MiB, one element of
                   600,000 members each (application/json)
  wide-limit x32   thirty-two such bodies at the body limit
  echo-limit x32   thirty-two POSTs without Content-Type at the body limit,
                   "\x01A" repeated (a 415 whose problem echoed the body,
                   escaped), whose clients read their answers only after 5 s
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wide_body(size):
    # {"users":[{"0":0,"1":0,...}]} (hex names) filled up to size bytes.
    head, tail = b'{"users":[{', b'}]}'
    parts, n, length = [], 0, len(head) + len(tail)
    while True:
        member = b'"%x":0' % n
        if length + len(member) + 1 > size:
            break
        parts.append(member)
        length += len(member) + 1
        n += 1
    return head + b",".join(parts) + tail, n


def start(binary):
    folder = tempfile.mkdtemp(prefix="kavreno-mem-")
    exe = os.path.join(folder, "kavreno")
    shutil.copy(binary, exe)
    shutil.copytree(os.path.join(REPO, "public"), os.path.join(folder, "public"))
    proc = subprocess.Popen([exe, "--headless", "--port", "0"], cwd=folder,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = ""
    deadline = time.time() + 60
    while time.time() < deadline:
        line = proc.stdout.readline()
        output += line
        m = re.search(r"Listening on port (\d+)", line)
        if m:
            threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
            return proc, int(m.group(1)), folder
    raise RuntimeError("kavreno did not start:\n" + output)


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def post(port, body, content_type, hold, statuses, answer_sizes):
    head = "POST /v0/users HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(head.encode() + body)
    except OSError:
        pass  # refused before the whole body was sent
    time.sleep(hold)
    data = b""
    s.settimeout(120)
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    m = re.match(rb"HTTP/1\.1 (\d+)", data)
    statuses.append(int(m.group(1)) if m else 0)
    answer_sizes.append(len(data))


def scenario(binary, name, count, body, content_type, hold):
    proc, port, folder = start(binary)
    try:
        statuses, sizes = [], []
        threads = [threading.Thread(target=post, args=(port, body, content_type, hold, statuses, sizes))
                   for _ in range(count)]
        t0 = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - t0
        peak = peak_mib(proc.pid)
        print("%-16s x%-3d body %5.2f MiB  statuses %-14s answer %6.2f MiB  peak RSS %7.1f MiB  %5.1f s"
              % (name, count, len(body) / 1048576.0, ",".join(sorted(set(map(str, statuses)))),
                 max(sizes) / 1048576.0, peak, elapsed), flush=True)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    binary = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 2 * 1024 * 1024
    chosen = set(sys.argv[3:])
    run = lambda name: not chosen or name in chosen
    if run("wide-6MiB"):
        six, members = wide_body(6 * 1024 * 1024)
        assert members >= 600000, members
        scenario(binary, "wide-6MiB", 8, six, "application/json", 0)
    if run("wide-limit"):
        scenario(binary, "wide-limit", 32, wide_body(limit)[0], "application/json", 0)
    if run("echo-limit"):
        scenario(binary, "echo-limit", 32, b"\x01A" * (limit // 2), None, 5)


if __name__ == "__main__":
    main()
