#!/usr/bin/env python3
"""What other processes do to the child that opens OUT's or DIR's folder part as the caller's shell
would: a pid namespace that kept the host's /proc, with a process of the same user standing at the pid
the child takes there, and a user's namespace; SIGCONT sent without pause, and a stop at the child's
start; the run killed before the child starts its work; the child's own check failing. The outputs
land where named, or the run is refused saying why, and no child outlives the run or goes on with the
program. What the child reaches is what the shell reaches: a standard stream the caller closed is no
descriptor of the caller's, also without /dev; the run's own pid in /proc is the run's own; a link
whose text is absolute resolves from the root. Cases that need root, namespaces or a seccomp filter
are left out where they cannot be set up, with the reason printed."""

import contextlib
import ctypes
import errno
import itertools
import os
import pwd
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from hostile_outputs import name_of, namespace_prefix, owned_folder, preloaded, privileged, runners, shown
from program_outputs import (FAILURES, become, check, content, default_signals, generated_models, program_arguments,
                             run)

# A bound on every wait, so that nothing hangs; no case depends on how fast it runs.
PATIENCE = 120

# Runs in each child the programs fork, before the child's own code: the child's pid is appended to
# the file KESTRUM_FORKED, then, as KESTRUM_CHILD says, the child waits until the process that made it
# is gone, for at most 2 minutes ("late"), stops itself ("stopped"), or takes a seccomp filter that
# fails fstat with EIO, as a folder on NFS or FUSE may ("failing-fstat").
IN_EACH_CHILD = """#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static void failing_fstat(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fstat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    const struct sock_fprog filter = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(125);
    }
}

static void in_child(void) {
    const char* log = getenv("KESTRUM_FORKED");
    const char* what = getenv("KESTRUM_CHILD");
    const int noted = log != NULL ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (noted >= 0) {
        dprintf(noted, "%d\\n", (int)getpid());
        close(noted);
    }
    if (what == NULL) {
        return;
    }
    if (strcmp(what, "late") == 0) {
        const pid_t maker = getppid();
        for (int waits = 0; getppid() == maker && waits < 12000; ++waits) {
            usleep(10000);
        }
    } else if (strcmp(what, "stopped") == 0) {
        raise(SIGSTOP);
    } else if (strcmp(what, "failing-fstat") == 0) {
        failing_fstat();
    }
}

__attribute__((constructor)) static void armed(void) { pthread_atfork(NULL, NULL, in_child); }
"""


def forked(log):
    """The pids the children of a run noted in LOG."""
    return [int(line) for line in log.read_text().split()] if log.exists() else []


def state(pid):
    """The state letter of process PID, or None when there is none."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def finished(child, seconds=PATIENCE):
    """The output and errors of CHILD, a program started in a session of its own; where it has not ended
    within SECONDS, every process of its group is killed first."""
    try:
        return child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        return child.communicate()


def wait_for(ready, seconds=PATIENCE):
    """Polls READY for at most SECONDS; whether it became true."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def pid_namespaces_keeping_the_host_proc(info, geom, geom_model, work, model, expected):
    """Root runs each program in a pid namespace of its own that kept the /proc of the namespace
    around it, where processes of root's stand at the pids the child may take inside (2 to 9, after the
    run's threads) in a folder holding etc/, tmp/ and out.ifc: each output lands in sub/, and that folder
    stays as it was."""
    outer = ["unshare", "--pid", "--fork", "--mount-proc"]
    if not privileged() or run([*outer, "true"]).returncode != 0:
        print("no pid namespace with its own /proc can be made here: the pid namespace cases are left out")
        return
    victim = work / "standing-at-2"
    (victim / "etc").mkdir(parents=True)
    (victim / "etc" / "passwd").write_text("victim's\n")
    (victim / "tmp").mkdir()
    (victim / "tmp" / "kept").write_text("victim's\n")
    (victim / "out.ifc").write_text("victim's\n")
    before = sorted(str(path.relative_to(victim)) for path in victim.rglob("*"))
    # The shell is pid 1 of the namespace around the run, and its first children, at pids 2 to 9, stand
    # in the victim's folder until the run ends.
    script = ('for i in 2 3 4 5 6 7 8 9; do (cd "$0" && exec sleep 600) & p="$p $!"; done; cd "$1" && shift && '
              'unshare --pid --fork "$@"; s=$?; kill $p; exit $s')
    cases = [("--write sub/etc", [info, "--write", "sub/etc", model], "etc"),
             ("--store sub/tmp", [info, "--store", "sub/tmp", model], "tmp"),
             ("--write sub/out.ifc", [info, "--write", "sub/out.ifc", model], "out.ifc")]
    if geom:
        cases.append(("kestrum_geom --obj sub/etc.obj", [geom, geom_model, "--obj", "sub/etc.obj"], "etc.obj"))
    for what, command, made in cases:
        folder = work / f"pid-namespace-{made}"
        (folder / "sub").mkdir(parents=True)
        result = run([*outer, "sh", "-c", script, victim, folder, *command])
        check(result.returncode == 0 and os.listdir(folder / "sub") == [made],
              f"{what} in a pid namespace: exit {result.returncode}, sub/ holds {os.listdir(folder / 'sub')}\n"
              f"{shown(result)}")
        check(sorted(str(path.relative_to(victim)) for path in victim.rglob("*")) == before and
              content(victim / "out.ifc") == b"victim's\n", f"{what} in a pid namespace changed the folder of pid 2")
    check(content(work / "pid-namespace-out.ifc" / "sub" / "out.ifc") == expected,
          "--write sub/out.ifc in a pid namespace did not write the model")
    check(run([info, "--store", work / "pid-namespace-tmp" / "sub" / "tmp"]).returncode == 0,
          "--store sub/tmp in a pid namespace made no store that opens")


