#!/usr/bin/env python3
"""A raw peer for the transport tests: connects to HOST PORT and runs commands in order.

Commands:
  frame:HEX        one frame: 4-byte big-endian length, then the bytes
  len:N            only a 4-byte length field announcing N bytes
  raw:HEX          bytes as they are
  hold             wait until the test closes our standard input (keeps the connection as it
                   is for exactly as long as the test needs)
  wait-close:SECS  read (and drop) until the other side closes; prints "closed" or "open"
  read-frame:SECS  read one frame; prints "frame <length> <hex>" or "no frame"
  close            close the socket now (also done at the end)
"""
import socket
import struct
import sys
import time


def read_exact(sock, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(n - len(data))
        except socket.timeout:
            return None
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    sock = socket.create_connection((host, port), timeout=10)
    for cmd in sys.argv[3:]:
        name, _, arg = cmd.partition(":")
        if name == "frame":
            body = bytes.fromhex(arg)
            sock.sendall(struct.pack(">I", len(body)) + body)
        elif name == "len":
            sock.sendall(struct.pack(">I", int(arg)))
        elif name == "raw":
            sock.sendall(bytes.fromhex(arg))
        elif name == "hold":
            sys.stdin.read()
        elif name == "wait-close":
            deadline = time.monotonic() + float(arg)
            state = "open"
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                except OSError:
                    state = "closed"
                    break
                if not chunk:
                    state = "closed"
                    break
            print(state, flush=True)
        elif name == "read-frame":
            deadline = time.monotonic() + float(arg)
            head = read_exact(sock, 4, deadline)
            body = None if head is None else read_exact(sock, struct.unpack(">I", head)[0], deadline)
            if body is None:
                print("no frame", flush=True)
            else:
                print("frame %d %s" % (len(body), body.hex()), flush=True)
        elif name == "close":
            sock.close()
            return
        else:
            print("unknown command " + cmd, flush=True)
            return
    sock.close()


if __name__ == "__main__":
    main()
