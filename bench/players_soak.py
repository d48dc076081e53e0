#!/usr/bin/python3
"""The players' side of a running media server abused from one host: its memory, its UPnP
thread's CPU and a well-behaved Browse's time, phase by phase.

  players_soak.py --pid PID --folder TITLE --share DIR [--quick] [--phases NAME,...]

Prints a Markdown table, one row per phase: the server's RSS before, at the peak (sampled every
50 ms) and 2 s after (KiB), whether it ended within 64 MB of where it started, the slowest
Browse of a bystander (10 items of the container titled TITLE, every 250 ms from 127.0.0.1, a
new connection each) and what the phase saw. The server is found by a unicast search of
127.0.0.1 (waited for up to 60 s). The attacks come from other loopback addresses.
DIR is the shared folder listed as TITLE: the event phases add files to it, so that the
catalogue changes twice while the subscriptions are held. The UPnP thread is the server's
thread named "upnp"; the event messages' thread "upnp-events". The
phases, all by default, in this order: browses, bodies, sort, changes, silent, live, idle,
descriptors."""

import collections
import os
import resource
import select
import socket
import statistics
import sys
import threading
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from xml.etree import ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browse_bench  # noqa: E402
import gena_burst  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20
IDLE_SHARE = 0.05  # idle: less than 5% of a core in a half-second window


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit(f"players_soak: no process {pid}")


def upnp_cpu(pid, name="upnp"):
    """CPU seconds the server's thread `name` has used so far (0 when it has none)."""
    return gena_burst.upnp_thread_ticks(pid, name) / TICK


def exchange(url, request, source, timeout=60):
    """Sends `request` from `source` and reads to the end: (status code or the error, seconds)."""
    parts = urllib.parse.urlsplit(url)
    began = time.monotonic()
    with socket.socket() as connection:
        connection.settimeout(timeout)
        connection.bind((source, 0))
        try:
            connection.connect((parts.hostname, parts.port))
            view = memoryview(request)
            for at in range(0, len(view), MIB):
                connection.sendall(view[at:at + MIB])
        except OSError:
            pass  # refused before the whole body was sent: the reply may be waiting all the same
        reply = b""
        try:
            while chunk := connection.recv(65536):
                reply += chunk
        except OSError as error:
            if not reply:
                return type(error).__name__, time.monotonic() - began
    status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "no reply"
    if status == "500" and b"<errorCode>" in reply:
        status += "/" + reply.split(b"<errorCode>", 1)[1].split(b"<", 1)[0].decode()
    return status, time.monotonic() - began


def counted(statuses):
    return ", ".join(f"{count:,} × {status}" for status, count in sorted(collections.Counter(statuses).items()))


