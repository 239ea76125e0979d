#!/usr/bin/env python3
"""kestrum_info's and kestrum_geom's outputs against a hostile user and a hostile system: a link
planted in a sticky folder is followed only where the shell would follow it, and OUT is refused
where the shell's `>` is (the kernel's protected files and FIFOs, a link ending in "/", a descriptor
number the caller did not hand over, with openat2 refused by a seccomp filter too, a loop of links,
another process's descriptor of a removed file, a lease, a user namespace); a hidden output swapped for a link
is never written through, nor said to be written; OUT changed right before its check, or a write
that takes nothing, fails the run; a signal during the renames ends the run after them; nothing a run did not make is ever removed, and what a killed or signalled run made is; a
lock that fails, a link, a removal or a replacement behind the run's back, a write-only OUT, a
setgid or another user's DIR, no /proc, Ctrl-C in a shell loop, too few descriptors, append-only
and immutable places, a socket, OUT reaching into DIR by a link or a bind mount, DIR paths near the
system's limit, an in-place OUT cut by an error, a closed descriptor and a FILE that changes are
each met as the system's own rules say. Cases that need root, chattr, a kernel setting, a mount
namespace or a seccomp filter are left out where they cannot be set up, with the reason printed."""

import contextlib
import errno
import itertools
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

from program_outputs import (FAILURES, become, check, content, default_signals, generated_models, hidden,
                             program_arguments, run)

# A bound on every wait for a child, so that nothing hangs; no case depends on how fast it runs.
PATIENCE = 300
# A user no account has, to own planted links and other users' files.
STRANGER = 4242
# Entries a run that loops on its hidden entries makes long before it could end by itself.
RUNAWAY = 200


def privileged():
    return os.geteuid() == 0


def runners():
    """Whom each case runs as: this process, and nobody when this process may switch to it."""
    return [None, pwd.getpwnam("nobody")] if privileged() else [None]


def name_of(user):
    return "self" if user is None else user.pw_name


def owned_folder(path, user, mode=0o755):
    """A new folder at PATH owned by USER (None: this process)."""
    path.mkdir(parents=True)
    path.chmod(mode)
    if user is not None:
        os.chown(path, user.pw_uid, user.pw_gid)
    return path


def give(path, user, stranger=False):
    """Gives PATH to USER (None: this process), or to a user no account has, where this process may."""
    if not privileged():
        return
    if stranger:
        os.lchown(path, STRANGER, STRANGER)
    elif user is not None:
        os.lchown(path, user.pw_uid, user.pw_gid)


def said(result):
    return result.stdout + result.stderr


def shown(result):
    """What a failed case shows of a run: its error stream and the end of its report."""
    return result.stderr + result.stdout[-300:]


def reads(pid, path):
    """Whether the process PID holds the file at PATH open."""
    wanted = os.stat(path)
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            held = os.stat(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if (held.st_dev, held.st_ino) == (wanted.st_dev, wanted.st_ino):
            return True
    return False


def wait_until(ready, child):
    """Polls READY while CHILD runs, for at most PATIENCE seconds; whether it became true."""
    deadline = time.monotonic() + PATIENCE
    while child.poll() is None and time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(0.01)
    return False


def run_changed_midway(command, model, change, user=None):
    """Runs COMMAND, stops it once it has MODEL open (it is reading it), does CHANGE and lets it go
    on: the completed process, or None when the run ended before it was seen reading."""
    def prepare():
        default_signals()
        if user is not None:
            become(user)
    child = subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=prepare)
    seen = wait_until(lambda: reads(child.pid, model), child)
    if seen:
        child.send_signal(signal.SIGSTOP)
        _, status = os.waitpid(child.pid, os.WUNTRACED)
        seen = os.WIFSTOPPED(status)
        if not seen:
            child.returncode = os.waitstatus_to_exitcode(status)
    if seen:
        try:
            change()
        finally:
            child.send_signal(signal.SIGCONT)
    elif child.returncode is None:
        child.kill()
    try:
        stdout, stderr = child.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr) if seen else None


@contextlib.contextmanager
def kernel_settings(**values):
    """The fs.* settings VALUES (name=value) set where this process may set them, and restored after:
    yields why they could not be set, or None."""
    before, reason = {}, None
    try:
        for name, value in values.items():
            setting = Path("/proc/sys/fs") / name
            text = setting.read_text()
            setting.write_text(f"{value}\n")
            before[setting] = text
    except OSError as error:
        reason = f"fs.{name} cannot be set here ({error.strerror})"
    try:
        yield reason
    finally:
        for setting, text in before.items():
            setting.write_text(text)


def planted_links_are_followed_as_the_shell_follows_them(info, geom, geom_model, work, model):
    """A link planted by another user in a sticky world-writable folder, leading to the victim's
    file: each program run by root and by the victim does what `sh -c 'echo x > LINK'` does for
    the same user, and says the shell's reason when that is refused."""
    if not privileged():
        print("not privileged: no other user can plant a link, the planted-link cases are left out")
        return
    victim = pwd.getpwnam("nobody")
    programs = [("kestrum_info", "report.ifc", lambda out: [info, "--write", out, model])]
    if geom:
        programs.append(("kestrum_geom", "report.obj", lambda out: [geom, geom_model, "--obj", out]))
    with kernel_settings(protected_symlinks=1) as reason:
        if reason is not None:
            print(f"{reason}: links are compared with the shell under the setting as it is")
        for user in (None, victim):
            for program, name, command in programs:
                place = work / f"planted-{program}-{name_of(user)}"
                sticky = owned_folder(place / "stk", None, 0o1777)
                notes = owned_folder(place / "home", victim) / "notes.txt"
                link = sticky / name
                link.symlink_to(notes)
                os.lchown(link, STRANGER, STRANGER)
                outcomes = []
                for attempt in (["sh", "-c", 'echo x > "$0"', link], command(link)):
                    notes.write_text("notes\n")
                    os.chown(notes, victim.pw_uid, victim.pw_gid)
                    result = run(attempt, user=user)
                    outcomes.append((result.returncode == 0, notes.read_text() != "notes\n", result))
                shell, ran = outcomes
                check(shell[:2] == ran[:2] and link.is_symlink(),
                      f"{program} by {name_of(user)} through a planted link: the shell exits "
                      f"{shell[2].returncode} and {'changes' if shell[1] else 'keeps'} the file, the program exits "
                      f"{ran[2].returncode} and {'changes' if ran[1] else 'keeps'} it\n{shown(ran[2])}")
                if not shell[0]:
                    reason = shell[2].stderr.strip().rsplit(": ", 1)[-1]
                    check(reason in said(ran[2]), f"{program} by {name_of(user)} refused the planted link without "
                                                  f"the shell's reason {reason!r}:\n{shown(ran[2])}")
                check(sorted(os.listdir(sticky)) == [name], f"{program} left {sorted(os.listdir(sticky))} in {sticky}")


def shell_compared(program, what, user, shell, ran):
    """Checks that PROGRAM run as USER did what the shell did with the same OUT: both wrote it, or
    both were refused and the program said the shell's reason."""
    check((shell.returncode == 0) == (ran.returncode == 0),
          f"{program} by {name_of(user)} with {what}: the shell exits {shell.returncode}, the program "
          f"{ran.returncode}\n{shown(ran)}")
    if shell.returncode != 0:
        reason = shell.stderr.strip().rsplit(": ", 1)[-1]
        check(reason in said(ran), f"{program} by {name_of(user)} with {what} refused without the shell's reason "
                                   f"{reason!r}:\n{shown(ran)}")


def writes_the_kernel_refuses_are_refused(info, geom, geom_model, work, model):
    """Another user's regular file and FIFO in a sticky folder everybody may write, with
    fs.protected_regular and fs.protected_fifos off, then at 2 and 1: each program, run by root
    and by nobody, writes where `sh -c 'echo x > OUT'` writes for the same user and is refused with
    the shell's reason where the kernel refuses the shell. The regular file is nobody's (another
    user's to root), the FIFO a user's no account has (another user's to both)."""
    if not privileged():
        print("not privileged: no other user's file can be made, the cases of protected files are left out")
        return
    nobody = pwd.getpwnam("nobody")
    programs = [("kestrum_info", ".ifc", lambda out: [info, "--write", out, model])]
    if geom:
        programs.append(("kestrum_geom", ".obj", lambda out: [geom, geom_model, "--obj", out]))
    for regular, fifos in ((0, 0), (2, 1)):
        with kernel_settings(protected_regular=regular, protected_fifos=fifos) as reason:
            if reason is not None:
                print(f"{reason}: the cases under fs.protected_regular={regular} are left out")
                continue
            for user, (program, extension, command), kind in itertools.product(
                    (None, nobody), programs, ("regular", "fifo")):
                what = f"another user's {kind} under fs.protected_regular={regular}, fs.protected_fifos={fifos}"
                sticky = owned_folder(work / f"protected-{regular}-{program}-{name_of(user)}-{kind}", None, 0o1777)
                out = sticky / f"out{extension}"
                outcomes = []
                for attempt in (["sh", "-c", 'echo x > "$0"', out], command(out)):
                    out.unlink(missing_ok=True)
                    if kind == "regular":
                        out.write_text("old\n")
                        os.chown(out, nobody.pw_uid, nobody.pw_gid)
                    else:
                        os.mkfifo(out)
                        os.chown(out, STRANGER, STRANGER)
                    out.chmod(0o666)
                    reader = subprocess.Popen(["cat", str(out)], stdout=subprocess.DEVNULL) if kind == "fifo" else None
                    outcomes.append(run(attempt, user=user))
                    if reader is not None:
                        reader.kill()
                        reader.wait()
                shell_compared(program, what, user, *outcomes)
                check(hidden(sticky) == [], f"{program} by {name_of(user)} with {what} left {hidden(sticky)}")


