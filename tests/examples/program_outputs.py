#!/usr/bin/env python3
"""How kestrum_info and kestrum_geom leave their outputs: a run that fails leaves every output file
and store folder as it was, with nothing hidden beside it; a regular file is replaced, wherever it
is, by a rename, and the one a link leads to is the one replaced; a store keeps the permissions of
the empty folder it replaces, and both keep the ACLs of what they replace; a file-size limit, a
closed pipe, SIGINT and SIGTERM end the run cleanly."""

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


def acl_of(path, default=False):
    """The ACL text of PATH as getfacl prints it, without its comment lines."""
    flags = ["--omit-header", "--numeric"] + (["--default"] if default else ["--access"])
    text = subprocess.run(["getfacl", *flags, str(path)], capture_output=True, text=True, check=True).stdout
    return text.strip()


def setfacl(path, *arguments):
    subprocess.run(["setfacl", *arguments, str(path)], capture_output=True, check=True)


def access_control_lists_are_kept(info, work, model):
    """What replaces OUT or an empty DIR carries its ACLs; a new OUT or store gets what `touch` or
    `mkdir` would give it under the folder's default ACL."""
    folder = work / "acls"
    folder.mkdir()
    probe = folder / "probe"
    probe.touch()
    if shutil.which("setfacl") is None or subprocess.run(["setfacl", "-m", "u:12345:r", str(probe)],
                                                         capture_output=True).returncode != 0:
        print("no ACLs here (setfacl missing or refused): the ACL cases are left out")
        return
    shared = folder / "shared.ifc"
    shared.write_text("earlier\n")
    shared.chmod(0o640)
    setfacl(shared, "-m", "u:12345:rw,u:23456:---")
    replaced_store = folder / "store"
    replaced_store.mkdir()
    setfacl(replaced_store, "-m", "u:12345:rwx,g::r-x,d:u:12345:r-x,d:g::---")
    before = {path: (acl_of(path), acl_of(path, True) if path.is_dir() else "") for path in (shared, replaced_store)}
    for command in ([info, "--write", shared, model], [info, "--store", replaced_store, model]):
        result = run(command)
        check(result.returncode == 0, f"{command[1:3]} under an ACL exits {result.returncode}: {result.stderr}")
    for path, (access, default) in before.items():
        after = (acl_of(path), acl_of(path, True) if path.is_dir() else "")
        check(after == (access, default), f"{path.name} had ACLs {(access, default)}, now {after}")
    inside = replaced_store / "CURRENT"
    check(inside.exists() and "user:12345:r-x" in acl_of(inside),
          f"a file of the new store does not inherit the replaced folder's default ACL: {acl_of(inside)}")

    inheriting = folder / "inheriting"
    inheriting.mkdir()
    setfacl(inheriting, "-m", "d:u:12345:rwx,d:g::r-x,d:o::r--,d:m::rwx")
    (inheriting / "touched").touch()
    (inheriting / "made").mkdir()
    result = run([info, "--write", inheriting / "new.ifc", model])
    check(result.returncode == 0, f"a new OUT under a default ACL exits {result.returncode}: {result.stderr}")
    result = run([info, "--store", inheriting / "new.store", model])
    check(result.returncode == 0, f"a new store under a default ACL exits {result.returncode}: {result.stderr}")
    for new, direct in (("new.ifc", "touched"), ("new.store", "made")):
        new_path, direct_path = inheriting / new, inheriting / direct
        check(acl_of(new_path) == acl_of(direct_path) and
              stat.S_IMODE(new_path.stat().st_mode) == stat.S_IMODE(direct_path.stat().st_mode),
              f"{new} got {acl_of(new_path)}, what the system gives {direct} is {acl_of(direct_path)}")
    check(acl_of(inheriting / "new.store", True) == acl_of(inheriting / "made", True),
          "a new store does not carry its folder's default ACL on")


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


