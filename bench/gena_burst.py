#!/usr/bin/python3
"""A burst of event subscriptions against the players' side alone (build/upnp_harness), inside a
private network namespace: SUBSCRIBEs from one address, their callbacks on a listener of that
address that answers and then goes away halfway through, and two catalogue changes during the
burst. Meanwhile, from another address: a Browse of the root every 100 ms, an SSDP search every
second. Prints the Browse times, the searches answered, the UPnP thread's CPU and the RSS, during
the burst and in the 10 s after it.

  bench/gena_burst.py [--subscribes N] [--seconds S] [--files N] [--sources N] [--keep-listener]
                      [--build-dir DIR]

Defaults: 5,000 SUBSCRIBEs in 10 s from 127.0.0.50, a share of 2,000 files. --sources N spreads
them over 127.0.1.1 to 127.0.1.N; --keep-listener keeps the callback listener up throughout. Build upnp_harness first
(cmake --build build --target upnp_harness)."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--subscribes", type=int, default=5000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--sources", type=int, default=0)
    parser.add_argument("--keep-listener", action="store_true")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    return parser.parse_args()


def inside_namespace():
    """Runs this script again in a network namespace of its own with loopback up (multicast on)."""
    if os.environ.get("REELHOUSE_GENA_INSIDE"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
        return
    env = dict(os.environ, REELHOUSE_GENA_INSIDE="1")
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            os.execvpe(prefix[0], [*prefix, sys.executable, *sys.argv], env)
    raise SystemExit("gena_burst: no private network namespace can be made here")


def upnp_thread_ticks(pid, name="upnp"):
    """User and system ticks of the process's thread named `name`."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                if comm.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return 0


class Callbacks:
    """A NOTIFY listener on `address` that answers 200 until closed."""

    def __init__(self, address):
        self.server = socket.create_server((address, 0), backlog=256)
        self.server.settimeout(0.2)
        self.url = f"<http://{address}:{self.server.getsockname()[1]}/event>"
        self.received = 0
        self.open = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.open:
            try:
                connection, _ = self.server.accept()
            except OSError:
                continue
            with connection:
                connection.settimeout(2)
                try:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    self.received += 1
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.open = False
        self.thread.join()
        self.server.close()


