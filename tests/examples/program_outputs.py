#!/usr/bin/env python3
"""How kestrum_info and kestrum_geom leave their outputs: a run that fails leaves every output file
and store folder as it was, with nothing hidden beside it, also when only its report fails or a
signal comes as it commits; a regular file is replaced, wherever it is, by a rename, and the one a
link leads to is the one replaced; an OUT inside the store folder is refused; outputs and stores
keep the access rights of what they replace, ACLs included; a file-size limit, a closed pipe,
SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run cleanly; empty paths are command-line errors; an
input that is no regular file, and a thread that cannot start, are said so."""

import argparse
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import types
from pathlib import Path

STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

FAILURES = []

# The pause between two looks at what a running program made: a look costs little, and a test that
# looked without pause would take a core from the programs the suite runs beside it.
LOOK_PAUSE = 0.002


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


def default_signals():
    """The actions an ordinary shell leaves a program: the default ones."""
    for number in (signal.SIGXFSZ, *STOPPING):
        signal.signal(number, signal.SIG_DFL)


def become(user):
    """Makes the calling process, a child about to start a program, USER with USER's group only."""
    os.setgid(user.pw_gid)
    os.setgroups([])
    os.setuid(user.pw_uid)


def soft_limit(kind, value):
    resource.setrlimit(kind, (value, resource.getrlimit(kind)[1]))


def run(command, limit_blocks=None, cwd=None, stdout=subprocess.PIPE, stdin=None, user=None, open_files=None,
        env=None):
    """Runs COMMAND with the default signal actions and, when given, a file-size limit of
    LIMIT_BLOCKS blocks of 512 bytes, a limit of OPEN_FILES descriptors, as USER. Only the soft
    limits are lowered: the census of cancellation points lifts them to the hard ones for its own
    report."""
    def prepare():
        default_signals()
        if limit_blocks is not None:
            soft_limit(resource.RLIMIT_FSIZE, limit_blocks * 512)
        if open_files is not None:
            soft_limit(resource.RLIMIT_NOFILE, open_files)
        if user is not None:
            become(user)
    return subprocess.run([str(part) for part in command], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          check=False, preexec_fn=prepare, cwd=cwd, stdin=stdin, env=env)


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


def looked_for(find, child):
    """Calls FIND while CHILD runs, a moment apart, until it finds something (not None): that, or None
    when CHILD ended first. An entry gone while FIND looked at it is nothing found."""
    while child.poll() is None:
        try:
            found = find()
        except FileNotFoundError:
            found = None
        if found is not None:
            return found
        time.sleep(LOOK_PAUSE)
    return None


def marked(entry):
    """Whether ENTRY is an import's hidden folder that holds its mark and its store."""
    return (entry / f".kestrum-import-{entry.name[-16:]}").exists() and any(entry.glob("store-*/CURRENT"))