class Sampler(threading.Thread):
    """The server's peak RSS while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, rss_kib(pid), threading.Event()

    def run(self):
        while not self.done.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))


class Bystander(threading.Thread):
    """A well-behaved player browsing every 250 ms; the slowest answer and the failures."""

    def __init__(self, control, folder):
        super().__init__(daemon=True)
        self.control, self.folder, self.done = control, folder, threading.Event()
        self.times, self.failures = [], 0

    def run(self):
        while True:
            began = time.monotonic()
            try:
                browse_bench.browse(self.control, self.folder, 0, 10)
                self.times.append(time.monotonic() - began)
            except (OSError, SystemExit, ElementTree.ParseError):
                self.failures += 1
            if self.done.wait(0.25):
                return

    def summary(self):
        if not self.times:
            return f"none answered ({self.failures} failed)"
        text = f"{max(self.times) * 1000:.1f} ms of {len(self.times)}"
        return text + (f", {self.failures} failed" if self.failures else "")


class Soak:
    def __init__(self, pid, description, folder, share, quick):
        self.pid, self.share, self.quick = pid, share, quick
        self.control = browse_bench.control_url(description)
        self.folder = browse_bench.find_container(self.control, folder)
        root = ElementTree.fromstring(urllib.request.urlopen(description, timeout=10).read())
        for service in root.iter(browse_bench.DEVICE + "service"):
            if service.findtext(browse_bench.DEVICE + "serviceType").startswith(browse_bench.CDS):
                self.events = urllib.parse.urljoin(description,
                                                   service.findtext(browse_bench.DEVICE + "eventSubURL").strip())
        self.total = browse_bench.browse(self.control, self.folder, 0, 1).numbers["TotalMatches"]

    def phase(self, label, attack, bystander=True):
        before = rss_kib(self.pid)
        sampler = Sampler(self.pid)
        sampler.start()
        watcher = Bystander(self.control, self.folder)
        if bystander:
            watcher.start()
        seen = attack()
        watcher.done.set()
        if bystander:
            watcher.join()
        time.sleep(2)
        after = rss_kib(self.pid)
        sampler.done.set()
        sampler.join()
        held = "yes" if after - before <= 64 * 1024 else "no"
        slowest = watcher.summary() if bystander else "not asked"
        print(f"| {label} | {before:,} | {sampler.peak:,} | {after:,} | {after - before:+,} | {held} | {slowest} "
              f"| {seen} |", flush=True)

    # --- the phases ---------------------------------------------------------------------------

    def browses(self):
        count = 2_000 if self.quick else 20_000

        def one(i):
            began = time.monotonic()
            browse_bench.browse(self.control, self.folder, (i * 100) % max(self.total, 1), 100)
            return time.monotonic() - began

        began = time.monotonic()
        with ThreadPoolExecutor(4) as pool:
            times = list(pool.map(one, range(count)))
        return (f"{count:,} Browses of 100 items, 4 at a time: {count / (time.monotonic() - began):,.0f}/s, "
                f"median {statistics.median(times) * 1000:.1f} ms")

    def bodies(self):
        entities = 20 if self.quick else 200
        action, browse = browse_bench.envelope(self.control[1], "REFERENCES")
        browse = browse.replace(b"REFERENCES", b"&big;" * 1000)  # unescaped: references, not text
        declared = (f'<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY big "{"x" * 100_000}">]>'
                    + browse.decode().split("?>", 1)[1]).encode()
        results = [exchange(self.control[0], browse_bench.post(self.control, action, declared), "127.0.0.2")
                   for _ in range(entities)]
        big = browse_bench.post(self.control, action, browse + b" " * (200 * MIB))
        results += [exchange(self.control[0], big, "127.0.0.2") for _ in range(3)]
        return (f"{entities} Browses referencing a 100 KB entity 1,000 times, then 3 bodies of 200 MB: "
                f"{counted(r[0] for r in results)}; slowest answer {max(r[1] for r in results) * 1000:.0f} ms")

    def sort_criteria(self):
        runs = 5 if self.quick else 20
        results = []
        for repeated in (100_000, 400):
            action, body = browse_bench.envelope(self.control[1], self.folder, 0, 100, sort="+dc:date," * repeated)
            request = browse_bench.post(self.control, action, body)
            results += [(repeated, *exchange(self.control[0], request, "127.0.0.2")) for _ in range(runs)]
        return "; ".join(
            f"{runs} × {repeated:,} × `+dc:date,` on {self.total:,} items: "
            f"{counted(r[1] for r in results if r[0] == repeated)}, slowest "
            f"{max(r[2] for r in results if r[0] == repeated) * 1000:.0f} ms" for repeated in (100_000, 400))

    def subscriptions(self, live):
        """A SUBSCRIBE burst from one address with callbacks to a listener on that host, which stops
        answering after the burst unless `live`, then two changes of the catalogue; the UPnP
        thread's CPU for 18 s from the burst's end, and 10 searches meanwhile."""
        listener = socket.create_server(("127.0.0.3", 0), backlog=1024)
        notifies = collections.Counter()
        serving = threading.Event()
        serving.set()

        def answer_notifies():
            waiting = select.poll()
            waiting.register(listener, select.POLLIN)
            while serving.is_set():
                if not waiting.poll(100):
                    continue
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                with connection:
                    connection.settimeout(2)
                    try:
                        request = connection.recv(65536)
                        if request.startswith(b"NOTIFY"):
                            notifies["received"] += 1
                        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    except OSError:
                        pass

        answering = threading.Thread(target=answer_notifies, daemon=True)
        answering.start()
        callback = f"http://127.0.0.3:{listener.getsockname()[1]}/event"
        parts = urllib.parse.urlsplit(self.events)
        request = (f"SUBSCRIBE {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nCALLBACK: <{callback}>\r\n"
                   "NT: upnp:event\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode()
        count = 1_000 if self.quick else 5_000
        source = "127.0.0.5" if live else "127.0.0.6"  # each burst's own address, whatever the last one left
        cpu_before, events_before = upnp_cpu(self.pid), upnp_cpu(self.pid, "upnp-events")
        began = time.monotonic()
        with ThreadPoolExecutor(8) as pool:
            statuses = [r[0] for r in pool.map(lambda _: exchange(self.events, request, source, 10),
                                               range(count))]
        ended = time.monotonic()
        if not live:
            # The callbacks' host stops answering: nothing accepted, a full listen queue, so each
            # connection to it waits as one to a host that went away does.
            serving.clear()
            answering.join()
            listener.listen(0)
        windows, searches = [], []
        sampling = threading.Thread(target=lambda: windows.extend(idle_windows(self.pid, 18)), daemon=True)
        searching = threading.Thread(target=lambda: searches.extend(ssdp_answered() for _ in range(10)), daemon=True)
        sampling.start()
        searching.start()
        # Two catalogue changes, 1 and 2 s after the burst, each an event for every subscription.
        for n in (1, 2):
            time.sleep(1)
            open(os.path.join(self.share, f"soak-change-{n}-{int(ended)}.mp4"), "wb").close()
        sampling.join()
        searching.join()
        busy = [at for at, share in windows if share >= IDLE_SHARE]
        idle_after = next((at for at, share in windows if share < IDLE_SHARE), None)
        serving.clear()
        answering.join()
        listener.close()
        return (f"{count:,} SUBSCRIBEs from one address in {ended - began:.1f} s: {counted(statuses)}; "
                f"the UPnP thread used {upnp_cpu(self.pid) - cpu_before:.1f} s of CPU"
                + f" (the events thread {upnp_cpu(self.pid, 'upnp-events') - events_before:.1f} s)"
                + ", was idle "
                + (f"{idle_after:.1f} s" if idle_after is not None else "never")
                + " after the burst's end and busy last until "
                + (f"{busy[-1] + 0.5:.1f} s" if busy else "—")
                + f" after it (changes at 1 and 2 s); SSDP answered {sum(searches)} of 10 searches"
                + (f"; {notifies['received']:,} NOTIFYs received" if live else ""))

    def changes(self):
        """Two catalogue changes alone, for comparison with the event phases."""
        cpu_before = upnp_cpu(self.pid)
        windows = []
        sampling = threading.Thread(target=lambda: windows.extend(idle_windows(self.pid, 18)), daemon=True)
        sampling.start()
        for n in (1, 2):
            time.sleep(1)
            open(os.path.join(self.share, f"soak-alone-{n}-{int(time.time())}.mp4"), "wb").close()
        sampling.join()
        busy = [at for at, share in windows if share >= IDLE_SHARE]
        return (f"two files added, 1 s apart, no subscriptions: the UPnP thread used "
                f"{upnp_cpu(self.pid) - cpu_before:.1f} s of CPU, busy last until "
                + (f"{busy[-1] + 0.5:.1f} s" if busy else "—") + " after the first")

    def idle_connections(self):
        crowd = 500 if self.quick else 2_000
        began = time.monotonic()
        one = open_clients(self.control[0], crowd, ["127.0.0.4"])
        spread = open_clients(self.control[0], 30 * 40, [f"127.0.1.{n}" for n in range(1, 41)])
        opened = time.monotonic()
        time.sleep(1)
        shut_at_once = sum(closed(c, 0) for c in one)
        last = wait_all_closed(one + spread, 30)
        left = sum(1 for c in one + spread if c.fileno() != -1)
        for c in one + spread:
            c.close()
        return (f"{len(one):,} connections silent after one byte from one address and {len(spread):,} from 40 more, "
                f"opened in {opened - began:.1f} s: "
                f"{shut_at_once:,} of the first closed within 1 s (over 32 an address); all closed "
                + (f"{last - opened:.1f} s after opening" if left == 0 else f"but {left} within 30 s"))

    def descriptors(self):
        """The server under a 1,024-descriptor limit taken to its end by connections from 40
        addresses; how soon a Browse is answered again once they close."""
        limits = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (1024, limits[1]))
        try:
            clients = open_clients(self.control[0], 30 * 40, [f"127.0.2.{n}" for n in range(1, 41)], timeout=1.0)
            time.sleep(3)
            held = len(os.listdir(f"/proc/{self.pid}/fd"))
            for c in clients:
                c.close()
            closed_at = time.monotonic()
            answered = None
            while answered is None and time.monotonic() - closed_at < 60:
                try:
                    browse_bench.browse(self.control, self.folder, 0, 10)
                    answered = time.monotonic() - closed_at
                except (OSError, SystemExit):
                    time.sleep(0.1)
        finally:
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, limits)
        return (f"{len(clients):,} of 1,200 connections from 40 addresses taken under a 1,024-descriptor "
                f"limit, held 3 s (the server then had {held:,} descriptors open): "
                + (f"a Browse answered {answered:.1f} s after they closed" if answered is not None
                   else "no Browse answered within 60 s of their closing"))


def idle_windows(pid, seconds):
    """The UPnP thread's share of a core in each half second from now on: [(start, share)]."""
    windows, began, used = [], time.monotonic(), upnp_cpu(pid)
    while time.monotonic() - began < seconds:
        time.sleep(0.5)
        now = upnp_cpu(pid)
        windows.append((time.monotonic() - began - 0.5, (now - used) / 0.5))
        used = now
    return windows