def user_and_pid_namespaces(info, work, model, expected):
    """A user (nobody, where this process may become it) in a user and pid namespace of its own, with
    the host's /proc, writes its output."""
    user = pwd.getpwnam("nobody") if privileged() else None
    prefix = ["unshare", "--user", "--map-root-user", "--pid", "--fork"]
    if run([*prefix, "true"], user=user).returncode != 0:
        print("no user and pid namespace can be made here: the user namespace case is left out")
        return
    folder = owned_folder(work / "user-namespace", user)
    owned_folder(folder / "sub", user)
    result = run([*prefix, info, "--write", "sub/out.ifc", model], cwd=folder, user=user)
    check(result.returncode == 0 and content(folder / "sub" / "out.ifc") == expected,
          f"--write sub/out.ifc in a user and pid namespace: exit {result.returncode}\n{shown(result)}")


def continues_sent_without_pause(info, work, model, expected):
    """SIGCONT sent to the run's process group without pause, through 20 runs of `--write sub/5` with
    descriptor 5 open on a file: sub/5 is written every time, the file never."""
    folder = work / "continued"
    (folder / "sub").mkdir(parents=True)
    held = folder / "held.txt"
    held.write_text("held\n")
    # A sanitizer's leak check stops the program's threads at its end by ptrace, which never ends under
    # such a flood: it is left out.
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    for attempt in range(20):
        (folder / "sub" / "5").unlink(missing_ok=True)
        child = subprocess.Popen(["sh", "-c", 'exec "$@" 5>>held.txt', "sh", str(info), "--write", "sub/5", str(model)],
                                 cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True, preexec_fn=default_signals, env=env)
        done = threading.Event()

        def flood(group=child.pid):
            while not done.is_set():
                try:
                    os.killpg(group, signal.SIGCONT)
                except ProcessLookupError:
                    return
        flooding = threading.Thread(target=flood)
        flooding.start()
        try:
            stdout, stderr = finished(child)
        finally:
            done.set()
            flooding.join()
        check(child.returncode == 0 and content(folder / "sub" / "5") == expected and content(held) == b"held\n",
              f"run {attempt} of --write sub/5 under SIGCONT: exit {child.returncode}, sub/5 "
              f"{'written' if content(folder / 'sub' / '5') == expected else 'not written'}, held.txt "
              f"{'untouched' if content(held) == b'held' + bytes([10]) else 'changed'}\n{stderr}{stdout[-300:]}")
        if child.returncode != 0 or content(held) != b"held\n":
            break


def stops_at_the_childs_start(info, work, model, expected, env):
    """The child stopped at its start, before it reaches the folder part, and continued a little
    later: OUT is written where named or refused, never elsewhere."""
    folder = work / "stopped"
    (folder / "sub").mkdir(parents=True)
    log = work / "stopped.pids"
    child = subprocess.Popen([str(info), "--write", "sub/out.ifc", str(model)], cwd=folder, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals,
                             start_new_session=True, env=dict(env, KESTRUM_FORKED=str(log), KESTRUM_CHILD="stopped"))
    seen = wait_for(lambda: child.poll() is not None or any(state(pid) == "T" for pid in forked(log)))
    time.sleep(0.2)
    for pid in forked(log):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)
    stdout, stderr = finished(child)
    left = sorted(os.listdir(folder))
    written = child.returncode == 0 and content(folder / "sub" / "out.ifc") == expected
    refused = child.returncode == 1 and "Cannot write sub/out.ifc: " in stderr and os.listdir(folder / "sub") == []
    check(seen and left == ["sub"] and (written or refused),
          f"--write sub/out.ifc with the child stopped at its start: exit {child.returncode}, the folder holds {left}, "
          f"sub/ {os.listdir(folder / 'sub')}\n{stderr}{stdout[-300:]}")


