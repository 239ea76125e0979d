#!/usr/bin/env python3
"""Writes the fuzzer's seed inputs: short windows of consecutive statements of exchange files.

    make_seeds.py OUTPUT_FOLDER FILE...

Each seed is a file's header followed by a few consecutive statements of its data section and the
file's end, so that it stays within two kilobytes: whole sample files are megabytes, which the
fuzzer would cut short at its length limit and read far more slowly, while a window still reads
with the file's schema and holds the kinds of value and reference the file holds. Windows are
taken evenly across each file, so that the seeds hold every part of it.
"""

import re
import sys
from pathlib import Path

STATEMENTS_PER_WINDOW = 6
WINDOWS_PER_FILE = 8
LONGEST_SEED = 2048
END = b"ENDSEC;\nEND-ISO-10303-21;\n"

# A statement ends at a semicolon that ends its line; exchange files written by programs put one
# statement on each line, and a statement cut elsewhere is still a good seed.
STATEMENT_END = re.compile(rb";[ \t]*\r?\n")


def windows(text):
    data = text.find(b"DATA;")
    if data < 0:
        return
    header = text[: data + len(b"DATA;")] + b"\n"
    end = text.find(b"ENDSEC;", data)
    body = text[data + len(b"DATA;") : end if end >= 0 else len(text)]
    statements = [s.strip() + b";\n" for s in STATEMENT_END.split(body) if s.strip()]
    if not statements:
        return
    starts = max(1, len(statements) - STATEMENTS_PER_WINDOW + 1)
    step = max(1, starts // WINDOWS_PER_FILE)
    for first in range(0, starts, step):
        seed = header + b"".join(statements[first : first + STATEMENTS_PER_WINDOW])
        yield seed[: LONGEST_SEED - len(END)] + END


def main():
    output = Path(sys.argv[1])
    output.mkdir(parents=True, exist_ok=True)
    for path in map(Path, sys.argv[2:]):
        for number, seed in enumerate(windows(path.read_bytes())):
            (output / f"{path.stem}-{number}").write_bytes(seed)


if __name__ == "__main__":
    main()
