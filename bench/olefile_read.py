#!/usr/bin/python3
"""python3-olefile reading a compound file the way qid_bench reads ours: open it, walk the root's
children, read every stream. Prints, for the file's bytes in memory and for the file itself, the
best time of RUNS runs in seconds, the number of streams and their bytes.

    olefile_read.py FILE RUNS
"""
import sys
import time

import olefile


def read_all(source):
    ole = olefile.OleFileIO(source)
    streams = total = 0
    for kid in ole.root.kids:
        if kid.entry_type == olefile.STGTY_STREAM:
            total += len(ole.openstream([kid.name]).read())
            streams += 1
    ole.close()
    return streams, total


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    for mode, source in (("memory", data), ("file", path)):
        best = None
        for _ in range(runs):
            start = time.perf_counter()
            streams, total = read_all(source)
            seconds = time.perf_counter() - start
            best = seconds if best is None else min(best, seconds)
        print(mode, best, streams, total)


if __name__ == "__main__":
    main()