def killed_runs_leave_nothing_to_later_ones(info, work, model, big_model):
    """What a killed import leaves beside its store (its write-ahead log preallocates hundreds of
    megabytes) is removed by the next run that places a store in the same folder, and an import
    that is still running keeps its own."""
    folder = work / "killed"
    folder.mkdir()
    seen = {}
    for name, stop in (("killed", signal.SIGKILL), ("live", signal.SIGSTOP)):
        # A run stopped after it put its store in place, which takes the mark away, proves nothing:
        # it is started again (a busy machine can let a whole import pass between two looks).
        for _ in range(5):
            seen.pop(name, None)
            child = subprocess.Popen([str(info), "--store", str(folder / name), str(big_model)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            found = looked_for(lambda: next((entry.name for entry in folder.glob(f".{name}.*") if marked(entry)),
                                            None), child)
            if found is not None:
                seen[name] = found
            # A stopped run is alive, and holds its entry, until it is killed.
            child.send_signal(stop)
            if stop == signal.SIGKILL:
                child.wait()
            if name in seen and (folder / seen[name]).is_dir() and marked(folder / seen[name]):
                break
            child.kill()
            child.wait()
            for entry in [*folder.glob(f".{name}.*"), folder / name]:
                shutil.rmtree(entry, ignore_errors=True)
        if stop == signal.SIGSTOP:
            live = child
    held = seen.get("live")
    check(len(seen) == 2, f"the imports ended before their hidden stores were seen: {seen}")
    result = run([info, "--store", folder / "first", model])
    check(result.returncode == 0 and held is not None and hidden(folder) == [held],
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


def start(command, ignored=()):
    """Starts COMMAND with the default signal actions, but for the signals IGNORED."""
    def prepare():
        default_signals()
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
    return subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=prepare)


def signal_when_seen(child, folder, seen_in, number):
    """Sends NUMBER to CHILD once SEEN_IN(CHILD, FOLDER) finds what the run makes beside the output;
    that, or None when the run ended first."""
    seen = looked_for(lambda: seen_in(child, folder), child)
    if seen is not None:
        child.send_signal(number)
    return seen


def signals_remove_the_hidden_entries(info, work, big_model):
    """A stopping signal in the middle of an import or of a write: the hidden folder, private while
    it is made, or the nameless file is removed, and the program ends by the signal, as a shell sees
    128 + its number (a python child's return code is minus it)."""
    def store_seen(child, folder):
        return next((entry for entry in folder.glob(".*") if any(entry.glob("store-*/CURRENT"))), None)

    def text_seen(child, folder):
        # The nameless output, made before the input is read, is open in the folder.
        fds = Path(f"/proc/{child.pid}/fd")
        return next((link for link in fds.iterdir() if os.readlink(link).startswith(f"{folder}/#")), None)

    for number in STOPPING:
        name = signal.Signals(number).name
        for kind, seen_in in (("store", store_seen), ("text", text_seen)):
            folder = work / f"{kind}-{name}"
            folder.mkdir()
            out = ["--store", folder / "st"] if kind == "store" else ["--write", folder / "out.ifc"]
            child = start([info, *out, big_model])
            seen = signal_when_seen(child, folder, seen_in, number)
            code = child.wait()
            child.stdout.close()
            if seen is None:
                check(False, f"the {kind} run ended (exit {code}) before anything was seen beside {folder}")
                continue
            if kind == "store":
                mode = stat.S_IMODE(seen.stat().st_mode) if seen.exists() else 0o700
                check(mode == 0o700, f"the hidden store folder {seen.name} has the mode {mode:o}")
            check(code == -number, f"{name} ended the {kind} run with {code}")
            check(os.listdir(folder) == [], f"{name} left {os.listdir(folder)}")
    # A signal the program was started with ignored (SIGHUP under nohup) stays ignored.
    folder = work / "nohup"
    folder.mkdir()
    child = start([info, "--store", folder / "st", big_model], ignored=(signal.SIGHUP,))
    if signal_when_seen(child, folder, store_seen, signal.SIGHUP) is not None:
        child.send_signal(signal.SIGTERM)
    code = child.wait()
    child.stdout.close()
    check(code == -signal.SIGTERM and os.listdir(folder) == [],
          f"an ignored SIGHUP and then SIGTERM ended the import with {code}, leaving {os.listdir(folder)}")


def signals_as_the_run_commits(info, work, model, expected):
    """A signal sent as soon as the report is out, while the run moves its outputs into place: the
    run ends by the signal with nothing changed, or puts every output in place and then ends by the
    signal, held until the renames are done (or exits 0, when the signal came as it ended)."""
    folder = work / "committing"
    folder.mkdir()
    store = folder / "st"
    out = folder / "out.ifc"
    outcomes = {"stopped": 0, "committed": 0}
    for trial in range(8):
        number = STOPPING[trial % len(STOPPING)]
        out.write_text("old\n")
        child = start([info, "--store", store, "--write", out, model])
        child.stdout.read(1)
        child.send_signal(number)
        child.stdout.read()
        child.stdout.close()
        code = child.wait()
        entries = sorted(os.listdir(folder))
        committed = entries == ["out.ifc", "st"]
        if committed:
            check(content(out) == expected and store_text(info, store, work) == expected,
                  f"trial {trial}: a run that moved its outputs did not put both in place whole")
        else:
            check(out.read_text() == "old\n" and entries == ["out.ifc"],
                  f"trial {trial}: {signal.Signals(number).name} as the run committed left {entries}")
        check(code == -number or (committed and code == 0),
              f"trial {trial}: {signal.Signals(number).name} as the run committed: exit {code}")
        outcomes["committed" if committed else "stopped"] += 1
        shutil.rmtree(store, ignore_errors=True)
    print(", ".join(f"{outcome}: {count}" for outcome, count in outcomes.items()))


def failures_before_the_renames_change_nothing(info, geom, work, model):
    """A run that fails after its outputs are made, but before they are moved into place (its report
    lost, an OUT that cannot be placed), leaves every output as it was."""
    folder = work / "uncommitted"
    folder.mkdir()
    store = folder / "st"
    out = folder / "out.ifc"
    out.write_text("old\n")
    full = open("/dev/full", "w")
    cases = [
        ("the report to /dev/full", [info, "--write", out, model], full, None),
        ("an import with its report to /dev/full", [info, "--store", store, "--write", out, model], full,
         f"kestrum_info: Cannot create a store at {store}: the report could not be written\n"),
        ("an import with no standard output", [info, "--store", store, model], None,
         f"kestrum_info: Cannot create a store at {store}: the report could not be written\n"),
        ("an import with an OUT in a missing folder", [info, "--store", store, "--write", folder / "no/x.ifc", model],
         subprocess.PIPE, f"kestrum_info: Cannot write {folder / 'no/x.ifc'}: No such file or directory\n"),
    ]
    if geom:
        obj = folder / "out.obj"
        obj.write_text("old\n")
        cases.append(("kestrum_geom with its report to /dev/full", [geom, model, "--obj", obj], full, None))
    for what, command, stdout, said in cases:
        if stdout is None:
            result = subprocess.run([str(part) for part in command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True, check=False, preexec_fn=lambda: os.close(1))
        else:
            result = run(command, stdout=stdout)
        check(result.returncode == 1 and (said is None or said in result.stderr),
              f"{what}: exit {result.returncode}\n{result.stderr}")
        check(sorted(os.listdir(folder)) == sorted(["out.ifc"] + (["out.obj"] if geom else [])) and
              out.read_text() == "old\n" and (not geom or (folder / "out.obj").read_text() == "old\n"),
              f"{what} left {sorted(os.listdir(folder))}")
    full.close()


def outputs_inside_the_store_are_refused(info, work, model):
    """An OUT that is the store folder or lies inside it, by its name or through a link, is refused
    before anything is read, for a store opened and for one imported; so is an OUT that names the
    same new entry as DIR, by any spelling."""
    folder = work / "inside"
    folder.mkdir()
    store = folder / "st"
    run([info, "--store", store, model])
    before = sorted(os.listdir(store))
    (folder / "link.ifc").symlink_to("st/CURRENT")
    empty = folder / "empty"
    empty.mkdir()
    missing = work / "missing.ifc"
    new = folder / "new"
    (folder / "to-new").symlink_to("new")
    for arguments, out in (([store], store / "CURRENT"), ([store], store), ([store], folder / "link.ifc"),
                           ([store], folder / "alias/../st/new.ifc"), ([empty, missing], empty / "x.ifc"),
                           ([empty, missing], empty), ([new, model], new), ([new, model], f"{folder}/./new"),
                           ([f"{new}/", model], new), ([new, model], folder / "to-new")):
        (folder / "alias").mkdir(exist_ok=True)
        result = run([info, "--store", arguments[0], "--write", out, *arguments[1:]])
        check(result.returncode == 1 and result.stdout == "" and
              result.stderr == f"kestrum_info: Cannot write {out}: it lies in the store folder {arguments[0]}\n",
              f"--store {arguments[0]} --write {out}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    check(sorted(os.listdir(store)) == before and run([info, "--store", store]).returncode == 0,
          "the store was changed by an OUT inside it")
    check(os.listdir(empty) == [] and not new.exists() and hidden(folder) == [],
          f"an import refused for its OUT left {os.listdir(empty)}, {sorted(os.listdir(folder))}")


def empty_paths_are_command_line_errors(info, geom, work, model):
    cases = [([info, "--write", "", model], "kestrum_info: an empty path given for --write\n"),
             ([info, "--store", "", model], "kestrum_info: an empty path given for --store\n"),
             ([info, "--store", "", "--write", work / "e.ifc"], "kestrum_info: an empty path given for --store\n"),
             ([info, ""], "kestrum_info: an empty path given as FILE\n")]
    if geom:
        cases += [([geom, model, "--obj", ""], "kestrum_geom: an empty path given for --obj\n"),
                  ([geom, ""], "kestrum_geom: an empty path given as FILE\n")]
    for command, said in cases:
        result = run(command)
        check(result.returncode == 2 and result.stdout == "" and result.stderr.startswith(said + "usage: "),
              f"{command[1:]}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    check(not (work / "e.ifc").exists(), "a command-line error wrote OUT")


def inputs_that_are_no_regular_file(info, geom, work, model):
    """A pipe or a device as FILE is said to be one, and no store is made of it."""
    store = work / "piped.store"
    cases = [([info, "/dev/stdin"], "status: 1\nschema: -\ninstances: 0\nerrors: 1\n"
              "error: /dev/stdin is not a regular file but a pipe\n", ""),
             ([info, "/dev/zero"], "status: 1\nschema: -\ninstances: 0\nerrors: 1\n"
              "error: /dev/zero is not a regular file but a character device\n", ""),
             ([info, "--store", store, "/dev/stdin"], "",
              "kestrum_info: Cannot read /dev/stdin: /dev/stdin is not a regular file but a pipe\n")]
    if geom:
        cases.append(([geom, "/dev/stdin"], "elements: 0\nerrors: 1\nerror: /dev/stdin is not a regular file but a pipe\n",
                      ""))
    for command, report, said in cases:
        with open(model, "rb") as text:
            feeding = subprocess.Popen(["cat"], stdin=text, stdout=subprocess.PIPE)
            result = run(command, stdin=feeding.stdout)
            feeding.stdout.close()
            feeding.wait()
        check(result.returncode == 1 and result.stdout == report and result.stderr == said,
              f"{command[1:]}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    check(not store.exists(), "a pipe was imported")


def threads_that_cannot_start(info, geom, work, model):
    """Under a limit of one process for the user (a user of its own for a privileged test, whom the
    limit binds), no thread starts: the program says so and leaves nothing. A privileged test also
    lets the program start one thread, and no store's background threads nor conversion threads."""
    folder = work / "no_threads"
    folder.mkdir(mode=0o777)
    folder.chmod(0o777)
    user = None
    if os.geteuid() == 0:
        # A user no other process runs as: the limit counts every process of the user, another
        # test's children as nobody among them.
        unused = 2000000 + os.getpid()
        user = types.SimpleNamespace(pw_uid=unused, pw_gid=unused)

    processes = 1

    def prepare():
        default_signals()
        if user is not None:
            become(user)
        resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
    # The leak check of a sanitized build runs on a thread of its own at exit.
    environment = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    programs = [("kestrum_info", [info, "--store", folder / "st", "--write", folder / "out.ifc", model])]
    if geom:
        programs.append(("kestrum_geom", [geom, model, "--obj", folder / "out.obj"]))
    for name, command in programs:
        result = subprocess.run([str(part) for part in command], capture_output=True, text=True, check=False,
                                preexec_fn=prepare, env=environment)
        check(result.returncode == 1 and result.stdout == "" and result.stderr ==
              f"{name}: Cannot start the thread that cleans up when a signal stops the program: "
              "Resource temporarily unavailable\n",
              f"{name} with no thread to start: exit {result.returncode}\n{result.stdout}{result.stderr}")
    if user is not None:
        # The thread that cleans up, and a child and its own child that place an output for a moment and end.
        processes = 4
        result = subprocess.run([str(part) for part in programs[0][1]], capture_output=True, text=True, check=False,
                                preexec_fn=prepare, env=environment)
        check(result.returncode == 1 and result.stdout == "" and result.stderr ==
              f"kestrum_info: Cannot create a store at {folder / 'st'}: Cannot start the store's background threads: "
              "Resource temporarily unavailable\n",
              f"an import with one thread to start: exit {result.returncode}\n{result.stdout}{result.stderr}")
        if geom:
            result = subprocess.run([str(geom), str(model), "--threads", "4", "--obj", str(folder / "out.obj")],
                                    capture_output=True, text=True, check=False, preexec_fn=prepare, env=environment)
            check(result.returncode == 1 and
                  "\nerror: Cannot start the conversion threads: Resource temporarily unavailable\n" in result.stdout,
                  f"a conversion with one thread to start: exit {result.returncode}\n{result.stdout}{result.stderr}")
    check(os.listdir(folder) == [], f"runs with no thread to start left {os.listdir(folder)}")


def names_in_messages_are_their_bytes(info, geom, work):
    """A FILE whose name is not UTF-8 is named in the messages by its bytes, as given."""
    name = work / os.fsdecode(b"miss\xff\xfe.ifc")
    for program in filter(None, (info, geom)):
        result = subprocess.run([program, name], capture_output=True, check=False)
        check(b'"' + os.fsencode(name) + b'"' in result.stdout and b"\xc3" not in result.stdout,
              f"{program.name} names {name!r} as {result.stdout!r}")


def program_arguments(description, parts=()):
    """The command line of the program tests: the programs, a model for kestrum_geom, the model
    generator and the folder to work in; for a script whose cases run in PARTS, the part to run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--info", required=True, type=Path)
    parser.add_argument("--geom", type=Path)
    parser.add_argument("--geom-model", type=Path)
    parser.add_argument("--generator", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    if parts:
        parser.add_argument("--part", required=True, choices=parts)
    return parser.parse_args()


def generated_models(args, sizes):
    """A fresh, searchable work folder holding a generated model of each size in MB (named by
    `sizes`), and each model as kestrum_info writes it: the folder and lists of paths and texts."""
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    work.chmod(0o755)
    models, written = [], []
    for name, size in sizes:
        model = work / f"{name}.ifc"
        subprocess.run([sys.executable, str(args.generator), "--mb", size, "--seed", "7", str(model)], check=True,
                       capture_output=True)
        expected = work / f"{name}-expected.ifc"
        if run([args.info.resolve(), "--write", expected, model]).returncode != 0:
            sys.exit(f"kestrum_info cannot write {model}")
        models.append(model)
        written.append(expected.read_bytes())
    return work, models, written


def main():
    args = program_arguments(__doc__)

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
    signals_remove_the_hidden_entries(args.info, work, big_model)
    signals_as_the_run_commits(args.info, work, model, expected)
    failures_before_the_renames_change_nothing(args.info, args.geom, work, model)
    outputs_inside_the_store_are_refused(args.info, work, model)
    empty_paths_are_command_line_errors(args.info, args.geom, work, model)
    inputs_that_are_no_regular_file(args.info, args.geom, work, model)
    threads_that_cannot_start(args.info, args.geom, work, model)
    descriptors_are_written_through(args.info, args.geom, args.geom_model, work, model, expected)
    killed_runs_leave_nothing_to_later_ones(args.info, work, model, big_model)
    paths_up_to_the_system_limit_are_placed(args.info, work, model, expected)
    names_in_messages_are_their_bytes(args.info, args.geom, work)
    check(hidden(work) == [], f"{work} holds {hidden(work)}")
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
