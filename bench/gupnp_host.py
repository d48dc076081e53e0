#!/usr/bin/python3
"""GUPnP's own HTTP server hosting one file, for comparing its streaming rate
with the media responder's: a GUPnP context on loopback serves FILE at /FILE's
name on PORT (with Range support) until standard input closes.

  gupnp_host.py FILE PORT"""

import os
import sys

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    context = GUPnP.Context.new_full("lo", None, port, GSSDP.UDAVersion.VERSION_1_0)
    context.host_path(path, "/" + os.path.basename(path))
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