def links_ending_in_a_slash_are_refused(info, geom, geom_model, work, model):
    """A link whose text ends in "/", to nothing or to a file: each program does what `sh -c
    'echo x > LINK'` does, and makes no file where the link leads."""
    programs = [("kestrum_info", ".ifc", lambda out: [info, "--write", out, model])]
    if geom:
        programs.append(("kestrum_geom", ".obj", lambda out: [geom, geom_model, "--obj", out]))
    for (program, extension, command), existing in itertools.product(programs, (False, True)):
        folder = work / f"slash-{program}-{existing}"
        folder.mkdir()
        target = folder / f"target{extension}"
        if existing:
            target.write_text("old\n")
        (folder / f"link{extension}").symlink_to(f"{target.name}/")
        outcomes = [run(attempt) for attempt in (["sh", "-c", 'echo x > "$0"', folder / f"link{extension}"],
                                                 command(folder / f"link{extension}"))]
        shell_compared(program, f"a link to {'a file' if existing else 'nothing'} ending in /", None, *outcomes)
        check(content(target) == (b"old\n" if existing else None) and sorted(os.listdir(folder)) ==
              sorted([f"link{extension}"] + ([target.name] if existing else [])),
              f"{program} through a link ending in / left {sorted(os.listdir(folder))}")


def clean_up_removes_only_what_runs_made(info, work, model, expected):
    """Entries named like a run's hidden ones but not made by a run as it makes them, the programs'
    own outputs of such names included, outlive later runs in the same folder."""
    for user in runners():
        folder = owned_folder(work / f"not-ours-{name_of(user)}", user, 0o777)
        planted = {
            ".thesis.tex.writing-2024-cafe": "thesis\n",
            ".photos.importing-2019-a/photo.jpg": "photo\n",
            ".photos.importing-2019-a/bob.txt": "bob's\n",
            ".x.kestrum-import-0123456789abcdef/kept.txt": "no mark\n",
        }
        if privileged():
            # Marked as a killed import's, but another user's.
            planted.update({".y.kestrum-import-fedcba9876543210/.kestrum-import-fedcba9876543210": "",
                            ".y.kestrum-import-fedcba9876543210/bob.txt": "bob's\n"})
        for name, text in planted.items():
            path = folder / name
            path.parent.mkdir(exist_ok=True)
            path.write_text(text)
        # Another user's files, and a folder of another user that has the mark, are not the runner's.
        for path in folder.rglob("*"):
            strangers = path.name == "bob.txt" or path.relative_to(folder).parts[0].startswith(".y.")
            give(path, None if strangers else user, stranger=strangers)
        runs = [["--write", folder / ".model.writing-2024-12", model], ["--store", folder / ".db.importing-1-0", model],
                ["--write", folder / "out.ifc", model], ["--store", folder / "st", model]]
        for arguments in runs:
            result = run([info, *arguments], user=user)
            check(result.returncode == 0,
                  f"{arguments[:2]} as {name_of(user)}: exit {result.returncode}\n{shown(result)}")
        for name, text in planted.items():
            check(content(folder / name) == text.encode(), f"{name} did not outlive later runs as {name_of(user)}")
        check(content(folder / ".model.writing-2024-12") == expected,
              f"the output .model.writing-2024-12 did not outlive a later run as {name_of(user)}")
        check(run([info, "--store", folder / ".db.importing-1-0"]).returncode == 0,
              f"the store .db.importing-1-0 did not outlive a later run as {name_of(user)}")


FAILING_FLOCK = """#include <errno.h>
int flock(int descriptor, int operation) {
    (void)descriptor;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
"""


def run_watched(command, folder, env):
    """Runs COMMAND; one that keeps making entries in FOLDER, as a loop would, is killed. The
    completed process, or None when it was killed."""
    child = subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, preexec_fn=default_signals)
    runaway = wait_until(lambda: len(os.listdir(folder)) > RUNAWAY, child)
    if runaway or child.poll() is None:
        child.kill()
    stdout, stderr = child.communicate()
    return None if runaway else subprocess.CompletedProcess(command, child.returncode, stdout, stderr)


def preloaded(work, name, source):
    """The environment of a run with SOURCE built and preloaded, or None, with the reason printed,
    where no shared object can be built."""
    (work / f"{name}.c").write_text(source)
    library = work / f"{name}.so"
    built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(work / f"{name}.c"), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        print(f"no shared object can be built here ({built.stderr.strip()}): the cases with {name} are left out")
        return None
    # A sanitized program wants its run-time library first; the preloaded one is harmless before it.
    return dict(os.environ, LD_PRELOAD=str(library),
                ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))


def failing_locks_end_the_run(info, work, model, expected):
    """With flock failing as it does on a network file system without its lock service (ENOLCK),
    a write, which needs no lock, succeeds, and an import ends, saying why, leaving nothing."""
    env = preloaded(work, "failing_flock", FAILING_FLOCK)
    if env is None:
        return
    out = work / "no-locks-write" / "out.ifc"
    out.parent.mkdir()
    result = run_watched([info, "--write", out, model], out.parent, env)
    check(result is not None and result.returncode == 0 and content(out) == expected,
          "--write with a failing flock " + ("kept making entries" if result is None else
                                              f"exits {result.returncode}\n{shown(result)}"))
    store = work / "no-locks-store" / "st"
    store.parent.mkdir()
    result = run_watched([info, "--store", store, model], store.parent, env)
    check(result is not None and result.returncode == 1 and
          f"Cannot create a store at {store}: " in result.stderr and os.strerror(errno.ENOLCK) in result.stderr,
          "--store with a failing flock " + ("kept making entries" if result is None else
                                              f"exits {result.returncode}\n{shown(result)}"))
    for folder, left in ((out.parent, ["out.ifc"]), (store.parent, [])):
        check(sorted(os.listdir(folder)) == left, f"a run with a failing flock left {len(os.listdir(folder))} entries "
                                                  f"in {folder.name}")


# The start of a preloaded library: AFTER_CALL(name, parameters, arguments, after) defines the call
# `name`, which makes the real call and then runs the statement `after`.
AFTER_REAL_CALL = """#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define AFTER_CALL(name, parameters, arguments, after)                             \\
    int name parameters {                                                          \\
        int (*real) parameters = (int (*) parameters)dlsym(RTLD_NEXT, #name);      \\
        const int result = real arguments;                                         \\
        after;                                                                     \\
        return result;                                                             \\
    }
"""


# The start of a preloaded library's openat(), whose variable arguments AFTER_CALL cannot declare:
# the library defines before_open(), whose -1 fails the call with its errno, and after_open(),
# which is given the real call's result and returns the call's.
OPENAT_AROUND = AFTER_REAL_CALL + """#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int before_open(int folder, const char* name, int flags);
static int after_open(int result, int folder, const char* name, int flags);

int openat(int folder, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    if (before_open(folder, name, flags) < 0) {
        return -1;
    }
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return after_open(real(folder, name, flags, mode), folder, name, flags);
}
"""


# Counts the calls that place a store, and the syncs of the store's library as it makes the store,
# and kills the process right after call KESTRUM_KILL_AFTER.
KILL_AFTER_CALL = AFTER_REAL_CALL + """
static void counted(void) {
    static long calls;
    const char* after = getenv("KESTRUM_KILL_AFTER");
    if (after != NULL && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == atol(after)) {
        raise(SIGKILL);
    }
}

AFTER_CALL(mkdirat, (int folder, const char* name, mode_t mode), (folder, name, mode), counted())
AFTER_CALL(renameat, (int from, const char* name, int to, const char* target), (from, name, to, target), counted())
AFTER_CALL(unlinkat, (int folder, const char* name, int flags), (folder, name, flags), counted())
AFTER_CALL(fchmod, (int descriptor, mode_t mode), (descriptor, mode), counted())
AFTER_CALL(fchown, (int descriptor, uid_t user, gid_t group), (descriptor, user, group), counted())
AFTER_CALL(flock, (int descriptor, int operation), (descriptor, operation), counted())
AFTER_CALL(fsync, (int descriptor), (descriptor), counted())
AFTER_CALL(fdatasync, (int descriptor), (descriptor), counted())
"""


