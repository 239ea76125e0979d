#!/usr/bin/env python3
"""What other processes do to the child that opens OUT's or DIR's folder part as the caller's shell
would: a pid namespace that kept the host's /proc, with a process of the same user standing at the pid
the child takes there, and a user's namespace; SIGCONT sent without pause, and a stop at the child's
start; the run killed before the child starts its work; the child's own check failing. The outputs
land where named, or the run is refused saying why, and no child outlives the run or goes on with the
program. Cases that need root, namespaces or a seccomp filter are left out where they cannot be set up,
with the reason printed."""

import contextlib
import os
import pwd
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from hostile_outputs import owned_folder, preloaded, privileged, shown
from program_outputs import FAILURES, check, content, default_signals, generated_models, program_arguments, run

# A bound on every wait, so that nothing hangs; no case depends on how fast it runs.
PATIENCE = 120

# Runs in each child the programs fork, before the child's own code: the child's pid is appended to
# the file KESTRUM_FORKED, then, as KESTRUM_CHILD says, the child sleeps 400 ms ("late"), stops itself
# ("stopped"), or takes a seccomp filter that fails fstat with EIO, as a folder on NFS or FUSE may
# ("failing-fstat").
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
        usleep(400000);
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


def killed_before_the_child_starts(info, work, model, env):
    """The run killed (SIGKILL) while its child, made late, has not yet begun: the pipe of its standard
    output ends within 5 s, and no process of the run is left."""
    folder = work / "killed-early"
    (folder / "sub").mkdir(parents=True)
    log = work / "killed-early.pids"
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
    check(seen and ended and alive == [],
          f"the run killed before its child began: the pipe {'ended' if ended else 'stayed open'}, "
          f"children left {alive}")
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


def main():
    args = program_arguments(__doc__)
    info, geom = args.info.resolve(), args.geom.resolve() if args.geom else None
    work, (model,), (expected,) = generated_models(args, (("model", "0.05"),))

    pid_namespaces_keeping_the_host_proc(info, geom, args.geom_model, work, model, expected)
    user_and_pid_namespaces(info, work, model, expected)
    continues_sent_without_pause(info, work, model, expected)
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
