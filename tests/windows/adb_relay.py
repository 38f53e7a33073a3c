#!/usr/bin/python3
"""The Linux side of the Windows program's adb under wine (see adb_forward.cpp).

Listens on 127.0.0.1 only, runs the simulated phone's adb once per connection with the
arguments received and answers its exit status, standard output and standard error. Windows
paths in the arguments (push sources, pull destinations) are turned into the Linux paths
that wine maps them to. Prints the port it got, then serves until it is ended.
Usage: adb_relay.py <simulated adb> <wine prefix>
"""
import os
import re
import socketserver
import struct
import subprocess
import sys

ADB, PREFIX = sys.argv[1], sys.argv[2]
DRIVE = re.compile(r"^([A-Za-z]):\\(.*)$", re.S)


def unix_path(arg):
    m = DRIVE.match(arg)
    if not m:
        return arg
    root = os.path.realpath(os.path.join(PREFIX, "dosdevices", m.group(1).lower() + ":"))
    return os.path.join(root, m.group(2).replace("\\", "/"))


def read_exact(f, n):
    data = f.read(n)
    if len(data) != n:
        raise EOFError
    return data


class Relay(socketserver.StreamRequestHandler):
    def handle(self):
        (count,) = struct.unpack("<I", read_exact(self.rfile, 4))
        args = []
        for _ in range(count):
            (n,) = struct.unpack("<I", read_exact(self.rfile, 4))
            args.append(read_exact(self.rfile, n).decode("utf-8"))
        done = subprocess.run([ADB] + [unix_path(a) for a in args], capture_output=True, stdin=subprocess.DEVNULL)
        reply = struct.pack("<I", done.returncode & 0xFFFFFFFF)
        for stream in (done.stdout, done.stderr):
            reply += struct.pack("<I", len(stream)) + stream
        self.wfile.write(reply)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Relay) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()