def kills_at_each_step_leave_what_the_next_import_removes(info, work, model, first_step, stride):
    """An import killed right after each step that places its store, from FIRST_STEP on every
    STRIDE steps, until one runs to its end: whatever hidden entry the killed run left, the next
    import in the folder removes."""
    env = preloaded(work, "kill_after_call", KILL_AFTER_CALL)
    if env is None:
        return
    folder = work / "killed-at-each-step"
    step = 0
    for step in range(first_step, 200, stride):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        killed = subprocess.run([str(info), "--store", str(folder / "st"), str(model)], capture_output=True,
                                env=dict(env, KESTRUM_KILL_AFTER=str(step)), preexec_fn=default_signals)
        if killed.returncode != -signal.SIGKILL:
            check(killed.returncode == 0, f"an import counting its steps exits {killed.returncode}")
            break
        result = run([info, "--store", folder / "next", model])
        check(result.returncode == 0 and hidden(folder) == [],
              f"after an import killed at step {step}, the next one exits {result.returncode} and leaves "
              f"{hidden(folder)}")
    check(step > 3, f"an import took {step} counted steps")


# Plays another user who may write DIR's folder: right after the program makes its hidden store
# folder (KESTRUM_SWAP_AT=made) or first gives a file its mode once the store is made in it
# (KESTRUM_SWAP_AT=filled), moves that folder to "<its name>.away" and puts in its place a link to
# KESTRUM_SWAP_LINK, or the folder KESTRUM_SWAP_FOLDER.
SWAP_AFTER_CALL = AFTER_REAL_CALL + """#include <fcntl.h>
#include <stdio.h>
#include <string.h>

static int made_in = -1;
static char made[4096];

static void swapped(const char* moment) {
    const char* at = getenv("KESTRUM_SWAP_AT");
    if (made_in < 0 || at == NULL || strcmp(at, moment) != 0) {
        return;
    }
    const int in = made_in;
    made_in = -2;
    char away[4200];
    snprintf(away, sizeof away, "%s.away", made);
    renameat(in, made, in, away);
    if (getenv("KESTRUM_SWAP_LINK") != NULL) {
        symlinkat(getenv("KESTRUM_SWAP_LINK"), in, made);
    } else {
        renameat(AT_FDCWD, getenv("KESTRUM_SWAP_FOLDER"), in, made);
    }
}

static void noted(int folder, const char* name) {
    if (made_in == -1 && strstr(name, ".kestrum-import-") != NULL && strlen(name) < sizeof made) {
        made_in = folder;
        strcpy(made, name);
    }
    swapped("made");
}

AFTER_CALL(mkdirat, (int folder, const char* name, mode_t mode), (folder, name, mode), noted(folder, name))
AFTER_CALL(fchmod, (int descriptor, mode_t mode), (descriptor, mode), swapped((mode & 07777) == 0644 ? "filled" : ""))
"""


def swapped_store_folders_lead_nowhere(info, work, model, expected):
    """Another user who may write DIR's folder swaps the run's hidden store folder for a link to an
    empty folder or to nothing as it is made, or for a folder holding another store once the store
    is made: the link's target stays as it was, DIR stays as it was or holds the whole store, and
    what the run made is not left anywhere."""
    env = preloaded(work, "swap_after_call", SWAP_AFTER_CALL)
    if env is None:
        return
    other = work / "other-model.ifc"
    other.write_text(model.read_text().replace("'Doe'", "'Roe'", 1))
    cases = [("a link to an empty folder", "made", "target"), ("a link to nothing", "made", "nothing"),
             ("a folder swapped in after the store is made", "filled", None)]
    for user in runners():
        for what, moment, target_name in cases:
            folder = owned_folder(work / f"swapped-{name_of(user)}-{moment}-{target_name}", user)
            store = owned_folder(owned_folder(folder / "dir", user) / "st", user)
            target = folder / (target_name or "planted")
            if target_name == "target":
                owned_folder(target, user, 0o700)
            elif target_name is None:
                check(run([info, "--store", target, other]).returncode == 0, "the planted store was not made")
                give(target, user)
                for path in target.iterdir():
                    give(path, user)
            planted = sorted(os.listdir(target)) if target.exists() else None
            swap = {"KESTRUM_SWAP_AT": moment}
            swap.update({"KESTRUM_SWAP_LINK": str(target)} if target_name else {"KESTRUM_SWAP_FOLDER": str(target)})
            result = run([info, "--store", store, model], user=user, env=dict(env, **swap))
            case = f"{what}, as {name_of(user)}: exit {result.returncode}"
            if target_name:
                check((sorted(os.listdir(target)) if target.exists() else None) == planted,
                      f"{case}, the link's target changed\n{shown(result)}")
            if os.listdir(store):
                written = run([info, "--store", store, "--write", folder / "st.ifc"])
                check(written.returncode == 0 and content(folder / "st.ifc") == expected,
                      f"{case}, DIR holds neither nothing nor the whole store\n{shown(result)}")
            # What the run made may lie only in DIR; the other user's entries stay as they were.
            hidden_here = [folder / "dir" / name for name in hidden(folder / "dir")]
            left = [path for top in hidden_here for path in [top, *top.rglob("*")]
                    if path.is_file() and (top == path or top.name.endswith(".away"))]
            check(left == [], f"{case}, the run left {[path.name for path in left]}\n{shown(result)}")
            swapped_in = [path for path in hidden_here if path.is_symlink() or not path.name.endswith(".away")]
            check(target_name is not None or [sorted(os.listdir(path)) for path in swapped_in] == [planted],
                  f"{case}, the folder swapped in did not stay as it was")


# Asks for SIGTERM right after a hidden entry is made (KESTRUM_SIGNAL_AFTER_MAKING), or right after
# an entry is given the mode KESTRUM_SIGNAL_AT_MODE, and gives the program's signal thread time to act
# before the caller goes on.
SIGNAL_AFTER_CALL = AFTER_REAL_CALL + """
// The signal thread takes the signal while the caller waits here, and ends the program at once or,
// where the caller holds what it needs, before anything is renamed into place.
static void signalled(int wanted) {
    if (wanted) {
        kill(getpid(), SIGTERM);
        usleep(500000);
    }
}

static int at_mode(mode_t mode) {
    const char* at = getenv("KESTRUM_SIGNAL_AT_MODE");
    return at != NULL && (long)(mode & 07777) == strtol(at, NULL, 8);
}

AFTER_CALL(linkat, (int from, const char* name, int to, const char* target, int flags),
           (from, name, to, target, flags), signalled(getenv("KESTRUM_SIGNAL_AFTER_MAKING") != NULL))
AFTER_CALL(mkdirat, (int folder, const char* name, mode_t mode), (folder, name, mode),
           signalled(getenv("KESTRUM_SIGNAL_AFTER_MAKING") != NULL))
AFTER_CALL(fchmod, (int descriptor, mode_t mode), (descriptor, mode), signalled(at_mode(mode)))
"""


def signals_at_placing_steps_leave_nothing(info, work, model):
    """SIGTERM right after the hidden output is linked or the hidden store folder is made, and right
    after the store folder got the rights of the empty read-only DIR it replaces (which do not let
    its owner remove entries): each run ends by the signal and leaves its folder as it was."""
    env = preloaded(work, "signal_after_call", SIGNAL_AFTER_CALL)
    if env is None:
        return
    folder = work / "signalled-when-made"
    folder.mkdir()
    out = folder / "out.ifc"
    out.write_bytes(b"old\n")
    for option, place in (("--write", out), ("--store", folder / "st")):
        result = subprocess.run([str(info), option, str(place), str(model)], capture_output=True,
                                env=dict(env, KESTRUM_SIGNAL_AFTER_MAKING="1"), preexec_fn=default_signals)
        if option == "--write" and result.returncode == 0:
            print("no nameless file can be made here: the signalled --write is left out")
            out.write_bytes(b"old\n")
            continue
        check(result.returncode == -signal.SIGTERM and os.listdir(folder) == ["out.ifc"] and content(out) == b"old\n",
              f"{option} signalled right after making its hidden entry: exit {result.returncode}, "
              f"{sorted(os.listdir(folder))} left")
    # Root may remove entries whatever the rights: the user is one who may not.
    user = pwd.getpwnam("nobody") if privileged() else None
    parent = owned_folder(work / "signalled-read-only", user)
    store = owned_folder(parent / "st", user, 0o555)
    result = run([info, "--store", store, model], user=user, env=dict(env, KESTRUM_SIGNAL_AT_MODE="555"))
    check(result.returncode == -signal.SIGTERM and os.listdir(parent) == ["st"] and os.listdir(store) == [],
          f"--store into a read-only empty DIR signalled after the rights were given: exit {result.returncode}, "
          f"{sorted(os.listdir(parent))} left")


