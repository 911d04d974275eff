#!/usr/bin/python3
"""The calendar feed /v0/reservations.ics read by two independent iCalendar
parsers (Debian's python3-icalendar and python3-vobject), against the real
kavreno executable run headless in a fresh folder, once in Asia/Tokyo and once
in America/New_York. Every event's instants must be the JSON listing's.

Run by CTest with KAVRENO_BIN naming the executable."""

import datetime as dt
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import icalendar
import vobject

UTC = dt.timezone.utc
JAPANESE = "会議室の予約は前日までにお願いします。備品の持ち出しは総務へ連絡してください。" * 3
TRICKY = 'a;b,c\\d\nsecond line\r\nthird, "quoted"; ' + JAPANESE


class Server:
    """kavreno --headless in a temporary folder, under the given TZ."""

    def __init__(self, tz, settings=None):
        self.dir = tempfile.mkdtemp(prefix="kavreno-feed-")
        binDir = os.path.join(self.dir, "bin")
        work = os.path.join(self.dir, "work")
        os.makedirs(binDir)
        os.makedirs(work)
        # The settings file and log/ go beside the executable: a copy of its own.
        exe = os.path.join(binDir, "kavreno")
        try:
            os.link(os.environ["KAVRENO_BIN"], exe)
        except OSError:
            shutil.copy2(os.environ["KAVRENO_BIN"], exe)
        if settings:
            with open(os.path.join(binDir, "kavreno.ini"), "w") as f:
                f.write(settings)
        env = dict(os.environ, TZ=tz)
        self.proc = subprocess.Popen([exe, "--headless", "--port", "0"], cwd=work, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.port = None
        for line in self.proc.stdout:
            m = re.search(r"Listening on port (\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            raise RuntimeError("kavreno did not start")

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        conn.request(method, target, body=data, headers=h)
        r = conn.getresponse()
        payload = r.read()
        conn.close()
        return r.status, r, payload

    def json(self, target):
        status, _, payload = self.request("GET", target, headers={"Accept": "application/json"})
        assert status == 200, (target, status, payload)
        return json.loads(payload)

    def post(self, target, body):
        status, _, payload = self.request("POST", target, body)
        assert status == 201, (target, status, payload)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def at(days, hour, minute=0):
    """An instant `days` days from today (UTC date) at hour:minute UTC, as ISO text."""
    base = dt.datetime.now(UTC).replace(hour=0, minute=0, second=0, microsecond=0)
    return (base + dt.timedelta(days=days, hours=hour, minutes=minute)).strftime("%Y-%m-%dT%H:%M:%SZ")


def parseListing(text):
    return dt.datetime.fromisoformat(text).astimezone(UTC)


def eventsByIcalendar(data):
    cal = icalendar.Calendar.from_ical(data)
    events = {}
    for e in cal.walk("VEVENT"):
        events[str(e["UID"])] = {
            "start": e.decoded("DTSTART"),
            "end": e.decoded("DTEND") if "DTEND" in e else None,
            "summary": str(e["SUMMARY"]),
            "location": str(e["LOCATION"]),
            "description": str(e["DESCRIPTION"]),
            "stamp": e.decoded("DTSTAMP"),
            "modified": e.decoded("LAST-MODIFIED"),
        }
    return events


def eventsByVobject(data):
    cal = vobject.readOne(data.decode("utf-8"))
    events = {}
    for e in getattr(cal, "vevent_list", []):
        events[e.uid.value] = {
            "start": e.dtstart.value,
            "end": e.dtend.value if hasattr(e, "dtend") else None,
            "summary": e.summary.value,
            "location": e.location.value,
            "description": e.description.value,
            "stamp": e.dtstamp.value,
            "modified": e.last_modified.value,
        }
    return events


class FeedInZone:
    """The checks of one zone; a mixin so that each zone is its own test case."""

    TZ = None
    SETTINGS = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.TZ, cls.SETTINGS)
        s = cls.server
        s.post("/v0/tables", {"tables": [{"table_name": "Rooms, 2F; east", "duration_days": 60}]})
        tables = s.json("/v0/tables")["tables"]
        cls.table = next(t["table_id"] for t in tables if t["table_name"] == "Rooms, 2F; east")
        s.post("/v0/items?table_id=%d" % cls.table,
               {"items": [{"item_name": "Room A"}, {"item_name": "Room B"}, {"item_name": "大会議室"}]})
        items = s.json("/v0/items?table_id=%d" % cls.table)["items"]
        cls.itemA, cls.itemB, cls.itemC = (i["item_id"] for i in items)
        s.post("/v0/users", {"users": [{"user_account": "hanako", "user_name": "山田 花子"},
                                       {"user_account": "taro", "user_name": "Taro"}]})
        users = s.json("/v0/users")["users"]
        cls.hanako = next(u["user_id"] for u in users if u["user_account"] == "hanako")
        cls.taro = next(u["user_id"] for u in users if u["user_account"] == "taro")

        def element(items, user, start, end, desc=""):
            return {"item_ids": items, "user_id": user, "start_datetime": start,
                    "end_datetime": end, "reservation_desc": desc}

        s.post("/v0/reservations?table_id=%d" % cls.table, {"reservations": [
            element([cls.itemA], cls.hanako, at(1, 1), at(1, 2), "Weekly"),
            element([cls.itemA, cls.itemB], cls.taro, at(2, 3), at(2, 5, 30), "All hands"),
            element([cls.itemC], cls.hanako, at(-3, 23), at(-2, 1), TRICKY),
            element([cls.itemB], cls.taro, at(45, 6), at(45, 7)),          # another offset in NY
            element([cls.itemC], cls.taro, at(-29, 4), at(-29, 5)),       # just inside
            element([cls.itemA], cls.hanako, at(-40, 4), at(-40, 5)),     # before the range
            element([cls.itemA], cls.hanako, at(90, 4), at(90, 5)),       # past duration_days
        ]})

        # A second table, for the person's feed over every table.
        s.post("/v0/tables", {"tables": [{"table_name": "Desks"}]})
        cls.desks = next(t["table_id"] for t in s.json("/v0/tables")["tables"] if t["table_name"] == "Desks")
        s.post("/v0/items?table_id=%d" % cls.desks, {"items": [{"item_name": "Desk 1"}]})
        cls.desk = s.json("/v0/items?table_id=%d" % cls.desks)["items"][0]["item_id"]
        s.post("/v0/reservations?table_id=%d" % cls.desks, {"reservations": [
            element([cls.desk], cls.hanako, at(1, 3), at(1, 4), "C:\\share\\minutes; draft"),
            element([cls.desk], cls.taro, at(3, 3), at(3, 4)),
        ]})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def feed(self, query="", headers=None):
        return self.server.request(
            "GET", "/v0/reservations.ics?table_id=%d%s" % (self.table, query), headers=headers)

    def listing(self):
        return self.server.json("/v0/reservations?table_id=%d&start_datetime=%s&end_datetime=%s" % (
            self.table, at(-400, 0), at(400, 0)))["reservations"]

    def parsed(self, query=""):
        status, r, data = self.feed(query)
        self.assertEqual(status, 200, data)
        byIcal, byVobject = eventsByIcalendar(data), eventsByVobject(data)
        self.assertEqual(byIcal, byVobject)
        return byIcal

    def test_wire_form(self):
        status, r, data = self.feed()
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Type"), "text/calendar; charset=utf-8")
        self.assertTrue(data.endswith(b"\r\n"))
        lines = data[:-2].split(b"\r\n")
        self.assertEqual(lines[0], b"BEGIN:VCALENDAR")
        self.assertEqual(lines[-1], b"END:VCALENDAR")
        self.assertTrue(any(line.startswith(b" ") for line in lines), "the long text is folded")
        for line in lines:
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\n", line)
            self.assertLessEqual(len(line), 75, line)
            line.decode("utf-8")  # a fold never splits a character

    def test_events_are_the_listings_reservations_in_range(self):
        rows = self.listing()
        now = dt.datetime.now(UTC)
        expected = {}
        for row in rows:
            start, end = parseListing(row["start_datetime"]), parseListing(row["end_datetime"])
            if end < now - dt.timedelta(days=31) or start > now + dt.timedelta(days=62):
                continue
            key = row["bulk_id"] or -row["reservation_id"]
            e = expected.setdefault(key, {"start": start, "end": end, "items": set(),
                                          "user": row["user_name"], "desc": row["reservation_desc"]})
            e["items"].add(row["item_id"])
        events = self.parsed()
        self.assertEqual(len(events), len(expected))
        self.assertEqual(len(expected), 5)  # the bulk is one event; two lie outside
        byStart = {(e["start"], e["end"]): e for e in events.values()}
        names = {self.itemA: "Room A", self.itemB: "Room B", self.itemC: "大会議室"}
        for e in expected.values():
            got = byStart.get((e["start"], e["end"]))
            self.assertIsNotNone(got, e)
            self.assertEqual(set(got["location"].split(", ")), {names[i] for i in e["items"]})
            self.assertTrue(got["description"].startswith(e["user"]))
            self.assertEqual(got["stamp"].tzinfo, got["start"].tzinfo)
        self.assertTrue(all(e["start"].utcoffset() == dt.timedelta(0) for e in events.values()))
        bulk = next(e for e in events.values() if "," in e["location"])
        self.assertEqual(bulk["summary"], "Room A, Room B: All hands")

    def test_text_survives_escaping_and_folding(self):
        events = self.parsed()
        tricky = next(e for e in events.values() if e["location"] == "大会議室" and "Taro" not in
                      e["description"])
        self.assertEqual(tricky["description"], "山田 花子\n" + TRICKY.replace("\r\n", "\n"))
        self.assertEqual(tricky["summary"], "大会議室: " + TRICKY.replace("\r\n", "\n"))
        cal = icalendar.Calendar.from_ical(self.feed()[2])
        self.assertEqual(str(cal["X-WR-CALNAME"]), "Rooms, 2F; east")

    def test_uids_are_stable_and_unique(self):
        first, second = self.parsed(), self.parsed()
        self.assertEqual(set(first), set(second))
        self.assertEqual(len(set(first)), len(first))
        self.assertEqual(sum(uid.startswith("bulk-") for uid in first), 1)

    def test_narrowing_by_user_and_by_item(self):
        everything = self.parsed()
        taro = self.parsed("&user_id=%d" % self.taro)
        self.assertEqual(set(taro), {u for u, e in everything.items() if e["description"].startswith("Taro")})
        self.assertEqual(len(taro), 3)
        roomA = self.parsed("&item_id=%d" % self.itemA)
        # Room A's own booking and the bulk that includes it, with both its items.
        self.assertEqual(sorted(e["location"] for e in roomA.values()), ["Room A", "Room A, Room B"])
        self.assertEqual(self.parsed("&item_id=%d&user_id=%d" % (self.itemC, self.taro)).keys(),
                         {u for u, e in everything.items()
                          if e["location"] == "大会議室" and e["description"].startswith("Taro")})

    def test_not_modified_until_a_reservation_changes(self):
        status, r, _ = self.feed("&user_id=%d" % self.hanako)
        etag = r.getheader("ETag")
        self.assertTrue(etag)
        status, r, data = self.feed("&user_id=%d" % self.hanako, {"If-None-Match": etag})
        self.assertEqual((status, data), (304, b""))
        # The ETag follows the query too.
        self.assertEqual(self.feed("&user_id=%d" % self.taro, {"If-None-Match": etag})[0], 200)
        self.server.post("/v0/reservations?table_id=%d" % self.table, {"reservations": [
            {"item_ids": [self.itemC], "user_id": self.taro, "start_datetime": at(10, 1),
             "end_datetime": at(10, 2)}]})
        status, r, _ = self.feed("&user_id=%d" % self.hanako, {"If-None-Match": etag})
        self.assertEqual(status, 200)
        self.assertNotEqual(r.getheader("ETag"), etag)

    def test_person_feed_spans_every_table(self):
        status, r, data = self.server.request("GET", "/v0/reservations.ics?user_id=%d" % self.hanako)
        self.assertEqual(status, 200, data)
        self.assertEqual(r.getheader("Content-Type"), "text/calendar; charset=utf-8")
        self.assertIn(b"C:\\\\share\\\\minutes\\; draft", data)  # escaped on the wire
        events = eventsByIcalendar(data)
        self.assertEqual(events, eventsByVobject(data))
        self.assertEqual(str(icalendar.Calendar.from_ical(data)["X-WR-CALNAME"]), "山田 花子")
        self.assertEqual(sorted(e["location"] for e in events.values()),
                         ["Desk 1 (Desks)", "Room A (Rooms, 2F; east)", "大会議室 (Rooms, 2F; east)"])
        self.assertTrue(all(e["description"].startswith("山田 花子") for e in events.values()))
        desk = next(e for e in events.values() if e["location"] == "Desk 1 (Desks)")
        self.assertEqual(desk["description"], "山田 花子\nC:\\share\\minutes; draft")
        starts = [e["start"] for e in events.values()]
        self.assertEqual(starts, sorted(starts))
        # The same events and UIDs as the per-table feeds narrowed to her.
        perTable = {**self.parsed("&user_id=%d" % self.hanako),
                    **eventsByIcalendar(self.server.request(
                        "GET", "/v0/reservations.ics?table_id=%d&user_id=%d" % (self.desks, self.hanako))[2])}
        self.assertEqual(set(events), set(perTable))
        only = self.server.request("GET", "/v0/reservations.ics?user_id=%d&item_id=%d" % (self.hanako, self.desk))[2]
        self.assertEqual([e["location"] for e in eventsByIcalendar(only).values()], ["Desk 1 (Desks)"])

    def test_person_feed_etag_follows_every_table(self):
        target = "/v0/reservations.ics?user_id=%d" % self.taro
        etag = self.server.request("GET", target)[1].getheader("ETag")
        self.assertEqual(self.server.request("GET", target, headers={"If-None-Match": etag})[0], 304)
        # A table's new name is in every LOCATION of it: a new ETag.
        tables = self.server.json("/v0/tables")["tables"]
        desks = dict(next(t for t in tables if t["table_id"] == self.desks), table_name="Desks 3F", disable=0)
        self.assertEqual(self.server.request("PUT", "/v0/tables", {"tables": [desks]})[0], 204)
        status, r, data = self.server.request("GET", target, headers={"If-None-Match": etag})
        self.assertEqual(status, 200)
        self.assertIn("Desk 1 (Desks 3F)", [e["location"] for e in eventsByIcalendar(data).values()])
        etag = r.getheader("ETag")
        self.server.post("/v0/reservations?table_id=%d" % self.desks, {"reservations": [
            {"item_ids": [self.desk], "user_id": self.taro, "start_datetime": at(5, 1), "end_datetime": at(5, 2)}]})
        self.assertEqual(self.server.request("GET", target, headers={"If-None-Match": etag})[0], 200)
        desks["table_name"] = "Desks"
        self.assertEqual(self.server.request("PUT", "/v0/tables", {"tables": [desks]})[0], 204)

    def test_errors(self):
        cases = [
            ("/v0/reservations.ics", 400),
            ("/v0/reservations.ics?item_id=1", 400),
            ("/v0/reservations.ics?user_id=abc", 400),
            ("/v0/reservations.ics?user_id=4242", 404),
            ("/v0/reservations.ics?table_id=", 400),
            ("/v0/reservations.ics?table_id=x1", 400),
            ("/v0/reservations.ics?table_id=1&user_id=abc", 400),
            ("/v0/reservations.ics?table_id=1&item_id=99999999999", 400),
            ("/v0/reservations.ics?table_id=4242", 404),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                status, r, data = self.server.request("GET", target)
                self.assertEqual(status, want, data)
                self.assertEqual(r.getheader("Content-Type"), "application/problem+json")

    def test_any_accept_header_is_served(self):
        for accept in (None, "text/calendar", "*/*"):
            with self.subTest(accept=accept):
                self.assertEqual(self.feed("", {"Accept": accept} if accept else {})[0], 200)


    def test_listing_tells_whether_overlaps_are_refused(self):
        status, r, _ = self.server.request(
            "GET", "/v0/reservations?table_id=1&start_datetime=2026-01-01&end_datetime=2026-01-02",
            headers={"Accept": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("X-Kavreno-Reject-Overlaps"), self.REJECT_HEADER)


class FeedInTokyo(FeedInZone, unittest.TestCase):
    TZ = "Asia/Tokyo"
    REJECT_HEADER = None


class FeedInNewYork(FeedInZone, unittest.TestCase):
    TZ = "America/New_York"
    # The settings file's key reaches the server (and changes nothing of the feed).
    SETTINGS = "[httpd]\nRejectOverlaps=1\n"
    REJECT_HEADER = "1"


if __name__ == "__main__":
    if "KAVRENO_BIN" not in os.environ:
        sys.exit("KAVRENO_BIN names the kavreno executable")
    unittest.main(verbosity=2)
