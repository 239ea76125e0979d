#!/usr/bin/env python3
"""Runs kestrum_geom and kestrum_info on damaged copies of one sample model.

Each case damages the sample's data section in one way, chosen by a fixed seed: a byte replaced
by any other, the file cut short, or two references swapped. Whatever the damage, both programs
must end with exit code 0 or 1 and their report: no signal, no sanitizer report, no log line they
cannot read, as many error lines as the report counts. The cases that fail are kept in the work
folder under their case number, so that a failure can be run again by hand.
"""

import argparse
import os
import random
import re
import subprocess
import sys

REFERENCE = re.compile(rb"#[0-9]+")
GEOM_REPORT = re.compile(rb"elements: [0-9]+\nerrors: ([0-9]+)\n")
INFO_REPORT = re.compile(rb"status: [0-9]+\nschema: [^\n]*\ninstances: [0-9]+\nerrors: ([0-9]+)\n")
BROKEN = (b"Sanitizer", b"runtime error:", b"terminate called", b"Cannot read a log line")


def flip_byte(data, start, rng):
    at = rng.randrange(start, len(data))
    value = rng.choice([b for b in range(256) if b != data[at]])
    return data[:at] + bytes([value]) + data[at + 1:], "byte %d set to 0x%02X" % (at, value)


def cut(data, start, rng):
    at = rng.randrange(start, len(data))
    return data[:at], "cut at byte %d" % at


def swap_references(data, start, rng):
    # References inside attribute lists only: an instance's own name starts its line.
    places = [m for m in REFERENCE.finditer(data, start) if data[m.start() - 1:m.start()] not in (b"\n", b"")]
    first, second = rng.sample(places, 2)
    if first.start() > second.start():
        first, second = second, first
    swapped = (data[:first.start()] + second.group() + data[first.end():second.start()] + first.group() +
               data[second.end():])
    return swapped, "references %s at byte %d and %s at byte %d swapped" % (
        first.group().decode(), first.start(), second.group().decode(), second.start())


MUTATIONS = (flip_byte, cut, swap_references)


def run(command, timeout):
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, b"", b""
    return done.returncode, done.stdout, done.stderr


def problems_of(name, report, rc, out, err):
    if rc is None:
        return ["%s did not end in time" % name]
    found = []
    if rc not in (0, 1):
        found.append("%s ended with %s" % (name, "signal %d" % -rc if rc < 0 else "exit %d" % rc))
    for word in BROKEN:
        if word in out or word in err:
            found.append("%s wrote %s" % (name, word.decode()))
    head = report.match(out)
    if head is None:
        found.append("%s wrote no report" % name)
    elif int(head.group(1)) != out.count(b"\nerror: "):
        found.append("%s counts %s errors but lists %d" % (name, head.group(1).decode(), out.count(b"\nerror: ")))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--geom", required=True)
    parser.add_argument("--info", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--cases", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    with open(args.sample, "rb") as f:
        sample = f.read()
    start = sample.index(b"\nDATA;") + len(b"\nDATA;")
    os.makedirs(args.work, exist_ok=True)
    rng = random.Random(args.seed)
    failures = 0
    for case in range(args.cases):
        mutate = MUTATIONS[case % len(MUTATIONS)]
        data, what = mutate(sample, start, rng)
        path = os.path.join(args.work, "case-%d.ifc" % case)
        with open(path, "wb") as f:
            f.write(data)
        found = problems_of("kestrum_geom", GEOM_REPORT, *run([args.geom, path, "--threads", "2"], args.timeout))
        found += problems_of("kestrum_info", INFO_REPORT, *run([args.info, path], args.timeout))
        if found:
            failures += 1
            print("case %d (%s), kept as %s:\n  %s" % (case, what, path, "\n  ".join(found)))
        else:
            os.remove(path)
    print("%d of %d cases failed" % (failures, args.cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