def opened_in(folder):
    """A function that says whether FOLDER was opened since this call, by inotify (None without it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if watch < 0 or libc.inotify_add_watch(watch, bytes(folder), 0x20) < 0:  # IN_OPEN
        return None

    def opened():
        try:
            return os.read(watch, 65536) != b""
        except BlockingIOError:
            return False
        finally:
            os.close(watch)
    return opened


def killed_before_the_child_starts(info, work, model, env):
    """The run killed (SIGKILL) while its child, made late, has not yet begun: the pipe of its standard
    output ends within 5 s, no process of the run is left, and the child, which began only once the run
    was gone, never opened the folder part."""
    folder = work / "killed-early"
    (folder / "sub").mkdir(parents=True)
    log = work / "killed-early.pids"
    opened = opened_in(folder / "sub")
    child = subprocess.Popen([str(info), "--write", "sub/out.ifc", str(model)], cwd=folder,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=default_signals,
                             env=dict(env, KESTRUM_FORKED=str(log), KESTRUM_CHILD="late"))
    seen = wait_for(lambda: child.poll() is not None or forked(log) != [])
    child.kill()
    child.wait()
    ended = False
    deadline = time.monotonic() + 5
    while not ended and time.monotonic() < deadline:
        readable, _, _ = select.select([child.stdout], [], [], max(deadline - time.monotonic(), 0))
        ended = readable != [] and os.read(child.stdout.fileno(), 65536) == b""
    child.stdout.close()
    alive = [pid for pid in forked(log) if not wait_for(lambda pid=pid: state(pid) in (None, "Z"), 5)]
    went_on = opened is not None and opened()
    check(seen and ended and alive == [] and not went_on,
          f"the run killed before its child began: the pipe {'ended' if ended else 'stayed open'}, "
          f"children left {alive}, the folder part {'opened' if went_on else 'untouched'}")
    for pid in forked(log):
        if state(pid) not in (None, "Z"):
            os.kill(pid, signal.SIGKILL)


def failing_checks_in_the_child(info, work, model, env):
    """The child's fstat of the folder it reached fails with EIO: one message with that reason, exit 1,
    one child made, nothing written."""
    folder = work / "failing-fstat"
    (folder / "sub").mkdir(parents=True)
    log = work / "failing-fstat.pids"
    child = subprocess.Popen([str(info), "--write", "sub/out.ifc", str(model)], cwd=folder, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals,
                             start_new_session=True,
                             env=dict(env, KESTRUM_FORKED=str(log), KESTRUM_CHILD="failing-fstat"))
    stdout, stderr = finished(child, 30)
    lines = stderr.splitlines()
    check(child.returncode == 1 and lines == ["kestrum_info: Cannot write sub/out.ifc: Input/output error"] and
          len(forked(log)) == 1 and os.listdir(folder / "sub") == [],
          f"the child's fstat failing with EIO: exit {child.returncode}, {len(forked(log))} children\n{stderr}"
          f"{stdout[-300:]}")


def closed_streams_without_dev(info, geom, geom_model, work, model, expected):
    """Standard output closed in a mount namespace whose /dev is an empty file system, as in some
    containers: each output is the normal run's, or the run fails and makes none; the report never
    goes into it."""
    prefix = namespace_prefix()
    if prefix is None:
        print("no mount namespace can be made here: the cases without /dev are left out")
        return
    folder = work / "no-dev"
    folder.mkdir()
    cases = [("kestrum_info --write", [info, "--write", folder / "out.ifc", model], folder / "out.ifc", expected)]
    if geom:
        normal = folder / "normal.obj"
        run([geom, geom_model, "--obj", normal])
        cases.append(("kestrum_geom --obj", [geom, geom_model, "--obj", folder / "out.obj"], folder / "out.obj",
                      content(normal)))
    for what, command, out, whole in cases:
        result = run([*prefix, "sh", "-c", 'mount -t tmpfs none /dev && exec "$@" >&-', "sh", *command])
        check(content(out) == whole if out.exists() else result.returncode != 0,
              f"{what} with standard output closed and no /dev: exit {result.returncode}, the output "
              f"{'is not the normal one' if out.exists() else 'not made'}\n{shown(result)}")


def closed_streams_are_not_the_callers(info, work, model):
    """A standard stream the caller closed names nothing, however the run holds its number: OUT
    /dev/fd/0, /dev/stdin and /dev/fd/0/x.ifc with standard input closed are refused, "No such file or
    directory", as the shell refuses them."""
    folder = work / "closed-input"
    folder.mkdir()
    for out in ("/dev/fd/0", "/dev/stdin", "/dev/fd/0/x.ifc"):
        shell = run(["sh", "-c", 'exec 0<&- && echo x > "$0"', out], cwd=folder)
        ran = run(["sh", "-c", 'exec "$0" "$@" <&-', info, "--write", out, model], cwd=folder)
        check(shell.returncode != 0 and ran.returncode == 1 and
              f"Cannot write {out}: {os.strerror(errno.ENOENT)}" in ran.stderr,
              f"OUT {out} with standard input closed: the shell exits {shell.returncode}, the program "
              f"{ran.returncode}\n{shown(ran)}")
    check(os.listdir(folder) == [] and not Path("/x.ifc").exists(), "OUT /dev/fd/0/x.ifc with standard input closed "
                                                                     f"made something: {os.listdir(folder)}")