# Sends SIGTERM right after a rename onto a name that is not hidden, that is a rename into place,
# and gives the program's signal thread time to act before the caller goes on.
SIGNAL_AT_RENAME = AFTER_REAL_CALL + """
AFTER_CALL(renameat, (int from, const char* name, int to, const char* target), (from, name, to, target),
           if (target[0] != '.') { kill(getpid(), SIGTERM); usleep(200000); })
"""


def signals_during_the_renames_end_the_run_after_them(info, work, model, expected):
    """SIGTERM while the commit renames its outputs into place: the renames are done, and then the
    run ends by the signal, so that a calling shell stops; every output is whole in place."""
    env = preloaded(work, "signal_at_rename", SIGNAL_AT_RENAME)
    if env is None:
        return
    folder = work / "signalled-at-rename"
    folder.mkdir()
    (folder / "out.ifc").write_text("old\n")
    for arguments in (["--write", folder / "out.ifc"], ["--store", folder / "st", "--write", folder / "new.ifc"]):
        result = subprocess.run([str(part) for part in (info, *arguments, model)], capture_output=True, env=env,
                                preexec_fn=default_signals)
        check(result.returncode == -signal.SIGTERM and content(arguments[-1]) == expected and hidden(folder) == [],
              f"{arguments[0]} signalled at its rename into place: exit {result.returncode}, "
              f"{sorted(os.listdir(folder))} in the folder")
    check(run([info, "--store", folder / "st"]).returncode == 0, "the store signalled at its rename does not open")


# As an attacker who may write OUT's folder, swaps each hidden file the program makes (or links a
# nameless file to) for a link to KESTRUM_LINK_TARGET; with KESTRUM_NO_NAMELESS_FILES, makes O_TMPFILE
# fail, as on a file system without nameless files.
SWAPPED_HIDDEN_FILES = OPENAT_AROUND + """
static void swapped(int result, int folder, const char* name) {
    char moved[4096];
    if (result >= 0 && strstr(name, ".kestrum-") != NULL &&
        snprintf(moved, sizeof moved, "%s.moved", name) < (int)sizeof moved) {
        renameat(folder, name, folder, moved);
        symlinkat(getenv("KESTRUM_LINK_TARGET"), folder, name);
    }
}

static int before_open(int folder, const char* name, int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("KESTRUM_NO_NAMELESS_FILES") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

static int after_open(int result, int folder, const char* name, int flags) {
    if ((flags & O_CREAT) != 0) {
        swapped(result, folder, name);
    }
    return result;
}

AFTER_CALL(linkat, (int from, const char* name, int to, const char* target, int flags),
           (from, name, to, target, flags), swapped(result, to, target))
"""


def hidden_files_swapped_for_links_are_not_written_through(info, geom, geom_model, work, model):
    """The hidden output swapped for a link to another file right after it is made (where no
    nameless file can be made) or linked: each program writes what it made through its own
    descriptor, the link's target stays as it was, and the run fails, saying that what its rename
    put in place of OUT is not its file."""
    env = preloaded(work, "swapped_hidden_files", SWAPPED_HIDDEN_FILES)
    if env is None:
        return
    programs = [("kestrum_info", ".ifc", lambda out: [info, "--write", out, model])]
    if geom:
        programs.append(("kestrum_geom", ".obj", lambda out: [geom, geom_model, "--obj", out]))
    for (program, extension, command), nameless in itertools.product(programs, (False, True)):
        folder = work / f"swapped-hidden-{program}-{nameless}"
        folder.mkdir()
        target = work / f"swapped-target-{program}-{nameless}.txt"
        target.write_text("target\n")
        what = f"{program} with its hidden output swapped for a link {'after' if nameless else 'as'} it is made"
        swap = dict(env, KESTRUM_LINK_TARGET=str(target), **({} if nameless else {"KESTRUM_NO_NAMELESS_FILES": "1"}))
        result = run(command(folder / f"out{extension}"), env=swap)
        check(target.read_text() == "target\n" and result.returncode == 1 and
              f"Cannot write {folder / f'out{extension}'}: the rename put another entry in place of the run's file"
              in result.stderr,
              f"{what}: exit {result.returncode}, the link's target "
              f"{'kept' if target.read_text() == 'target' + chr(10) else 'written'}\n{shown(result)}")


def outputs_changed_behind_the_run(info, work, big_model, expected):
    """While the run reads FILE: OUT (0600) swapped for a link to a 0644 file, OUT removed, a FIFO
    OUT replaced by a regular file. What replaces OUT is never more open than OUT was; a removed
    OUT is made again as `touch` makes it; the regular file is not written into."""
    folder = work / "behind"
    folder.mkdir()
    out = folder / "out.ifc"
    target = folder / "target.txt"
    fifo = folder / "fifo.ifc"
    old = b"old bytes of a regular file\n" * 50000

    def swap_for_link():
        (folder / "out.tmp").symlink_to(target.name)
        os.rename(folder / "out.tmp", out)

    def replace_fifo():
        fifo.unlink()
        fifo.write_bytes(old)

    touched = folder / "touched"
    subprocess.run(["touch", str(touched)], check=True)
    cases = [("swapped for a link", out, swap_for_link), ("removed", out, out.unlink), ("a FIFO", fifo, replace_fifo)]
    for what, path, change in cases:
        out.unlink(missing_ok=True)
        out.write_text("old\n")
        out.chmod(0o600)
        target.write_text("target\n")
        target.chmod(0o644)
        if path == fifo:
            os.mkfifo(fifo)
        result = run_changed_midway([info, "--write", path, big_model], big_model, change)
        if result is None:
            check(False, f"OUT {what}: the run ended before it was seen reading")
            continue
        if path == fifo:
            check(result.returncode == 1 and content(fifo) == old,
                  f"a FIFO OUT replaced by a regular file: exit {result.returncode}, the file "
                  f"{'kept' if content(fifo) == old else 'was written into'}\n{shown(result)}")
            fifo.unlink()
            continue
        check(result.returncode == 0 and content(out) == expected and not out.is_symlink(),
              f"OUT {what}: exit {result.returncode}\n{shown(result)}")
        if out.exists():
            mode, made = stat.S_IMODE(out.lstat().st_mode), stat.S_IMODE(touched.stat().st_mode)
            allowed = made if what == "removed" else 0o600
            check(mode == allowed, f"OUT {what} became mode {mode:o}, not {allowed:o}")
        check(target.read_text() == "target\n", f"OUT {what} wrote the link's target")
        check(hidden(folder) == [], f"OUT {what} left {hidden(folder)}")


# Changes OUT (the first name the program opens for writing, not a hidden one) right before that
# open: KESTRUM_CHANGE=remove removes it, =file puts a regular file holding "kept" in its place.
CHANGE_BEFORE_OPEN = OPENAT_AROUND + """
static int before_open(int folder, const char* name, int flags) {
    static int changed;
    const char* change = getenv("KESTRUM_CHANGE");
    if (change != NULL && !changed && (flags & O_ACCMODE) == O_WRONLY && (flags & O_TMPFILE) != O_TMPFILE &&
        name[0] != '.') {
        changed = 1;
        unlinkat(folder, name, 0);
        if (strcmp(change, "file") == 0) {
            const int made = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            write(made, "kept\\n", 5);
            close(made);
        }
    }
    return 0;
}

static int after_open(int result, int folder, const char* name, int flags) {
    return result;
}
"""


def outputs_changed_at_their_check(info, work, model):
    """OUT removed, or a FIFO OUT replaced by a regular file, between its placement and the open
    that checks it: the run is refused, saying so, and makes nothing in its place (in a sticky
    folder, where that open may create, it removes what it made)."""
    env = preloaded(work, "change_before_open", CHANGE_BEFORE_OPEN)
    if env is None:
        return
    for kind, change, mode in (("regular", "remove", 0o755), ("regular", "remove", 0o1777), ("fifo", "remove", 0o755),
                               ("fifo", "file", 0o755)):
        folder = owned_folder(work / f"changed-at-check-{kind}-{change}-{mode:o}", None, mode)
        out = folder / "out.ifc"
        if kind == "regular":
            out.write_text("old\n")
        else:
            os.mkfifo(out)
        result = run([info, "--write", out, model], env=dict(env, KESTRUM_CHANGE=change))
        check(result.returncode == 1 and f"Cannot write {out}: it changed during the run" in result.stderr and
              os.listdir(folder) == (["out.ifc"] if change == "file" else []) and
              (change != "file" or content(out) == b"kept\n"),
              f"a {kind} OUT changed ({change}) before its check in a {mode:o} folder: exit {result.returncode}, "
              f"left {sorted(os.listdir(folder))}\n{shown(result)}")