SEARCH = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
          "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n").encode()


def ssdp_answer(seconds=1.0):
    """The answer to a unicast search of the server on loopback within `seconds`, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        probe.settimeout(seconds)
        probe.sendto(SEARCH, ("127.0.0.1", 1900))
        try:
            answer = probe.recv(4096)
            return answer if b"MediaServer" in answer else None
        except OSError:
            return None


def ssdp_answered():
    return ssdp_answer() is not None


def description_url():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if answer := ssdp_answer():
            for line in answer.decode("latin-1").split("\r\n"):
                if line.lower().startswith("location:"):
                    return line.split(":", 1)[1].strip()
    raise SystemExit("players_soak: no media server answered a search of 127.0.0.1 within 60 s")


def open_clients(url, count, sources, timeout=3.0):
    """Up to `count` connections that send one byte of a request head and then nothing, taking
    the sources in turn, 64 connecting at a time (a full listen queue makes a connect wait a
    second or more for its SYN to be sent again); those the server took. The byte makes a
    connection that loopback's SYN cookies completed on this side only real on the server's
    too, where the server can see it and close it."""
    parts = urllib.parse.urlsplit(url)

    def one(i):
        client = socket.socket()
        client.settimeout(timeout)
        client.bind((sources[i % len(sources)], 0))
        try:
            client.connect((parts.hostname, parts.port))
            client.sendall(b"G")
            return client
        except OSError:
            client.close()
            return None

    with ThreadPoolExecutor(64) as pool:
        return [c for c in pool.map(one, range(count)) if c is not None]


def closed(client, seconds):
    """Whether the server has closed `client` (within `seconds`); a closed one is closed here too."""
    waiting = select.poll()
    waiting.register(client, select.POLLIN)
    if not waiting.poll(seconds * 1000):
        return False
    try:
        gone = client.recv(1) == b""
    except OSError:
        gone = True
    if gone:
        client.close()
    return gone


def wait_all_closed(clients, seconds):
    """Waits up to `seconds` for the server to close every client; when the last one went."""
    deadline, last = time.monotonic() + seconds, time.monotonic()
    waiting, by_fd = select.poll(), {}
    for client in clients:
        if client.fileno() != -1:
            by_fd[client.fileno()] = client
            waiting.register(client, select.POLLIN)
    while by_fd and time.monotonic() < deadline:
        for fd, _ in waiting.poll(200):
            client = by_fd[fd]
            waiting.unregister(fd)
            del by_fd[fd]
            if closed(client, 0):
                last = time.monotonic()
            else:
                waiting.register(client, select.POLLIN)  # bytes, not the end: wait on
                by_fd[fd] = client
    return last


def main():
    args = sys.argv[1:]
    options = {}
    quick = "--quick" in args
    if quick:
        args.remove("--quick")
    for name, value in zip(args[::2], args[1::2]):
        options[name] = value
    try:
        soak = Soak(int(options["--pid"]), description_url(), options["--folder"], options["--share"], quick)
    except KeyError:
        raise SystemExit(__doc__)
    chosen = options.get("--phases", "browses,bodies,sort,changes,silent,live,idle,descriptors").split(",")
    print("| phase | RSS before (KiB) | peak (KiB) | after (KiB) | after − before | within 64 MB "
          "| slowest bystander Browse | what the phase saw |")
    print("|---|---:|---:|---:|---:|---|---|---|")
    phases = {
        "browses": ("repeated Browses", soak.browses, True),
        "bodies": ("control bodies with entities, and over 1 MiB", soak.bodies, True),
        "sort": ("SortCriteria with repeated keys", soak.sort_criteria, True),
        "changes": ("two catalogue changes, nothing else", soak.changes, True),
        "silent": ("GENA SUBSCRIBE burst, the callback's host silent", lambda: soak.subscriptions(live=False), True),
        "live": ("GENA SUBSCRIBE burst, the callback answering", lambda: soak.subscriptions(live=True), True),
        "idle": ("idle connections on the description port", soak.idle_connections, True),
        "descriptors": ("descriptors exhausted on the description port", soak.descriptors, False),
    }
    for name in chosen:
        label, attack, bystander = phases[name]
        print(f"players_soak: {label}", file=sys.stderr, flush=True)
        soak.phase(label, attack, bystander)

if __name__ == "__main__":
    main()