def absolute_links_resolve_from_the_root(info, work, model, expected):
    """A link whose text is relative leads to one whose text is absolute, /proc/self/cwd/x.ifc or
    /proc/thread-self/cwd/y.ifc: OUT is written in the current folder, as by the shell, not in the
    folder of the links."""
    folder = work / "absolute-after-relative"
    (folder / "sub").mkdir(parents=True)
    for first, out in (("first", "/proc/self/cwd/x.ifc"), ("other", "/proc/thread-self/cwd/y.ifc")):
        (folder / "sub" / first).symlink_to(f"{first}-second")
        (folder / "sub" / f"{first}-second").symlink_to(out)
        result = run([info, "--write", f"sub/{first}", model], cwd=folder)
        name = out.rsplit("/", 1)[1]
        check(result.returncode == 0 and content(folder / name) == expected and not (folder / "sub" / name).exists(),
              f"--write sub/{first}, a link to a link to {out}: exit {result.returncode}, "
              f"{'written' if (folder / name).exists() else 'not written'} in the current folder, "
              f"{'also' if (folder / 'sub' / name).exists() else 'not'} in sub/\n{shown(result)}")


def the_runs_own_pid_is_its_own(info, work, model, expected):
    """For root and a user, /proc/<the run's pid>/... is the run's own, as /proc/self/... is: OUT
    /proc/$$/fd/N/x.ifc of a shell that becomes the run (an import holding its folders at some of N) is
    refused as the shell refuses it, and so is a link to /proc/$$/fd; /proc/$$/cwd/x.ifc is written in
    the current folder. Nothing is made in the store's folders."""
    # Through the link /proc lets nobody but the run follow the run's descriptors, or has none there.
    spellings = (("/proc/$$/fd/N/x.ifc", 'exec "$0" --store st --write /proc/$$/fd/{}/x.ifc "$1"', [errno.ENOENT]),
                 ("a link to /proc/$$/fd", 'ln -s /proc/$$/fd fd && exec "$0" --store st --write fd/{}/x.ifc "$1"',
                  [errno.ENOENT, errno.EACCES]))
    for user in runners():
        for number, (kind, (spelling, script, reasons)) in itertools.product(range(3, 10), enumerate(spellings)):
            folder = owned_folder(work / f"own-pid-{name_of(user)}-{number}-{kind}", user)
            result = run(["sh", "-c", script.format(number), info, model], cwd=folder, user=user)
            check(result.returncode == 1 and any(f": {os.strerror(reason)}" in result.stderr for reason in reasons) and
                  sorted(os.listdir(folder)) in ([], ["fd"]),
                  f"{spelling} for {number} as {name_of(user)}: exit {result.returncode}, left "
                  f"{sorted(os.listdir(folder))}\n{shown(result)}")
        folder = owned_folder(work / f"own-pid-{name_of(user)}-cwd", user)
        result = run(["sh", "-c", 'exec "$0" --write /proc/$$/cwd/x.ifc "$1"', info, model], cwd=folder, user=user)
        check(result.returncode == 0 and content(folder / "x.ifc") == expected,
              f"/proc/$$/cwd/x.ifc as {name_of(user)}: exit {result.returncode}\n{shown(result)}")


def main():
    args = program_arguments(__doc__)
    info, geom = args.info.resolve(), args.geom.resolve() if args.geom else None
    work, (model,), (expected,) = generated_models(args, (("model", "0.05"),))

    pid_namespaces_keeping_the_host_proc(info, geom, args.geom_model, work, model, expected)
    user_and_pid_namespaces(info, work, model, expected)
    continues_sent_without_pause(info, work, model, expected)
    closed_streams_without_dev(info, geom, args.geom_model, work, model, expected)
    closed_streams_are_not_the_callers(info, work, model)
    absolute_links_resolve_from_the_root(info, work, model, expected)
    the_runs_own_pid_is_its_own(info, work, model, expected)
    env = preloaded(work, "in_each_child", IN_EACH_CHILD)
    if env is not None:
        stops_at_the_childs_start(info, work, model, expected, env)
        killed_before_the_child_starts(info, work, model, env)
        failing_checks_in_the_child(info, work, model, env)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
