#!/usr/bin/env python3
"""Kills `kestrum_info --store DIR FILE` at random moments of its import, DIR missing or empty
before each run. After each kill DIR must be as it was, or hold the whole store: one whose STEP
text is that of an import left to finish. What the killed runs leave beside DIR must not stand
in the way of a later import at the same DIR, which removes it all. Then stops `kestrum_info --store DIR --write OUT
FILE` with SIGINT, SIGTERM, SIGHUP or SIGQUIT at random moments: a run ended by the signal (which
a shell sees as 128 + its number) leaves DIR and OUT as they were and nothing beside them, unless
the signal came while the renames ran, which it then ends after; a run that exits 0 has put both
in place."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path


def run(command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, check=False)


def import_and_write(info, sample, store, text):
    """Imports SAMPLE into STORE and writes the store back to TEXT; the seconds the import took."""
    started = time.monotonic()
    imported = run([info, "--store", store, sample])
    took = time.monotonic() - started
    written = run([info, "--store", store, "--write", text])
    if imported.returncode != 0 or written.returncode != 0:
        sys.exit(f"the import of {sample} into {store} failed:\n{imported.stdout}{written.stdout}")
    return took


def hidden(folder):
    return {entry for entry in os.listdir(folder) if entry.startswith(".")}


def signal_trials(args, target, whole, took, random_moment):
    """Stopping signals at random moments of runs that import and write OUT: each run ends by the
    signal with nothing changed, or exits 0 or ends by a signal held through its renames with both
    in place."""
    stopping = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    out = args.work / "out.ifc"
    outcomes = {"stopped": 0, "committed": 0}

    def default_signals():
        for number in stopping:
            signal.signal(number, signal.SIG_DFL)

    for trial in range(args.trials):
        number = stopping[trial % len(stopping)]
        out.write_text("old\n")
        # Killed imports before may have left hidden folders; a stopped run leaves none.
        before = hidden(args.work)
        child = subprocess.Popen([args.info, "--store", str(target), "--write", str(out), args.sample],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals)
        time.sleep(random_moment.uniform(0, took * 1.5))
        child.send_signal(number)
        code = child.wait()
        left = sorted(hidden(args.work) - before)
        # Whether it comes before the program has set up its handling of signals or after, the
        # signal ends the run, after its clean-up, or, when it came while the renames ran, after them.
        if code not in (0, -number):
            sys.exit(f"signal trial {trial}: {signal.Signals(number).name} ended the run with {code}")
        in_place = target.exists() or out.read_bytes() != b"old\n"
        text = args.work / f"signalled{trial}.ifc"
        if in_place or code == 0:
            written = run([args.info, "--store", target, "--write", text])
            if written.returncode != 0 or text.read_bytes() != whole or out.read_bytes() != whole:
                sys.exit(f"signal trial {trial}: a run that exited {code} put DIR and OUT in place neither whole "
                         "nor at all")
        outcomes["committed" if in_place else "stopped"] += 1
        if left:
            sys.exit(f"signal trial {trial}: the run left {left}")
        shutil.rmtree(target, ignore_errors=True)
    print(", ".join(f"{outcome}: {count}" for outcome, count in outcomes.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--info", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kills", type=int, default=25)
    parser.add_argument("--trials", type=int, default=8)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    args.work.mkdir(parents=True)
    whole_text = args.work / "whole.ifc"
    took = import_and_write(args.info, args.sample, args.work / "whole", whole_text)
    whole = whole_text.read_bytes()

    target = args.work / "target"
    random_moment = random.Random(args.seed)
    outcomes = {"as before": 0, "whole": 0}
    for trial in range(args.kills):
        made_empty = trial % 2 == 1
        if made_empty:
            target.mkdir()
        child = subprocess.Popen([args.info, "--store", str(target), args.sample],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random_moment.uniform(0, took))
        child.kill()
        child.wait()
        if not target.exists() or (target.is_dir() and not any(target.iterdir())):
            if target.exists() != made_empty:
                sys.exit(f"trial {trial}: {target} was {'empty' if made_empty else 'missing'} before the run")
            outcomes["as before"] += 1
        else:
            text = args.work / f"trial{trial}.ifc"
            written = run([args.info, "--store", target, "--write", text])
            if written.returncode != 0 or text.read_bytes() != whole:
                sys.exit(f"trial {trial}: {target} holds neither nothing nor the whole store\n{written.stdout}")
            outcomes["whole"] += 1
        shutil.rmtree(target, ignore_errors=True)

    signal_trials(args, target, whole, took, random_moment)

    import_and_write(args.info, args.sample, target, args.work / "after.ifc")
    if (args.work / "after.ifc").read_bytes() != whole:
        sys.exit("an import after the killed ones wrote a different text")
    if hidden(args.work):
        sys.exit(f"an import after the killed ones left {sorted(hidden(args.work))}")
    print(", ".join(f"{outcome}: {count}" for outcome, count in outcomes.items()))


if __name__ == "__main__":
    main()
