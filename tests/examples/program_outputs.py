#!/usr/bin/env python3
"""How kestrum_info and kestrum_geom leave their outputs: a run that fails leaves every output file
and store folder as it was, with nothing hidden beside it; a regular file is replaced, wherever it
is, by a rename, and the one a link leads to is the one replaced; a store keeps the permissions of
the empty folder it replaces; a file-size limit, a closed pipe, SIGINT and SIGTERM end the run
cleanly."""

import argparse
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


def run(command, limit_blocks=None, cwd=None):
    """Runs COMMAND with the default action of SIGXFSZ (as an ordinary shell leaves it) and, when
    given, a file-size limit of LIMIT_BLOCKS blocks of 512 bytes."""
    def prepare():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if limit_blocks is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_blocks * 512, limit_blocks * 512))
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, check=False,
                          preexec_fn=prepare, cwd=cwd)


def content(path):
    """The bytes of the file at PATH, or None when there is none."""
    return path.read_bytes() if path.is_file() else None


def hidden(folder):
    return sorted(entry.name for entry in Path(folder).iterdir() if entry.name.startswith("."))


def store_text(info, store, work):
    """The STEP text of the store at STORE, or None when it does not open cleanly."""
    text = work / "store-text.ifc"
    written = run([info, "--store", store, "--write", text])
    return content(text) if written.returncode == 0 else None


