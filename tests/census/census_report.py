#!/usr/bin/env python3
"""Reads the census of cancellation points: the records its processes wrote to FOLDER, one file per
process. Each record is a cancellation point the libraries reached with cancellation enabled, other
than their chosen test point; with none, the census passes. Identical stacks are told once, grouped
by place: the call and the innermost of the libraries' frames, the one that should have held
cancellation off (or its caller). With --begin CENSUS, empties FOLDER for a new run, and checks that
the census library, which the tests preload, is there: the loader would only warn of a missing one."""

import argparse
import collections
import pathlib
import shutil
import subprocess
import sys


def records(folder):
    """Yields (call, whole, process, frames) for every record, frames as (ours, object, offset, symbol)."""
    for path in sorted(folder.iterdir()):
        for block in path.read_text(errors="replace").split("\n\n"):
            lines = [line for line in block.split("\n") if line]
            if not lines:
                continue
            if not lines[0].startswith("census: "):
                raise SystemExit(f"{path}: not a census record: {lines[0]!r}")
            head = lines[0][len("census: "):]
            call = head.split(" ", 1)[0]
            process = lines[1][len("process: "):] if len(lines) > 1 and lines[1].startswith("process: ") else "?"
            frames = []
            for line in lines[2:]:
                words = line[4:].split(" ", 2) if line.startswith("  ") and len(line) > 4 else []
                if len(words) >= 2 and words[1].startswith("0x"):
                    frames.append((line[2] == "*", words[0], int(words[1], 16), words[2] if len(words) > 2 else ""))
            yield call, head, process, tuple(frames)


def symbolize(frames):
    """Maps (object, offset) to 'function (file:line)' through addr2line, where it can."""
    by_object = collections.defaultdict(set)
    for _, obj, offset, _ in frames:
        by_object[obj].add(offset)
    names = {}
    for obj, offsets in by_object.items():
        offsets = sorted(offsets)
        try:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", obj, *(hex(o) for o in offsets)],
                                 capture_output=True, text=True, check=True).stdout.split("\n")
        except (OSError, subprocess.CalledProcessError):
            continue
        for i, offset in enumerate(offsets):
            function, place = out[2 * i], out[2 * i + 1]
            if function != "??":
                where = place.rsplit("/", 1)[-1]
                names[(obj, offset)] = function + ("" if where.startswith("??") else f" ({where})")
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--begin", metavar="CENSUS", type=pathlib.Path, help="empty the folder for a new run")
    arguments = parser.parse_args()
    if arguments.begin:
        if not arguments.begin.is_file():
            print(f"{arguments.begin} is not built: the tests would run without the census", file=sys.stderr)
            return 1
        shutil.rmtree(arguments.folder, ignore_errors=True)
        arguments.folder.mkdir(parents=True)
        # Some tests run the programs as another user, whose records count as much.
        arguments.folder.chmod(0o1777)
        return 0
    if not arguments.folder.is_dir():
        print(f"{arguments.folder} does not exist: census.begin did not run", file=sys.stderr)
        return 1

    stacks = collections.defaultdict(list)
    for call, head, process, frames in records(arguments.folder):
        stacks[(head, frames)].append(process)
    if not stacks:
        print("The libraries reached no cancellation point with cancellation enabled other than a public "
              "call's entry.")
        return 0
    names = symbolize({frame for _, frames in stacks for frame in frames})

    def name(frame):
        _, obj, offset, symbol = frame
        return names.get((obj, offset)) or symbol or f"{obj.rsplit('/', 1)[-1]}+{offset:#x}"

    places = collections.defaultdict(list)
    for (head, frames), processes in stacks.items():
        ours = [frame for frame in frames if frame[0]]
        places[(head, name(ours[0]) if ours else "(no frame of the libraries seen)")].append((frames, processes))
    print(f"The libraries reached cancellation points with cancellation enabled in {len(places)} places "
          f"({len(stacks)} stacks); each place is a call and the innermost frame of the libraries (*):\n")
    for (head, innermost), found in sorted(places.items()):
        print(f"  {head.split(' ', 1)[0]} from {innermost}")
    for (head, innermost), found in sorted(places.items()):
        frames, processes = found[0]
        tests = sorted({p for _, ps in found for p in ps})
        print(f"\n{head}\n  from {innermost}: {len(found)} stack(s), in {len(tests)} process(es), as in {tests[0]}")
        for frame in frames:
            print(f"    {'*' if frame[0] else ' '} {name(frame)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