# Answers 0 to every write of bytes to a descriptor past the standard streams, as a faulty FUSE
# server may.
WRITES_TAKE_NOTHING = """#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/types.h>

ssize_t write(int descriptor, const void* bytes, size_t count) {
    if (descriptor > 2 && count > 0) {
        return 0;
    }
    ssize_t (*real)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    return real(descriptor, bytes, count);
}
"""


def writes_that_take_nothing_fail(info, work, model):
    """A write answered with 0 fails the run with an I/O error, OUT as it was, where it was asked
    again for ever before (a watchdog ends such a run)."""
    env = preloaded(work, "writes_take_nothing", WRITES_TAKE_NOTHING)
    if env is None:
        return
    folder = work / "writes-take-nothing"
    folder.mkdir()
    out = folder / "out.ifc"
    out.write_text("old\n")
    try:
        result = subprocess.run([str(info), "--write", str(out), str(model)], capture_output=True, text=True, env=env,
                                timeout=PATIENCE, preexec_fn=default_signals)
    except subprocess.TimeoutExpired:
        result = None
    check(result is not None and result.returncode == 1 and
          f"Cannot write {out}: {os.strerror(errno.EIO)}" in result.stdout and os.listdir(folder) == ["out.ifc"] and
          content(out) == b"old\n", "writes that take nothing: " + ("the run never ended" if result is None else
                                                                   f"exit {result.returncode}\n{shown(result)}"))


# Holds a read lease on the file argv[1] and gives it up when the lease is broken (SIGIO).
LEASE_HOLDER = """import fcntl, os, signal, sys
descriptor = os.open(sys.argv[1], os.O_RDONLY)
signal.signal(signal.SIGIO, lambda *_: (fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_UNLCK), os._exit(0)))
try:
    fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as error:
    print(error.strerror, flush=True)
    os._exit(1)
print("held", flush=True)
while True:
    signal.pause()
"""


def leased_outputs_are_written(info, work, model, expected):
    """Another process of the user holds a read lease on OUT (as a file server may): the program
    waits, as the shell's `>` does, for it to be given up, and replaces OUT."""
    for user in runners():
        folder = owned_folder(work / f"leased-{name_of(user)}", user)
        out = folder / "out.ifc"
        out.write_text("old\n")
        give(out, user)

        def prepare():
            default_signals()
            if user is not None:
                become(user)
        # An interpreter every user may run, where this one lies in a private folder.
        python = next((path for path in ("/usr/bin/python3", sys.executable) if os.access(path, os.X_OK)))
        holder = subprocess.Popen([python, "-c", LEASE_HOLDER, str(out)], stdout=subprocess.PIPE, text=True,
                                  preexec_fn=prepare)
        state = holder.stdout.readline().strip()
        if state != "held":
            print(f"no read lease can be taken on {out} as {name_of(user)} ({state}): the lease case is left out")
            holder.wait()
            continue
        result = run([info, "--write", out, model], user=user)
        holder.kill()
        holder.wait()
        check(result.returncode == 0 and content(out) == expected,
              f"a leased OUT as {name_of(user)}: exit {result.returncode}\n{shown(result)}")


# Hides /proc, in a mount namespace of the process's own, as the program starts: a sanitized program
# reads its options and its stack's bounds there first (without them it would take the stack an
# exception unwound for a fault), and its leak check, which needs /proc at the end, is left off.
PROC_HIDDEN_AT_START = """#include <stdlib.h>
#include <sys/mount.h>

__attribute__((constructor)) static void hidden(void) {
    if (mount("none", "/proc", "tmpfs", 0, NULL) != 0) {
        abort();
    }
}
"""


def user_namespaces_decide_the_sticky_rule_first(info, work, model):
    """In a user namespace of its own (`unshare -r`), where CAP_FOWNER is effective but counts only
    for an entry whose owner and group are mapped: another user's OUT or empty DIR in another user's
    sticky folder is refused before the work, as the kernel would refuse the rename after it; without
    /proc too, where no map can be read and the owner shows as the overflow id."""
    if not privileged():
        print("not privileged: no other user's sticky folder can be made, the user-namespace cases are left out")
        return
    sticky = owned_folder(work / "namespaced", None, 0o1777)
    os.chown(sticky, STRANGER, STRANGER)
    out = sticky / "out.ifc"
    out.write_text("old\n")
    out.chmod(0o666)
    store = owned_folder(sticky / "st", None, 0o777)
    for path in (out, store):
        os.chown(path, STRANGER, STRANGER)
    # Preloaded only in the namespace, never in `unshare` itself.
    hidden = preloaded(work, "proc_hidden_at_start", PROC_HIDDEN_AT_START)
    hiding = hidden and [f"LD_PRELOAD={hidden['LD_PRELOAD']}", f"ASAN_OPTIONS={hidden['ASAN_OPTIONS']}:detect_leaks=0"]
    for user in runners():
        probe = run(["unshare", "-r", "true"], user=user)
        if probe.returncode != 0:
            print(f"no user namespace for {name_of(user)} ({probe.stderr.strip()}): its cases are left out")
            continue
        without_proc = None if hiding is None else ["unshare", "-r", "--mount", "env", *hiding]
        if without_proc and run([*without_proc, info, "--write", "", model], user=user).returncode != 2:
            print(f"/proc cannot be hidden in a user namespace as {name_of(user)}: that case is left out")
            without_proc = None
        for option, prefix in itertools.product(("--write", "--store"), filter(None, (["unshare", "-r"], without_proc))):
            result = run([*prefix, info, option, out if option == "--write" else store, model], user=user)
            check(result.returncode == 1 and result.stdout == "" and f"the folder {sticky} is sticky" in result.stderr
                  and sorted(os.listdir(sticky)) == ["out.ifc", "st"] and content(out) == b"old\n" and
                  os.listdir(store) == [], f"{option} in a user namespace as {name_of(user)}"
                                           f"{' without /proc' if prefix is without_proc else ''}: exit "
                                           f"{result.returncode}, left {sorted(os.listdir(sticky))}\n{shown(result)}")


def rights_of_outputs(info, work, model, expected):
    """A write-only OUT of the user running the program is replaced; a store in an existing empty
    DIR is owned as if its owner had made it there: a setgid DIR's group, DIR's owner and group
    when root imports into another user's DIR."""
    if not privileged():
        print("not privileged: the cases of another user's OUT and DIR are left out")
        return
    nobody = pwd.getpwnam("nobody")
    folder = owned_folder(work / "rights", nobody)
    out = folder / "write-only.ifc"
    out.write_text("old\n")
    os.chown(out, nobody.pw_uid, nobody.pw_gid)
    out.chmod(0o200)
    result = run([info, "--write", out, model], user=nobody)
    check(result.returncode == 0 and content(out) == expected and stat.S_IMODE(out.stat().st_mode) == 0o200,
          f"a write-only OUT of its user: exit {result.returncode}\n{shown(result)}")

    umask_027 = ["sh", "-c", 'umask 027 && exec "$@"', "sh"]
    for what, owner, group, mode, command in (("a setgid DIR", 0, STRANGER, 0o2770, umask_027),
                                               ("nobody's DIR", nobody.pw_uid, nobody.pw_gid, 0o755, [])):
        store = work / "rights" / what.replace(" ", "-").replace("'", "")
        store.mkdir()
        os.chown(store, owner, group)
        store.chmod(mode)
        result = run([*command, info, "--store", store, model])
        check(result.returncode == 0, f"an import into {what}: exit {result.returncode}\n{shown(result)}")
        status = store.stat()
        wrong = [path.name for path in store.rglob("*") if (path.stat().st_uid, path.stat().st_gid) != (owner, group)]
        check((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (owner, group, mode) and not wrong,
              f"an import into {what} ({owner}:{group}, {mode:o}) made it {status.st_uid}:{status.st_gid} "
              f"{stat.S_IMODE(status.st_mode):o}, with {wrong} owned otherwise")
    result = run([info, "--store", store], user=nobody)
    check(result.returncode == 0, f"nobody opening the store root made in its DIR: exit {result.returncode}\n"
                                  f"{shown(result)}")


def new_store_in_a_setgid_folder(info, work, model):
    """A user outside the group of a setgid folder imports a new DIR there: DIR gets what `mkdir`
    gives it there (the folder's group and the setgid bit), and the store's files the owner and
    group of a file made in it."""
    if not privileged():
        print("not privileged: the case of a user outside a setgid folder's group is left out")
        return
    nobody = pwd.getpwnam("nobody")
    folder = work / "setgid-folder"
    folder.mkdir()
    os.chown(folder, 0, STRANGER)
    folder.chmod(0o2777)
    made = run(["sh", "-c", 'mkdir "$0/made" && touch "$0/made/file"', folder], user=nobody)
    result = run([info, "--store", folder / "st", model], user=nobody)
    check(made.returncode == 0 and result.returncode == 0, f"an import into a setgid folder: exit {result.returncode}\n"
                                                           f"{shown(result)}")

    def rights(path):
        status = path.stat()
        return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)
    files = {rights(path)[:2] for path in (folder / "st").iterdir()}
    check(rights(folder / "st") == rights(folder / "made") and files == {rights(folder / "made/file")[:2]},
          f"an import into a setgid folder: DIR {rights(folder / 'st')} and files {files}, where mkdir and touch give "
          f"{rights(folder / 'made')} and {rights(folder / 'made/file')[:2]}")