def main():
    args = options()
    inside_namespace()
    sys.path.insert(0, os.path.join(REPO, "tests", "upnp"))
    sys.argv[1:] = [os.path.join(args.build_dir, "upnp_harness")]
    import players_test  # noqa: E402  (reads the harness path from argv)
    from hostile_clients_test import answers, gena  # noqa: E402
    from players_test import Harness, control_url, discover_location, exchange, rss_kib, soap_browse, soap_request

    work = tempfile.mkdtemp(prefix="reelhouse-gena-burst-")
    folder = os.path.join(work, "films")
    os.makedirs(folder)
    for i in range(args.files):
        open(os.path.join(folder, f"f{i:05}.mp4"), "wb").close()
    players_test.HARNESS = os.path.join(args.build_dir, "upnp_harness")
    harness = Harness(os.path.join(work, "directories.cds"), [(folder + "/", "*.mp4")],
                      ["--port", "8900", "--description-port", "8901"])
    try:
        assert harness.wait_for_log("UPnP/DLNA: serving"), harness.log_text()
        url = control_url(discover_location(harness.udn))
        host = urllib.parse.urlsplit(url).hostname
        path = urllib.parse.urlsplit(url.replace("/control/", "/event/")).path
        pid = harness.process.pid
        browse = soap_request(url, soap_browse("0"))

        phase = ["before"]
        browses = {"during": [], "after": []}
        searches = {"during": [0, 0], "after": [0, 0]}
        cpu = {"during": [], "after": []}  # per 0.5 s: share of one core
        rss = {"before": rss_kib(pid), "peak": 0}
        stop = threading.Event()

        def prober():
            while not stop.is_set():
                started = time.monotonic()
                status = exchange(url, browse)[0].split(" ", 2)[1]
                if phase[0] in browses and status == "200":
                    browses[phase[0]].append((time.monotonic() - started) * 1000)
                stop.wait(0.1)

        def searcher():
            while not stop.is_set():
                name = phase[0]
                got = answers("127.0.0.1", seconds=1.0)
                if name in searches:
                    searches[name][0] += 1
                    searches[name][1] += bool(got)

        def sampler():
            last = upnp_thread_ticks(pid)
            while not stop.wait(0.5):
                now = upnp_thread_ticks(pid)
                if phase[0] in cpu:
                    cpu[phase[0]].append((now - last) / TICKS / 0.5)
                last = now
                rss["peak"] = max(rss["peak"], rss_kib(pid))

        workers = [threading.Thread(target=t, daemon=True) for t in (prober, searcher, sampler)]
        for worker in workers:
            worker.start()

        events_before = upnp_thread_ticks(pid, "upnp-events")
        callbacks = Callbacks("127.0.0.50")
        statuses = {}
        sent = [0]
        lock = threading.Lock()
        started = time.monotonic()
        phase[0] = "during"

        def burst(share):
            for i in range(share):
                due = started + args.seconds * sent[0] / args.subscribes
                time.sleep(max(0.0, due - time.monotonic()))
                request = (f"SUBSCRIBE {path} HTTP/1.1\r\nHOST: {host}:8901\r\nCALLBACK: {callbacks.url}\r\n"
                           "NT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n")
                source = f"127.0.1.{1 + sent[0] % args.sources}" if args.sources else "127.0.0.50"
                try:
                    status = gena(host, 8901, request, source)[0]
                except OSError as error:
                    status = type(error).__name__
                with lock:
                    sent[0] += 1
                    statuses[status] = statuses.get(status, 0) + 1

        senders = [threading.Thread(target=burst, args=(args.subscribes // 8,)) for _ in range(8)]
        for sender in senders:
            sender.start()
        for change in range(2):
            time.sleep(args.seconds / 3)
            open(os.path.join(folder, f"changed{change}.mp4"), "wb").close()
            harness.command("rebuild", "rebuilt")
            if change == 0 and not args.keep_listener:
                callbacks.close()  # the listener goes away a third of the way in
        for sender in senders:
            sender.join()
        burst_seconds = time.monotonic() - started
        phase[0] = "after"
        time.sleep(10)
        stop.set()
        for worker in workers:
            worker.join()
        rss["after"] = rss_kib(pid)
        events_cpu = (upnp_thread_ticks(pid, "upnp-events") - events_before) / TICKS
        if callbacks.open:
            callbacks.close()

        def figures(values):
            values = sorted(values)
            if not values:
                return "none"
            return f"median {values[len(values) // 2]:.1f}, max {values[-1]:.1f}"

        idle_after = next((i * 0.5 for i, share in enumerate(cpu["after"]) if share < 0.05), None)
        sources = f"127.0.1.1 to 127.0.1.{args.sources}" if args.sources else "127.0.0.50"
        print(f"SUBSCRIBEs: {sent[0]} in {burst_seconds:.1f} s from {sources}: "
              + ", ".join(f"{status} x{count}" for status, count in sorted(statuses.items())))
        print(f"NOTIFYs the callback listener answered: {callbacks.received}; "
              f"the event thread's CPU in all: {events_cpu:.2f} s")
        print("| measure | during the burst | 10 s after |")
        print("|---|---|---|")
        print(f"| Browse of the root from 127.0.0.1 (ms) | {figures(browses['during'])} | {figures(browses['after'])} |")
        print(f"| SSDP searches answered | {searches['during'][1]} of {searches['during'][0]} | "
              f"{searches['after'][1]} of {searches['after'][0]} |")
        print(f"| UPnP thread, share of a core per 0.5 s | {figures([c * 100 for c in cpu['during']])} % | "
              f"{figures([c * 100 for c in cpu['after']])} % |")
        print(f"| UPnP thread under 5 % after the burst | | within {idle_after} s |")
        print(f"| RSS (KiB) | before {rss['before']}, peak {rss['peak']} | {rss['after']} "
              f"({rss['after'] - rss['before']:+}) |")
    finally:
        harness.stop()
        harness.log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
