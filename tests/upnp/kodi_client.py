#!/usr/bin/python3
"""Drives Kodi through its JSON-RPC (TCP port 9090 on loopback) for kodi_test.sh:
turns on Kodi's UPnP client, waits for the server named SERVER among upnp://
sources, lists its root and every folder there, and plays the first song. Prints one "kodi_client: WORD ..." line a step; exits
non-zero, saying why, on the first step that fails. Every wait is bounded.

  kodi_client.py SERVER"""

import json
import socket
import sys
import time


def say(*words):
    print("kodi_client:", *words, flush=True)


def rpc(method, **params):
    with socket.create_connection(("127.0.0.1", 9090), timeout=30) as connection:
        connection.sendall(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode())
        data = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                raise SystemExit(f"kodi_client: {method}: connection closed after {data[:200]!r}")
            data += chunk
            try:
                answer = json.loads(data)
            except ValueError:
                continue
            if "error" in answer:
                raise LookupError(f"{method} {params}: {answer['error']}")
            return answer["result"]


def poll(seconds, found):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = found()
        except (LookupError, OSError):
            value = None
        if value:
            return value
        time.sleep(0.2)
    return None


def listing(directory):
    return rpc("Files.GetDirectory", directory=directory, media="files",
               properties=["title", "artist", "duration"]).get("files") or []


def main():
    server_name = sys.argv[1]
    if not poll(60, lambda: rpc("JSONRPC.Ping") == "pong"):
        raise SystemExit("kodi_client: Kodi's JSON-RPC never answered")
    rpc("Settings.SetSettingValue", setting="services.upnp", value=True)
    server = poll(30, lambda: next((f for f in listing("upnp://") if f["label"] == server_name), None))
    if not server:
        raise SystemExit(f"kodi_client: no UPnP server named {server_name} among {listing('upnp://')}")
    say("found", server["file"])
    root = listing(server["file"])
    say("root", json.dumps(sorted(f["label"] for f in root)))
    song = None
    for folder in root:
        files = [f for f in listing(folder["file"]) if f["filetype"] == "file"]
        say("folder", folder["label"], json.dumps(sorted(f["label"] for f in files)))
        song = song or next((f for f in files if f.get("type") == "song"), None)
    if not song:
        raise SystemExit("kodi_client: no folder held a song")
    say("song", json.dumps({key: song.get(key) for key in ("artist", "duration", "title")}, sort_keys=True))
    rpc("Player.Open", item={"file": song["file"]})

    def position():
        players = rpc("Player.GetActivePlayers")
        if players:
            properties = rpc("Player.GetProperties", playerid=players[0]["playerid"],
                             properties=["percentage", "speed"])
            if properties["speed"] > 0:
                return players[0]["playerid"], properties["percentage"]
        return None

    # Any progress will do: on a busy machine the first look may come late in the song.
    playing = poll(30, lambda: (p := position()) and p[1] > 0 and p)
    if not playing:
        raise SystemExit(f"kodi_client: {song['label']} did not play")
    say("playing", song["label"], song["file"])
    rpc("Player.Stop", playerid=playing[0])


if __name__ == "__main__":
    main()