def namespace_prefix():
    """The command that runs what follows it in a mount namespace of its own, or None."""
    for namespaces in (["--mount"], ["--user", "--map-root-user", "--mount"]):
        if run(["unshare", *namespaces, "true"]).returncode == 0:
            return ["unshare", *namespaces]
    return None


# Appends to the file KESTRUM_BIRTH_LOG the mode each hidden output has when openat() makes it,
# before the program can change it.
BIRTH_MODES = OPENAT_AROUND + """
static int before_open(int folder, const char* name, int flags) {
    return 0;
}

static int after_open(int result, int folder, const char* name, int flags) {
    struct stat status;
    FILE* log = NULL;
    if (result >= 0 && (flags & O_CREAT) != 0 && strstr(name, ".kestrum-") != NULL && fstat(result, &status) == 0 &&
        (log = fopen(getenv("KESTRUM_BIRTH_LOG"), "a")) != NULL) {
        fprintf(log, "%o\\n", (unsigned)(status.st_mode & 07777));
        fclose(log);
    }
    return result;
}
"""


def without_proc_prefix(info, model):
    """The command that runs what follows it without /proc (a mount namespace where it is unmounted),
    or None, with the reason printed. A sanitized program, whose leak check cannot work without /proc
    and which reads its options only there, runs with an empty file system on /proc that holds
    nothing but its options: no leak check, and a preloaded library allowed before its own."""
    prefix = namespace_prefix()
    if prefix is None:
        print("no mount namespace can be made here: the cases without /proc are left out")
        return None
    without_proc = [*prefix, "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]
    if run([*without_proc, info, "--write", "", model]).returncode != 2:
        print("the program does not end as it should without /proc: it runs with only its sanitizer's option there")
        without_proc = [*prefix, "sh", "-c", 'mount -t tmpfs none /proc && mkdir /proc/self && '
                        'printf "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0\\0" > /proc/self/environ && '
                        'exec "$@"', "sh"]
        if run([*without_proc, info, "--write", "", model]).returncode != 2:
            print("nor with only its sanitizer's option on /proc: the cases without /proc are left out")
            return None
    return without_proc


def runs_without_proc(info, geom, geom_model, work, model, expected):
    """Without /proc, a new OUT, a replaced OUT and a store are made as anywhere, the output under a
    hidden name; one that replaces an OUT is private from its birth, so that no reader can open it
    before it is."""
    without_proc = without_proc_prefix(info, model)
    if without_proc is None:
        return
    if geom:
        result = run([*without_proc, geom, geom_model])
        check(result.returncode == 1 and "kestrum_geom: Cannot find the program's own file" in result.stderr,
              f"kestrum_geom without /proc: exit {result.returncode}\n{shown(result)}")
    folder = work / "no-proc"
    folder.mkdir()
    (folder / "old.ifc").write_text("old\n")
    for arguments in (["--write", folder / "new.ifc"], ["--write", folder / "old.ifc"], ["--store", folder / "st"]):
        result = run([*without_proc, info, *arguments, model])
        check(result.returncode == 0, f"{arguments[0]} {arguments[1].name} without /proc: exit {result.returncode}\n"
                                      f"{shown(result)}")
    check(content(folder / "new.ifc") == expected and content(folder / "old.ifc") == expected and
          run([info, "--store", folder / "st"]).returncode == 0, "the outputs made without /proc are not whole")
    check(sorted(os.listdir(folder)) == ["new.ifc", "old.ifc", "st"], f"runs without /proc left {os.listdir(folder)}")
    env = preloaded(work, "birth_modes", BIRTH_MODES)
    if env is None:
        return
    births = folder / "births.txt"
    (folder / "old.ifc").chmod(0o644)
    result = run([*without_proc, info, "--write", folder / "old.ifc", model], env=dict(env, KESTRUM_BIRTH_LOG=births))
    modes = births.read_text().split() if births.exists() else []
    check(result.returncode == 0 and modes == ["600"],
          f"the hidden output replacing an OUT without /proc: exit {result.returncode}, modes at birth {modes}")


def interrupts_stop_a_calling_shell(info, work, big_model):
    """Ctrl-C (SIGINT to the foreground group) during the first import of a shell loop ends the
    loop there; a shell sees status 130 for a run stopped by SIGINT."""
    if shutil.which("bash") is None:
        print("no bash here: the Ctrl-C cases are left out")
        return
    for what, script in (("a loop", 'for f in a b; do "$0" --store "$f.st" "$1"; done'),
                         ("the status", '"$0" --store a.st "$1"; echo "status $?"')):
        folder = work / f"interrupted-{what.replace(' ', '-')}"
        folder.mkdir()
        shell = subprocess.Popen(["bash", "-c", script, str(info), str(big_model)], cwd=folder, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                                 preexec_fn=default_signals)
        if not wait_until(lambda: hidden(folder) != [], shell):
            check(False, f"{what}: the import ended before its hidden entry was seen")
        elif what == "a loop":
            os.killpg(shell.pid, signal.SIGINT)
        else:
            os.kill(next(child for child in children(shell.pid)), signal.SIGINT)
        stdout, _ = shell.communicate(timeout=PATIENCE)
        if what == "a loop":
            check(os.listdir(folder) == [], f"Ctrl-C in a shell loop let it go on: {os.listdir(folder)}")
        else:
            check(stdout == "status 130\n" and os.listdir(folder) == [],
                  f"a shell saw {stdout!r} for an import stopped by SIGINT, which left {os.listdir(folder)}")


def children(pid):
    """The ids of the processes whose parent is PID."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if entry.isdigit() and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descriptor_limits_leave_nothing(info, work, model):
    """Out of descriptors (5 for a write, 7, 8 and a few more for an import), a run that fails
    leaves nothing hidden and OUT as it was, and no message shows a hidden path: an import's
    failure names DIR."""
    for user in runners():
        cases = [("--write", 5)] + [("--store", limit) for limit in range(7, 14)]
        for option, limit in cases:
            folder = owned_folder(work / f"descriptors-{name_of(user)}-{option[2:]}-{limit}", user, 0o777)
            (folder / "out.ifc").write_text("old\n")
            give(folder / "out.ifc", user)
            target = folder / ("out.ifc" if option == "--write" else "st")
            result = run([info, option, target, model], user=user, open_files=limit)
            text = said(result)
            what = f"{option} as {name_of(user)} with {limit} descriptors"
            if result.returncode == 0:
                continue
            if "runtime error: " in result.stderr:
                # A sanitizer probes memory through a pipe of its own, and takes a failed probe for a fault.
                print(f"{what}: the sanitizer, out of descriptors itself, stopped the run; the case is left out")
                continue
            check(sorted(os.listdir(folder)) == ["out.ifc"] and content(folder / "out.ifc") == b"old\n",
                  f"{what}: exit {result.returncode}, left {sorted(os.listdir(folder))}\n{text}")
            check(".kestrum-" not in text and f"/.{target.name}." not in text, f"{what} shows a hidden path:\n{text}")
            check(option == "--write" or "Cannot create a store at" not in text or
                  f"kestrum_info: Cannot create a store at {target}: " in text, f"{what} does not name DIR:\n{text}")


@contextlib.contextmanager
def attribute_folder(work):
    """A folder where chattr works: under WORK, or on a loop-mounted ext4 image; None when neither."""
    folder = work / "attributes"
    folder.mkdir()
    probe = folder / "probe"
    probe.touch()
    if subprocess.run(["chattr", "+a", str(probe)], capture_output=True).returncode == 0:
        subprocess.run(["chattr", "-a", str(probe)], check=True)
        probe.unlink()
        yield folder
        return
    probe.unlink()
    image = work / "attributes.ext4"
    made = privileged() and subprocess.run(["truncate", "-s", "16M", str(image)]).returncode == 0 and \
        subprocess.run(["mkfs.ext4", "-q", str(image)], capture_output=True).returncode == 0 and \
        subprocess.run(["mount", "-o", "loop", str(image), str(folder)], capture_output=True).returncode == 0
    if not made:
        print(f"chattr does not work under {work} and no ext4 image can be mounted: the attribute cases are left out")
        yield None
        return
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=False)


def attributes_are_refused_first(info, work, model):
    """An append-only or immutable folder, an append-only OUT, and a socket OUT are refused before
    anything is read, naming OUT or its folder, and leave nothing in the folder."""
    folder = work / "socket"
    folder.mkdir()
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(folder / "out.ifc"))
    try:
        result = run([info, "--write", folder / "out.ifc", model])
    finally:
        server.close()
    check(result.returncode == 1 and result.stdout == "" and f"Cannot write {folder / 'out.ifc'}: " in result.stderr
          and sorted(os.listdir(folder)) == ["out.ifc"],
          f"a socket as OUT: exit {result.returncode}, left {sorted(os.listdir(folder))}\n{shown(result)}")
    with attribute_folder(work) as top:
        if top is None:
            return
        cases = [("+a", "folder", "--write"), ("+i", "folder", "--write"), ("+a", "folder", "--store"),
                 ("+i", "folder", "--store"), ("+a", "out", "--write")]
        for attribute, on, option in cases:
            folder = top / f"{on}{attribute[1]}{option}"
            folder.mkdir()
            out = folder / "out.ifc"
            out.write_text("old\n")
            target = out if option == "--write" else folder / "st"
            subprocess.run(["chattr", attribute, str(out if on == "out" else folder)], check=True)
            try:
                result = run([info, option, target, model])
                entries = sorted(os.listdir(folder))
            finally:
                subprocess.run(["chattr", "-" + attribute[1], str(out if on == "out" else folder)], check=True)
            named = out if on == "out" else folder
            check(result.returncode == 1 and result.stdout == "" and os.strerror(errno.EPERM) in result.stderr and
                  str(named) in result.stderr and entries == ["out.ifc"] and out.read_text() == "old\n",
                  f"{option} with chattr {attribute} on the {on}: exit {result.returncode}, left {entries}\n"
                  f"{shown(result)}")


def outputs_reaching_into_the_store_are_refused(info, work, model):
    """OUT that is a dangling link into DIR, or lies in a bind mount of DIR, is refused before
    anything is read, and the store is left as it was."""
    folder = work / "reaching"
    folder.mkdir()
    store = folder / "st"
    check(run([info, "--store", store, model]).returncode == 0, "the store to reach into was not made")
    before = {entry.name: entry.read_bytes() for entry in store.iterdir()}
    (folder / "d").symlink_to("st/new.ifc")
    (folder / "bm").mkdir()
    cases = [("a dangling link into DIR", [], folder / "d")]
    prefix = namespace_prefix()
    if prefix is None:
        print("no mount namespace: the case of a bind mount of DIR is left out")
    else:
        bound = [*prefix, "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", store, folder / "bm"]
        cases.append(("a bind mount of DIR", bound, folder / "bm/CURRENT"))
    for what, wrapper, out in cases:
        result = run([*wrapper, info, "--store", store, "--write", out])
        check(result.returncode == 1 and result.stdout == "" and
              result.stderr == f"kestrum_info: Cannot write {out}: it lies in the store folder {store}\n",
              f"OUT through {what}: exit {result.returncode}\n{shown(result)}")
        check({entry.name: entry.read_bytes() for entry in store.iterdir()} == before,
              f"OUT through {what} changed the store")


def nested_path(top, length):
    """A path of LENGTH bytes under TOP whose folders exist, none of a name of 255 bytes or more."""
    path = str(top)
    while length - len(path) > 250:
        path += "/" + "d" * min(200, length - len(path) - 50)
        os.makedirs(path, exist_ok=True)
    return Path(path + "/" + "s" * (length - len(path) - 1))


def long_stores_reopen(info, work, model):
    """A DIR of any length near the system's limit either imports and reopens, or is refused before
    the work saying why."""
    for length in [*range(4031, 4062), *range(4088, 4096)]:
        store = nested_path(work / "long-stores", length)
        result = run([info, "--store", store, model])
        if result.returncode == 0:
            reopened = run([info, "--store", store])
            check(reopened.returncode == 0, f"a store at a DIR of {length} bytes imports but does not reopen:\n"
                                            f"{shown(reopened)}")
            shutil.rmtree(store)
        else:
            check(result.returncode == 1 and result.stdout == "" and
                  f"kestrum_info: Cannot create a store at {store}: File name too long" in result.stderr,
                  f"a DIR of {length} bytes: exit {result.returncode}\n{shown(result)}")
        check(hidden(store.parent) == [], f"a DIR of {length} bytes left {hidden(store.parent)}")


def in_place_outputs_and_descriptors(info, work, big_model):
    """An OUT written in place that an error cut is said to be partly written, and the report
    starts on a line of its own; a closed descriptor as OUT is a bad file descriptor."""
    damaged = work / "damaged-late.ifc"
    text = big_model.read_text()
    end = text.rindex(");\nENDSEC;")
    damaged.write_text(text[:end] + ",@" + text[end:])
    result = run([info, "--lazy", "--write", "/dev/stdout", damaged])
    errors = [line for line in result.stdout.splitlines() if line.startswith("error: /dev/stdout")]
    check(result.returncode == 1 and len(result.stdout) > 100000 and "\nstatus: 0\n" in result.stdout and
          len(errors) == 1 and errors[0].startswith("error: /dev/stdout partly written: "),
          f"an in-place OUT cut by an error: exit {result.returncode}, said {errors}, "
          f"report {'on its own line' if chr(10) + 'status: ' in result.stdout else 'mid-line'}")
    result = run([info, "--write", "/dev/fd/9", big_model])
    check(result.returncode == 1 and f"Cannot write /dev/fd/9: {os.strerror(errno.ENOENT)}" in said(result),
          f"--write /dev/fd/9 with 9 closed: exit {result.returncode}\n{shown(result)}")


def descriptor_numbers_name_the_callers(info, geom, geom_model, work, model, expected, prefix=(),
                                        shapes=("/dev/fd/{}", "/proc/self/fd/{}", "/dev/fd/{}/x.ifc",
                                                "/proc/thread-self/fd/{}/x.ifc"), numbers=range(3, 9)):
    """A descriptor's number in OUT names the caller's descriptor, as in its shell: one the caller
    did not hand over (NUMBERS, whatever the program opened there itself) is refused with the
    shell's reason and nothing is written anywhere, for root and a user; through a folder the
    caller holds, OUT is written in it. The runs of the table go eight at a time, each after PREFIX."""
    tag = "-".join(map(str, prefix[1:]))
    programs = [("--write", lambda out, store: [info, "--write", out, model]),
                ("--store --write", lambda out, store: [info, "--store", store, "--write", out, model])]
    if geom:
        programs.append(("kestrum_geom", lambda out, store: [geom, geom_model, "--obj", out]))
    cases = list(itertools.product(runners(), programs, enumerate(shapes), numbers))
    for first in range(0, len(cases), 8):
        started = []
        for user, (program, command), (kind, shape), number in cases[first:first + 8]:
            out = shape.format(number)
            folder = owned_folder(work / f"numbers{tag}-{name_of(user)}-{program.replace(' ', '')}-{kind}-{number}", user)

            def prepare(user=user):
                default_signals()
                if user is not None:
                    become(user)
            child = subprocess.Popen([str(part) for part in [*prefix, *command(out, folder / "st")]], cwd=folder,
                                     text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=prepare)
            started.append((f"{program} {out} as {name_of(user)} {' '.join(map(str, prefix[1:]))}", out, folder,
                            child))
        for what, out, folder, child in started:
            stdout, stderr = child.communicate(timeout=PATIENCE)
            check(child.returncode == 1 and f"Cannot write {out}: {os.strerror(errno.ENOENT)}" in stdout + stderr and
                  os.listdir(folder) == [], f"{what}, not handed over: exit {child.returncode}, left "
                                            f"{sorted(os.listdir(folder))}\n{stderr}{stdout[-300:]}")
    held = work / f"numbers{tag}-held"
    held.mkdir()
    descriptor = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        result = subprocess.run([*map(str, prefix), str(info), "--write", f"/dev/fd/{descriptor}/x.ifc", str(model)],
                                capture_output=True, text=True, pass_fds=(descriptor,))
    finally:
        os.close(descriptor)
    check(result.returncode == 0 and content(held / "x.ifc") == expected,
          f"--write /dev/fd/N/x.ifc through a folder handed over {tag}: exit {result.returncode}\n{shown(result)}")


# Runs the command after its first two arguments with the system call openat2 answered by the error
# number given first, as a kernel before 5.6 or a container's profile answers it.
WITHOUT_OPENAT2 = """#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int error = argc > 2 ? atoi(argv[1]) : 0;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const struct sock_fprog filter = {sizeof code / sizeof code[0], code};
    if (error == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0 ||
        syscall(SYS_openat2, AT_FDCWD, "/", NULL, 0) != -1 || errno != error) {
        perror("no seccomp filter");
        return 125;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
"""


def descriptor_checks_need_no_openat2(info, geom, geom_model, work, model, expected):
    """Under a seccomp filter that answers openat2 with ENOSYS or EPERM, a descriptor's number in a
    folder part is refused as without it (the table's folder-part spellings and numbers 3 to 6, where
    an import holds its folders), and an ordinary `--store DIR --write OUT` is written."""
    source, launcher = work / "without_openat2.c", work / "without_openat2"
    source.write_text(WITHOUT_OPENAT2)
    built = subprocess.run(["cc", "-o", str(launcher), str(source)], capture_output=True, text=True)
    probe = run([launcher, errno.ENOSYS, "/bin/true"]) if built.returncode == 0 else None
    if probe is None or probe.returncode != 0:
        print(f"no seccomp filter for openat2 here ({(built.stderr + (probe.stderr if probe else '')).strip()}): "
              "the cases without openat2 are left out")
        return
    for error in (errno.ENOSYS, errno.EPERM):
        prefix = [launcher, error]
        descriptor_numbers_name_the_callers(info, geom, geom_model, work, model, expected, prefix,
                                            ("/dev/fd/{}/x.ifc", "/proc/thread-self/fd/{}/x.ifc"), range(3, 7))
        folder = work / f"ordinary-without-openat2-{error}"
        folder.mkdir()
        result = run([*prefix, info, "--store", folder / "st", "--write", folder / "out.ifc", model])
        check(result.returncode == 0 and content(folder / "out.ifc") == expected and
              run([info, "--store", folder / "st"]).returncode == 0,
              f"--store DIR --write OUT with openat2 answered by {errno.errorcode[error]}: exit {result.returncode}\n"
              f"{shown(result)}")


def links_in_folder_parts_are_followed_as_the_shell_follows_them(info, work, model, expected):
    """A loop of links in OUT's folder part says what `sh -c 'echo x > OUT'` says, "Too many levels of
    symbolic links", and so does one in DIR's; /proc/self/cwd/x.ifc, which the shell writes in the
    current folder, is written there; a file in the folder part is the system's "Not a directory".
    The program runs with SIGCHLD ignored, as a caller may leave it."""
    folder = work / "folder-part-links"
    folder.mkdir()
    (folder / "loop").symlink_to("loop")
    (folder / "plain").write_text("plain\n")

    def ran(command):
        return subprocess.run([str(part) for part in command], cwd=folder, capture_output=True, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    for out in ("loop/x.ifc", "/proc/self/cwd/x.ifc"):
        shell_compared("kestrum_info", f"OUT {out}", None, ran(["sh", "-c", 'echo x > "$0"', out]),
                       ran([info, "--write", out, model]))
    check(content(folder / "x.ifc") == expected, "/proc/self/cwd/x.ifc is not the model")
    for option, path, reason in (("--write", "plain/x.ifc", errno.ENOTDIR), ("--store", "loop/st", errno.ELOOP)):
        result = ran([info, option, path, model])
        check(result.returncode == 1 and f": {os.strerror(reason)}" in result.stderr and path in result.stderr,
              f"{option} {path}: exit {result.returncode}\n{shown(result)}")


def descriptors_of_other_processes_are_not_followed_by_their_text(info, work, model):
    """OUT another process's descriptor of a removed file (/proc/PID/fd/N, whose text is the file's
    old name and " (deleted)"): no file of that name is made; the run is refused, saying why."""
    folder = work / "other-process"
    folder.mkdir()
    gone = folder / "gone.txt"
    gone.write_text("old\n")
    with open(gone) as held:
        holder = subprocess.Popen(["sleep", str(PATIENCE)], stdin=held)
    gone.unlink()
    out = f"/proc/{holder.pid}/fd/0"
    try:
        result = run([info, "--write", out, model])
    finally:
        holder.kill()
        holder.wait()
    check(result.returncode == 1 and f"Cannot write {out}: a link of /proc that leads where its text does not is not followed" in
          result.stderr and os.listdir(folder) == [],
          f"--write {out}, a removed file: exit {result.returncode}, left {os.listdir(folder)}\n{shown(result)}")


def geom_reports_one_change_once(geom, work, big_model):
    """FILE changed while kestrum_geom converts it: one Error. On a loaded machine the run may be
    stopped outside the span it watches FILE (between opening it and recording what it is, or after
    its last look), when a change is rightly not seen; such a run is tried again, a few times."""
    changing = work / "changing.ifc"

    def change():
        with open(changing, "a") as appended:
            appended.write("\n")
    for _ in range(5):
        shutil.copy(big_model, changing)
        result = run_changed_midway([geom, changing], changing, change)
        if result is None:
            check(False, "kestrum_geom ended before it was seen reading")
            return
        changed = [line for line in result.stdout.splitlines() if "changed while it was read" in line]
        if result.returncode != 0 or changed:
            break
    check(result.returncode == 1 and "\nerrors: 1\n" in result.stdout and len(changed) == 1,
          f"one change of FILE: exit {result.returncode}, lines {changed}\n{result.stdout[-600:]}")


# The cases in parts of about the same length, run side by side as tests of their own; the imports
# killed at each step, the longest case, take every other step in each of two parts.
PARTS = ("kills_at_odd_steps", "kills_at_even_steps", "descriptor_numbers", "descriptors_without_openat2",
         "links_and_descriptors", "changes_and_limits")


def main():
    args = program_arguments(__doc__, PARTS)
    info, geom = args.info.resolve(), args.geom.resolve() if args.geom else None
    work, (model, big_model), (expected, big_expected) = generated_models(args, (("model", "0.2"), ("big", "2")))

    if args.part == "kills_at_odd_steps":
        kills_at_each_step_leave_what_the_next_import_removes(info, work, model, 1, 2)
    elif args.part == "kills_at_even_steps":
        kills_at_each_step_leave_what_the_next_import_removes(info, work, model, 2, 2)
    elif args.part == "descriptor_numbers":
        descriptor_numbers_name_the_callers(info, geom, args.geom_model, work, model, expected)
    elif args.part == "descriptors_without_openat2":
        descriptor_checks_need_no_openat2(info, geom, args.geom_model, work, model, expected)
    elif args.part == "links_and_descriptors":
        planted_links_are_followed_as_the_shell_follows_them(info, geom, args.geom_model, work, model)
        writes_the_kernel_refuses_are_refused(info, geom, args.geom_model, work, model)
        links_ending_in_a_slash_are_refused(info, geom, args.geom_model, work, model)
        hidden_files_swapped_for_links_are_not_written_through(info, geom, args.geom_model, work, model)
        outputs_reaching_into_the_store_are_refused(info, work, model)
        long_stores_reopen(info, work, model)
        in_place_outputs_and_descriptors(info, work, big_model)
        links_in_folder_parts_are_followed_as_the_shell_follows_them(info, work, model, expected)
        descriptors_of_other_processes_are_not_followed_by_their_text(info, work, model)
        if args.geom:
            geom_reports_one_change_once(geom, work, big_model)
    else:
        clean_up_removes_only_what_runs_made(info, work, model, expected)
        failing_locks_end_the_run(info, work, model, expected)
        signals_at_placing_steps_leave_nothing(info, work, model)
        signals_during_the_renames_end_the_run_after_them(info, work, model, expected)
        swapped_store_folders_lead_nowhere(info, work, model, expected)
        outputs_changed_behind_the_run(info, work, big_model, big_expected)
        outputs_changed_at_their_check(info, work, model)
        writes_that_take_nothing_fail(info, work, model)
        leased_outputs_are_written(info, work, model, expected)
        user_namespaces_decide_the_sticky_rule_first(info, work, model)
        rights_of_outputs(info, work, model, expected)
        new_store_in_a_setgid_folder(info, work, model)
        runs_without_proc(info, geom, args.geom_model, work, model, expected)
        interrupts_stop_a_calling_shell(info, work, big_model)
        descriptor_limits_leave_nothing(info, work, model)
        attributes_are_refused_first(info, work, model)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
