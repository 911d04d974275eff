#!/usr/bin/python3
"""Costs of the calendar feed and of RejectOverlaps over loopback HTTP, side by
side in one run, on a table of 10,000 reservations (20 items, one hour a day
each, from about 400 days back to about 100 days ahead).

  KAVRENO_BIN=build/release/kavreno bench/feed_and_overlaps.py [ROUNDS]

Two servers in fresh folders, RejectOverlaps=0 and =1, the same rows in both.
Prints medians in milliseconds: a one-row booking on each (alternating), the
feed of the table (-30 to +365 days) and the JSON listing of the same range."""

import datetime as dt
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROWS, ITEMS = 10_000, 20


class Server:
    def __init__(self, reject):
        self.dir = tempfile.mkdtemp(prefix="kavreno-bench-")
        os.makedirs(os.path.join(self.dir, "bin"))
        os.makedirs(os.path.join(self.dir, "work"))
        exe = os.path.join(self.dir, "bin", "kavreno")
        try:
            os.link(os.environ["KAVRENO_BIN"], exe)
        except OSError:
            shutil.copy2(os.environ["KAVRENO_BIN"], exe)
        with open(os.path.join(self.dir, "bin", "kavreno.ini"), "w") as f:
            f.write("[httpd]\nRejectOverlaps=%d\nLogFileLiveDays=0\n" % reject)
        self.proc = subprocess.Popen([exe, "--headless", "--port", "0"],
                                     cwd=os.path.join(self.dir, "work"),
                                     env=dict(os.environ, TZ="Asia/Tokyo"),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            m = re.search(r"Listening on port (\d+)", line)
            if m:
                self.port = int(m.group(1))
                break

    def request(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Accept": "application/json"}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def at(day, hour):
    base = dt.datetime.now(dt.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
    return (base + dt.timedelta(days=day, hours=hour)).strftime("%Y-%m-%dT%H:%M:%SZ")


def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    servers = [Server(0), Server(1)]
    try:
        for s in servers:
            s.request("POST", "/v0/items?table_id=1",
                      {"items": [{"item_name": "Room %d" % i} for i in range(2, ITEMS + 1)]})
            for first in range(0, ROWS, 500):
                elements = [{"item_ids": [k % ITEMS + 1], "user_id": 1,
                             "start_datetime": at(k // ITEMS - 400, 1),
                             "end_datetime": at(k // ITEMS - 400, 2)}
                            for k in range(first, first + 500)]
                assert s.request("POST", "/v0/reservations?table_id=1",
                                 {"reservations": elements})[0] == 201
        post = [[], []]
        for i in range(rounds):
            for n, s in enumerate(servers):
                body = {"reservations": [{"item_ids": [1 + i % ITEMS], "user_id": 1,
                                          "start_datetime": at(-50 + i // ITEMS, 3),
                                          "end_datetime": at(-50 + i // ITEMS, 4)}]}
                post[n].append(timed(lambda: s.request("POST", "/v0/reservations?table_id=1", body)))
        feed, listing = [], []
        s = servers[0]
        query = "table_id=1&start_datetime=%s&end_datetime=%s" % (at(-31, 0), at(366, 0))
        for _ in range(max(5, rounds // 10)):
            feed.append(timed(lambda: s.request("GET", "/v0/reservations.ics?table_id=1")))
            listing.append(timed(lambda: s.request("GET", "/v0/reservations?" + query)))
        status, ics = s.request("GET", "/v0/reservations.ics?table_id=1")
        m0, m1 = statistics.median(post[0]), statistics.median(post[1])
        print("booking, RejectOverlaps=0: median %.2f ms" % m0)
        print("booking, RejectOverlaps=1: median %.2f ms (ratio %.2f)" % (m1, m1 / m0))
        mf, ml = statistics.median(feed), statistics.median(listing)
        print("feed (%d events, %d KB): median %.1f ms" % (ics.count(b"BEGIN:VEVENT"),
                                                          len(ics) // 1024, mf))
        print("JSON listing of the same range: median %.1f ms (feed/listing %.2f)" % (ml, mf / ml))
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