def failed_import_leaves_the_folder(info, work, model):
    """An input that ends before ENDSEC is read with errors: no store is made."""
    half = work / "half.ifc"
    half.write_bytes(model.read_bytes()[: model.stat().st_size // 2])
    folder = work / "failed_import"
    folder.mkdir()
    (folder / "empty").mkdir()
    for store in ("missing", "empty"):
        result = run([info, "--store", folder / store, half])
        check(result.returncode != 0, f"importing half a file into {store} exits {result.returncode}")
        check(sorted(os.listdir(folder)) == ["empty"] and not os.listdir(folder / "empty"),
              f"a failed import into {store} left {sorted(os.listdir(folder))}")


def whole_file_and_written_text(info, work, model):
    """The text kestrum_info writes of MODEL, to compare outputs with."""
    expected = work / "expected.ifc"
    result = run([info, "--write", expected, model])
    if result.returncode != 0:
        sys.exit(f"kestrum_info cannot write {model}:\n{result.stdout}{result.stderr}")
    return expected.read_bytes()


def regular_files_under_dev_are_replaced(info, work, model, expected):
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        print("no writable /dev/shm: its cases are left out")
        return
    out = shm / f"kestrum-program-outputs-{os.getpid()}.ifc"
    try:
        out.write_text("old\n")
        result = run([info, "--write", out, model], limit_blocks=8)
        check(result.returncode == 1 and f"error: Cannot write {out}: File too large\n" in result.stdout,
              f"--write {out} beyond the file-size limit: exit {result.returncode}\n{result.stdout}{result.stderr}")
        check(out.read_text() == "old\n", f"a failed write left {out.stat().st_size} bytes in {out}")
        shutil.copy(work / "expected.ifc", out)
        result = run([info, "--lazy", "--write", out, out])
        check(result.returncode == 0 and content(out) == expected,
              f"--lazy --write X X in /dev/shm: exit {result.returncode}, X changed")
    finally:
        for entry in shm.glob(f".{out.name}*"):
            check(False, f"{entry} was left behind")
            entry.unlink()
        out.unlink(missing_ok=True)


def links_are_followed_as_the_system_does(info, work, model, expected):
    top = work / "sym"
    (top / "real/sub").mkdir(parents=True)
    (top / "alias").symlink_to("real/sub")
    (top / "target.ifc").write_text("precious\n")
    (top / "real/target.ifc").write_text("old\n")
    (top / "real/sub/link").symlink_to("../target.ifc")
    result = run([info, "--write", top / "alias/link", model])
    check(result.returncode == 0, f"--write through a linked folder: exit {result.returncode}")
    check((top / "target.ifc").read_text() == "precious\n", "a link through a linked folder wrote the wrong file")
    check(content(top / "real/target.ifc") == expected, "the file the link leads to was not written")
    result = run([info, "--write", top / "alias/../x.ifc", model])
    check(result.returncode == 0 and content(top / "real/x.ifc") == expected and not (top / "x.ifc").exists(),
          "--write alias/../x.ifc did not write real/x.ifc")


def geom_without_input_writes_nothing(geom, work):
    obj = work / "m.obj"
    obj.write_text("old\n")
    result = run([geom, work / "missing.ifc", "--obj", obj])
    check(result.returncode == 1 and obj.read_text() == "old\n",
          f"kestrum_geom on a missing input left {obj.read_text()!r} in OUT (exit {result.returncode})")
    check(hidden(work) == [], f"kestrum_geom left {hidden(work)}")


def closed_pipe_is_a_failed_report(info, geom, work, model):
    """A report written to a pipe whose reader is gone fails with the reason, not with SIGPIPE."""
    programs = [("kestrum_info", [info, model])]
    if geom:
        programs.append(("kestrum_geom", [geom, model]))
    for name, command in programs:
        reading, writing = os.pipe()
        os.close(reading)
        try:
            result = subprocess.run([str(part) for part in command], stdout=writing, stderr=subprocess.PIPE,
                                    text=True, check=False)
        finally:
            os.close(writing)
        check(result.returncode == 1 and
              result.stderr == f"{name}: Cannot write the report to the standard output: Broken pipe\n",
              f"{name} with its report to a closed pipe: exit {result.returncode}\n{result.stderr}")
    check(hidden(work) == [], f"a report to a closed pipe left {hidden(work)}")


def stores_keep_the_folder_permissions(info, work, model):
    folder = work / "permissions"
    folder.mkdir()
    private = folder / "private"
    private.mkdir(mode=0o700)
    private.chmod(0o700)
    result = run([info, "--store", private, model])
    check(result.returncode == 0 and stat.S_IMODE(private.stat().st_mode) == 0o700,
          f"a store in a 700 folder: exit {result.returncode}, mode {stat.S_IMODE(private.stat().st_mode):o}")
    if os.geteuid() != 0:
        print("not privileged: the case of a folder of another group is left out")
        return
    shared = folder / "shared"
    shared.mkdir()
    os.chown(shared, 0, 1)
    shared.chmod(0o2770)
    result = run([info, "--store", shared, model])
    status = shared.stat()
    check(result.returncode == 0 and stat.S_IMODE(status.st_mode) == 0o2770 and status.st_gid == 1,
          f"a store in a 2770 root:daemon folder: mode {stat.S_IMODE(status.st_mode):o}, group {status.st_gid}")


def file_size_limit_ends_cleanly(info, work, model):
    folder = work / "limited"
    folder.mkdir()
    out = folder / "out.ifc"
    result = run([info, "--write", out, model], limit_blocks=100)
    check(result.returncode == 1 and f"error: Cannot write {out}: File too large\n" in result.stdout,
          f"--write beyond an ordinary file-size limit: exit {result.returncode}\n{result.stdout}")
    check(os.listdir(folder) == [], f"a write beyond the file-size limit left {os.listdir(folder)}")


def current_folder_is_refused(info, work, model):
    folder = work / "current"
    folder.mkdir()
    result = run([info, "--store", ".", model], cwd=folder)
    check(result.returncode == 1 and "Cannot create a store at ." in result.stdout + result.stderr,
          f"--store . exits {result.returncode}\n{result.stdout}{result.stderr}")
    check(os.listdir(folder) == [] and hidden(work) == [], "--store . wrote something")


def long_names_are_placed(info, work, model, expected):
    folder = work / "long"
    folder.mkdir()
    name = "n" * 240
    result = run([info, "--store", folder / name, model])
    check(result.returncode == 0 and store_text(info, folder / name, work) == expected,
          f"a store of a long name: exit {result.returncode}\n{result.stdout}{result.stderr}")
    result = run([info, "--write", folder / (name + ".ifc"), model])
    check(result.returncode == 0 and content(folder / (name + ".ifc")) == expected,
          f"an output of a long name: exit {result.returncode}\n{result.stdout}")


def dangling_link_is_refused_first(info, work):
    folder = work / "dangling"
    folder.mkdir()
    (folder / "store").symlink_to("nowhere")
    result = run([info, "--store", folder / "store", work / "missing.ifc"])
    said = result.stdout + result.stderr
    check(result.returncode == 1 and f"Cannot create a store at {folder / 'store'}" in said and "Cannot read" not in said,
          f"a dangling link as DIR: exit {result.returncode}\n{said}")
    check(sorted(os.listdir(folder)) == ["store"], f"a dangling link as DIR left {os.listdir(folder)}")


def signals_remove_the_hidden_store(info, work, big_model):
    """SIGINT and SIGTERM in the middle of an import: the hidden folder, private while it is made,
    is removed, and the program ends with 128 + the signal."""
    for number in (signal.SIGINT, signal.SIGTERM):
        folder = work / f"signal{int(number)}"
        folder.mkdir()
        child = subprocess.Popen([str(info), "--store", str(folder / "st"), str(big_model)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = None
        while child.poll() is None and seen is None:
            try:
                seen = next((entry for entry in folder.glob(".*") if any(entry.rglob("CURRENT"))), None)
            except FileNotFoundError:
                pass
        if seen is None:
            check(False, f"the import ended (exit {child.returncode}) before a store was seen beside {folder}")
            continue
        mode = stat.S_IMODE(seen.stat().st_mode)
        child.send_signal(number)
        code = child.wait()
        check(mode == 0o700, f"the hidden store folder {seen.name} has the mode {mode:o}")
        check(code == 128 + number, f"{signal.Signals(number).name} ended the import with {code}")
        check(os.listdir(folder) == [], f"{signal.Signals(number).name} left {os.listdir(folder)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--info", required=True, type=Path)
    parser.add_argument("--geom", type=Path)
    parser.add_argument("--generator", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    args = parser.parse_args()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    model = work / "model.ifc"
    big_model = work / "big.ifc"
    for path, size in ((model, "0.2"), (big_model, "2")):
        subprocess.run([sys.executable, str(args.generator), "--mb", size, "--seed", "7", str(path)], check=True,
                       capture_output=True)
    expected = whole_file_and_written_text(args.info, work, model)

    failed_import_leaves_the_folder(args.info, work, model)
    regular_files_under_dev_are_replaced(args.info, work, model, expected)
    links_are_followed_as_the_system_does(args.info, work, model, expected)
    if args.geom:
        geom_without_input_writes_nothing(args.geom, work)
    closed_pipe_is_a_failed_report(args.info, args.geom, work, model)
    stores_keep_the_folder_permissions(args.info, work, model)
    file_size_limit_ends_cleanly(args.info, work, model)
    current_folder_is_refused(args.info, work, model)
    long_names_are_placed(args.info, work, model, expected)
    dangling_link_is_refused_first(args.info, work)
    signals_remove_the_hidden_store(args.info, work, big_model)
    check(hidden(work) == [], f"{work} holds {hidden(work)}")
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
