#!/usr/bin/env python3
"""Reads the census of cancellation points: the records its processes wrote to FOLDER, one file per
process. Each record is a cancellation point the libraries reached with cancellation enabled, other
than their chosen test point; with none, the census passes. Identical stacks are told once, grouped
by the place where the libraries were entered. With --begin CENSUS, empties FOLDER for a new run, and checks that
the census library, which the tests preload, is there: the loader would only warn of a missing one."""

import argparse
import collections
import pathlib
import shutil
import subprocess
import sys


STRING = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"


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
    """Maps (object, offset) to (function, ' (file:line)') through addr2line, where it can."""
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
                names[(obj, offset)] = (function, "" if where.startswith("??") else f" ({where})")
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

    def name(frame, where=True):
        _, obj, offset, symbol = frame
        function, line = names.get((obj, offset)) or (symbol or f"{obj.rsplit('/', 1)[-1]}+{offset:#x}", "")
        return function.replace(STRING, "std::string") + (line if where else "")

    # A place is where the libraries were entered: their outermost frame, the public call that
    # should have tested at its entry or held cancellation off; below it, what was reached.
    places = collections.defaultdict(lambda: collections.defaultdict(list))
    for (head, frames), processes in stacks.items():
        ours = [frame for frame in frames if frame[0]]
        entered = name(ours[-1], where=False) if ours else "(no frame of the libraries seen)"
        reached = f"{head.split(' ', 1)[0]} in {name(ours[0], where=False)}" if ours else head
        places[entered][reached].append((head, frames, processes))
    print(f"The libraries reached cancellation points with cancellation enabled, entered at {len(places)} "
          f"places ({len(stacks)} stacks). Each place is the outermost frame of the libraries, the call "
          "that should have tested at its entry or held cancellation off, with the calls it reached and "
          "the innermost frame of the libraries that made each:\n")
    for entered, reached in sorted(places.items()):
        print(f"{entered}")
        for what in sorted(reached):
            print(f"    {what}")
    print("\nOne stack of each, the libraries' frames starred, and a process that reached it:")
    for entered, reached in sorted(places.items()):
        for what, found in sorted(reached.items()):
            head, frames, processes = found[0]
            tests = sorted({p for _, _, ps in found for p in ps})
            print(f"\n{head}\n  {len(found)} stack(s) in {len(tests)} process(es), as in {tests[0]}")
            for frame in frames:
                print(f"    {'*' if frame[0] else ' '} {name(frame)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