def descriptors_are_written_through(info, geom, geom_model, work, model, expected):
    """An OUT that leads to an open descriptor of the program is written through it, after what the
    file behind it holds when it appends; nothing else in the file's folder changes."""
    folder = work / "descriptors"
    folder.mkdir()
    log = folder / "log.txt"
    (folder / "link.ifc").symlink_to("/dev/stdout")
    (folder / "link.obj").symlink_to("/dev/stdout")
    cases = [(name, [info, "--write", out, model], expected, "stdout")
             for name, out in (("/dev/stdout", "/dev/stdout"), ("/dev/fd/1", "/dev/fd/1"),
                               ("/proc/self/fd/1", "/proc/self/fd/1"), ("a link to /dev/stdout", folder / "link.ifc"))]
    cases.append(("/dev/stderr", [info, "--write", "/dev/stderr", model], expected, "stderr"))
    if geom:
        obj = work / "expected.obj"
        if run([geom, geom_model, "--obj", obj]).returncode != 0:
            sys.exit(f"kestrum_geom cannot write {geom_model}")
        cases.append(("kestrum_geom through a link to /dev/stdout", [geom, geom_model, "--obj", folder / "link.obj"],
                      obj.read_bytes(), "stdout"))
    for name, command, text, stream in cases:
        log.write_bytes(b"precious\n")
        inode = log.stat().st_ino
        with open(log, "ab") as appended:
            result = subprocess.run([str(part) for part in command], check=False,
                                    **{stream: appended, "stdout" if stream == "stderr" else "stderr": subprocess.PIPE})
        held = log.read_bytes()
        check(result.returncode == 0 and held.startswith(b"precious\n" + text) and log.stat().st_ino == inode,
              f"--write {name} >> log.txt: exit {result.returncode}, log.txt holds {held[:60]!r}...")
        check(sorted(os.listdir(folder)) == ["link.ifc", "link.obj", "log.txt"],
              f"--write {name} left {sorted(os.listdir(folder))}")
    gone = folder / "gone.txt"
    descriptor = os.open(gone, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        gone.unlink()
        result = subprocess.run([str(info), "--write", f"/dev/fd/{descriptor}", str(model)], capture_output=True,
                                check=False, pass_fds=(descriptor,))
        check(result.returncode == 0 and os.pread(descriptor, len(expected) + 1, 0) == expected,
              f"--write to a removed file's descriptor: exit {result.returncode}")
    finally:
        os.close(descriptor)
    check(sorted(os.listdir(folder)) == ["link.ifc", "link.obj", "log.txt"],
          f"--write to a removed file's descriptor left {sorted(os.listdir(folder))}")


def killed_runs_leave_nothing_to_later_ones(info, work, model, big_model):
    """What a killed import leaves beside its store (its write-ahead log preallocates hundreds of
    megabytes) is removed by the next run that places an output in the same folder, and an import
    that is still running keeps its own."""
    folder = work / "killed"
    folder.mkdir()
    seen = {}
    for name, stop in (("killed", signal.SIGKILL), ("live", signal.SIGSTOP)):
        child = subprocess.Popen([str(info), "--store", str(folder / name), str(big_model)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while child.poll() is None and name not in seen:
            try:
                seen.update({name: entry.name for entry in folder.glob(f".{name}.*") if any(entry.rglob("CURRENT"))})
            except FileNotFoundError:
                pass
        # A stopped run is alive, and holds its entry, until it is killed.
        child.send_signal(stop)
        if stop == signal.SIGKILL:
            child.wait()
        else:
            live = child
    held = seen.get("live")
    check(len(seen) == 2, f"the imports ended before their hidden stores were seen: {seen}")
    result = run([info, "--write", folder / "out.ifc", model])
    check(result.returncode == 0 and hidden(folder) == [held],
          f"a run after a killed import: exit {result.returncode}, {folder} holds {hidden(folder)}, not [{held}]")
    live.kill()
    live.wait()
    result = run([info, "--store", folder / "later", model])
    check(result.returncode == 0 and hidden(folder) == [], f"a run after two killed imports left {hidden(folder)}")


def paths_up_to_the_system_limit_are_placed(info, work, model, expected):
    """Any path the system accepts, up to 4095 bytes, can be written, though the hidden entry's path
    beside it is longer."""
    path = str(work / "limit")
    os.mkdir(path)
    name = "n" * 20
    while 4095 - len(path) - len(name) - 1 > 1:
        path += "/" + "d" * min(200, 4095 - len(path) - len(name) - 2)
        os.mkdir(path)
    out = path + "/" + name + "n" * (4095 - len(path) - len(name) - 1)
    result = run([info, "--write", out, model])
    check(len(out) == 4095 and result.returncode == 0 and content(Path(out)) == expected,
          f"--write OUT of {len(out)} bytes: exit {result.returncode}\n{result.stdout[-300:]}")
    shutil.rmtree(work / "limit")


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
    parser.add_argument("--geom-model", type=Path)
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
    access_control_lists_are_kept(args.info, work, model)
    file_size_limit_ends_cleanly(args.info, work, model)
    current_folder_is_refused(args.info, work, model)
    long_names_are_placed(args.info, work, model, expected)
    dangling_link_is_refused_first(args.info, work)
    signals_remove_the_hidden_store(args.info, work, big_model)
    descriptors_are_written_through(args.info, args.geom, args.geom_model, work, model, expected)
    killed_runs_leave_nothing_to_later_ones(args.info, work, model, big_model)
    paths_up_to_the_system_limit_are_placed(args.info, work, model, expected)
    check(hidden(work) == [], f"{work} holds {hidden(work)}")
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
