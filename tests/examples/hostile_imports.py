#!/usr/bin/env python3
"""`kestrum_info --store DIR FILE` against a hostile user: a clean-up removes only what a killed run
of the same user provably made (never a folder another user renamed, a drop folder, a mark with a
second name, a leftover that holds anything else), and only in an import that passed its checks;
two imports of one user in one folder never fail each other once a mark is named, and say why when
one removed the other's empty folder; a folder above DIR moved away and replaced while FILE is read
redirects nothing, with /proc or without; a FILE spelled as a descriptor path is said as given; a
folder swapped in for the run's new hidden folder is refused and kept as it was; a failed rename
says the system's reason; an import that cannot keep its first folder open fails first.
Cases that need root, a kernel setting or a mount namespace are left out where they cannot be set
up, with the reason printed."""

import errno
import os
import shutil
import signal
import stat
import subprocess
import sys

from hostile_outputs import (AFTER_REAL_CALL, OPENAT_AROUND, PATIENCE, STRANGER, kernel_settings, name_of, owned_folder, preloaded,
                             privileged, run_changed_midway, runners, shown, wait_until, without_proc_prefix)
from program_outputs import (FAILURES, acl_of, become, check, content, default_signals, generated_models, hidden,
                             program_arguments, run, setfacl)

MARK = ".kestrum-import-0123456789abcdef"
HIDDEN = ".proj" + MARK

# A file read with errors: a reference to an instance it lacks.
READ_WITH_ERRORS = ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\n"
                    "FILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                    "#2=IFCPOLYLINE((#1,#99));\nENDSEC;\nEND-ISO-10303-21;\n")

# Kills the process right after the first sync, which the store's library makes as it makes the store.
KILL_AT_SYNC = AFTER_REAL_CALL + """
AFTER_CALL(fsync, (int descriptor), (descriptor), raise(SIGKILL))
AFTER_CALL(fdatasync, (int descriptor), (descriptor), raise(SIGKILL))
"""

# Right after the import's hidden folder is made (KESTRUM_PAUSE_AT=made) or its mark given its name
# (KESTRUM_PAUSE_AT=marked), writes a byte into the FIFO KESTRUM_PAUSE_READY and waits for one from
# the FIFO KESTRUM_PAUSE_GO.
PAUSE_AT_CALL = OPENAT_AROUND + """

static void paused(const char* moment, const char* name) {
    static int done;
    const char* at = getenv("KESTRUM_PAUSE_AT");
    if (done || at == NULL || strcmp(at, moment) != 0 || strstr(name, ".kestrum-import-") == NULL) {
        return;
    }
    done = 1;
    char byte = 'x';
    const int ready = open(getenv("KESTRUM_PAUSE_READY"), O_WRONLY);
    const int go = write(ready, &byte, 1) == 1 ? open(getenv("KESTRUM_PAUSE_GO"), O_RDONLY) : -1;
    (void)!read(go, &byte, 1);
    close(ready);
    close(go);
}

AFTER_CALL(mkdirat, (int folder, const char* name, mode_t mode), (folder, name, mode),
           if (result == 0) paused("made", name))
AFTER_CALL(linkat, (int from, const char* name, int to, const char* target, int flags),
           (from, name, to, target, flags), if (result == 0) paused("marked", target))

static int before_open(int folder, const char* name, int flags) {
    return 0;
}

static int after_open(int result, int folder, const char* name, int flags) {
    if (result >= 0 && (flags & O_CREAT) != 0) {
        paused("marked", name);
    }
    return result;
}
"""


# At the import's mkdirat of its hidden folder, exchanges it with the folder KESTRUM_EXCHANGE_WITH, as
# another user who may rename entries there can; at that of a store folder, with KESTRUM_STORE_WITH.
EXCHANGE_AT_MKDIRAT = AFTER_REAL_CALL + """#include <fcntl.h>
#include <stdio.h>
#include <string.h>

static void exchanged(int folder, const char* name) {
    const char* with = getenv(strstr(name, ".kestrum-import-") != NULL ? "KESTRUM_EXCHANGE_WITH"
                              : strncmp(name, "store-", 6) == 0     ? "KESTRUM_STORE_WITH"
                                                                    : "KESTRUM_NOTHING");
    if (with != NULL) {
        renameat2(folder, name, AT_FDCWD, with, RENAME_EXCHANGE);
    }
}

AFTER_CALL(mkdirat, (int folder, const char* name, mode_t mode), (folder, name, mode),
           if (result == 0) exchanged(folder, name))
"""

# Fails the opening of the current folder for keeping (open(".") with O_PATH) as a process out of
# descriptors does.
NO_DESCRIPTOR_FOR_THE_CURRENT_FOLDER = """#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

#define REFUSING(name)                                                                   \\
    int name(const char* path, int flags, ...) {                                         \\
        va_list arguments;                                                               \\
        va_start(arguments, flags);                                                      \\
        const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;      \\
        va_end(arguments);                                                               \\
        if (strcmp(path, ".") == 0 && (flags & O_PATH) != 0) {                           \\
            errno = EMFILE;                                                              \\
            return -1;                                                                   \\
        }                                                                                \\
        int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #name);                    \\
        return real(path, flags, mode);                                                  \\
    }

REFUSING(open)
REFUSING(open64)
"""


def as_stranger():
    """Makes a child about to start a program the user no account has, who plays the attacker."""
    os.setgid(STRANGER)
    os.setgroups([])
    os.setuid(STRANGER)


def attacker(*command):
    """Runs COMMAND as the attacker: a user no account has where this process may switch to one, else
    this process itself."""
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          preexec_fn=as_stranger if privileged() else None)
    if done.returncode != 0:
        sys.exit(f"the attacker's {command[0]} failed: {done.stderr}")


def as_runner(prefix, user):
    """PREFIX (a command that runs what follows it) and the switch to USER after it, where USER is not None."""
    switch = [] if user is None else ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
                                      "--clear-groups"]
    return [*prefix, *switch]


def entries(top):
    """Every path under TOP, relative, with the target of each link, the bytes of each small file and
    the size of a large one (a store's preallocated log)."""
    found = {}
    for path in sorted(top.rglob("*")):
        found[str(path.relative_to(top))] = (os.readlink(path) if path.is_symlink() else "folder" if path.is_dir() else
                                             content(path) if path.stat().st_size < 65536 else path.stat().st_size)
    return found


def killed_import(info, folder, model, env, prefix=(), user=None):
    """An import into FOLDER killed as its store is made: what it left, there and hidden."""
    killed = subprocess.run([*as_runner(prefix, user), str(info), "--store", str(folder / "killed"), str(model)],
                            capture_output=True, env=env, preexec_fn=default_signals)
    check(killed.returncode == -signal.SIGKILL, f"an import killed at its first sync exits {killed.returncode}")
    return hidden(folder)


def give_tree(top, uid, gid):
    for path in [top, *top.rglob("*")]:
        os.lchown(path, uid, gid)


def clean_up_takes_only_what_runs_made(info, work, model, expected):
    """Hidden folders named like an import's but not made by a run of the user as it makes them stay
    whole after an import by the user in their folder: a victim's group drop folder (setgid, sticky)
    that an attacker renamed and marked, a root drop folder holding two users' files renamed and
    marked, a folder whose mark has a second name, a killed run's leftover that holds a file no run
    makes or a folder named as a store's file. A killed run's own leftover is removed, but not by an
    import refused for a missing FILE."""
    env = preloaded(work, "kill_at_sync", KILL_AT_SYNC)
    if env is None:
        return
    for user in runners():
        uid, gid = (os.getuid(), os.getgid()) if user is None else (user.pw_uid, user.pw_gid)
        # A shared folder without the sticky bit: the attacker may rename what is in it.
        top = owned_folder(work / f"clean-up-{name_of(user)}", user, 0o777)
        genuine = killed_import(info, top, model, env, user=user)
        check(len(genuine) == 1, f"a killed import as {name_of(user)} left {genuine}")
        # The victim's drop folder: the attacker, in its group, may add files but remove none.
        drop = owned_folder(top / "proj", user, 0o3775)
        (drop / "a.txt").write_text("precious\n")
        (drop / "sub").mkdir()
        (drop / "sub" / "b.txt").write_text("precious too\n")
        give_tree(drop, uid, STRANGER if privileged() else gid)
        drop.chmod(0o3775)
        attacker("mv", drop, top / HIDDEN)
        with kernel_settings(protected_hardlinks=0) as refused:
            if refused is None and privileged():
                attacker("ln", top / HIDDEN / "a.txt", top / HIDDEN / MARK)
            else:
                attacker("touch", top / HIDDEN / MARK)
        # A root drop folder holding two users' files, renamed and marked.
        if privileged():
            root_drop = owned_folder(top / "drop", None, 0o1777)
            (root_drop / "root.txt").write_text("root's\n")
            for name, owner in (("stranger.txt", STRANGER), ("runner.txt", uid)):
                (root_drop / name).write_text(f"{name}\n")
                os.chown(root_drop / name, owner, owner)
            attacker("mv", root_drop, top / ".drop.kestrum-import-00000000000000aa")
            attacker("touch", top / ".drop.kestrum-import-00000000000000aa/.kestrum-import-00000000000000aa")
        # The user's own folders, as a run makes them but for one thing each.
        for digits, extra in (("bb", "a second name"), ("cc", "notes.txt"), ("dd", "store-00000000000000ff/notes.txt"),
                              ("ee", "store-00000000000000ff/000010.log/notes.txt")):
            folder = owned_folder(top / f".st.kestrum-import-00000000000000{digits}", user, 0o700)
            store = owned_folder(folder / "store-00000000000000ff", user, 0o755)
            (store / "CURRENT").write_text("MANIFEST-000001\n")
            mark = folder / f".kestrum-import-00000000000000{digits}"
            if extra == "a second name":
                (top / "precious.txt").write_text("precious\n")
                os.link(top / "precious.txt", mark)
            else:
                mark.write_text("")
                (folder / extra).parent.mkdir(exist_ok=True)
                (folder / extra).write_text("notes\n")
            mark.chmod(0o600)
            give_tree(folder, uid, gid)
            if extra == "a second name":
                os.chown(top / "precious.txt", uid, gid)
        before = entries(top)
        refused = run([info, "--store", top / "refused", top / "missing.ifc"], user=user)
        check(refused.returncode == 1 and entries(top) == before,
              f"an import refused for a missing FILE as {name_of(user)}: exit {refused.returncode}, "
              f"{sorted(set(before) ^ set(entries(top)))} changed\n{shown(refused)}")
        result = run([info, "--store", top / "new", model], user=user)
        check(result.returncode == 0, f"an import after planted folders as {name_of(user)}: exit {result.returncode}\n"
                                      f"{shown(result)}")
        left = entries(top)
        check(not any(path.startswith(genuine[0]) for path in left),
              f"the leftover of a killed import as {name_of(user)} was not removed")
        lost = [path for path in before if not path.startswith(genuine[0]) and left.get(path) != before[path]]
        check(lost == [], f"an import as {name_of(user)} removed or changed {lost}")


def concurrent_imports_keep_each_other(info, work, model, expected):
    """Two imports of one user into one folder: one that has named its mark is never taken for a
    killed one's by the other, and both end whole; one whose hidden folder the other removed while it
    was still empty fails, saying so, and leaves nothing."""
    env = preloaded(work, "pause_at_call", PAUSE_AT_CALL)
    if env is None:
        return
    for user in runners():
        for moment in ("marked", "made"):
            folder = owned_folder(work / f"concurrent-{name_of(user)}-{moment}", user)
            ready, go = work / f"ready-{name_of(user)}-{moment}", work / f"go-{name_of(user)}-{moment}"
            for fifo in (ready, go):
                os.mkfifo(fifo)
                fifo.chmod(0o666)
            reading = os.open(ready, os.O_RDONLY | os.O_NONBLOCK)
            first = subprocess.Popen([str(info), "--store", str(folder / "first"), str(model)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(env, KESTRUM_PAUSE_AT=moment, KESTRUM_PAUSE_READY=str(ready),
                                              KESTRUM_PAUSE_GO=str(go)),
                                     preexec_fn=lambda user=user: (default_signals(), user and become(user)))

            def has_byte():
                try:
                    return os.read(reading, 1) == b"x"
                except BlockingIOError:
                    return False
            paused = wait_until(has_byte, first)
            second = run([info, "--store", folder / "second", model], user=user)

            def released():
                try:
                    os.close(os.open(go, os.O_WRONLY | os.O_NONBLOCK))
                    return True
                except OSError as error:
                    if error.errno != errno.ENXIO:
                        raise
                    return False
            if paused:
                wait_until(released, first)
            try:
                stdout, stderr = first.communicate(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                first.kill()
                stdout, stderr = first.communicate()
            os.close(reading)
            case = f"two imports as {name_of(user)}, one paused when its folder is {moment}"
            check(paused, f"{case}: the first never paused\n{stderr}")
            check(second.returncode == 0, f"{case}: the second exits {second.returncode}\n{shown(second)}")
            if moment == "marked":
                check(first.returncode == 0, f"{case}: the first exits {first.returncode}\n{stderr}{stdout[-300:]}")
            else:
                check(first.returncode == 1 and "another import removed the new folder beside it before it was marked"
                      in stderr, f"{case}: the first exits {first.returncode}\n{stderr}")
            stores = ["first", "second"] if moment == "marked" else ["second"]
            check(sorted(os.listdir(folder)) == stores, f"{case}: the folder holds {sorted(os.listdir(folder))}")
            for store in stores:
                written = run([info, "--store", folder / store, "--write", folder / f"{store}.ifc"])
                check(written.returncode == 0 and content(folder / f"{store}.ifc") == expected,
                      f"{case}: the store {store} is not whole")


def folders_above_dir_redirect_nothing(info, work, model, expected):
    """An attacker who may write the folder above DIR's folder moves DIR's folder away while FILE is
    read and puts in its place a look-alike holding the run's hidden folder and its store folder, by
    the names the run gave them, empty
    or a link to an empty private folder of the runner's: with /proc and without, as root and as a
    user, the store goes into the folder the run placed DIR in or the run fails leaving it as it was,
    nothing goes into the look-alike or where its link leads. An import killed as its store is made,
    followed by one import, leaves nothing."""
    kill_env = preloaded(work, "kill_at_sync", KILL_AT_SYNC)
    for way, tag, prefix in ways_to_run(info, model):
        for user in runners():
            for look_alike in ("empty", "a link"):
                case = f"{way}, as {name_of(user)}, {look_alike} look-alike"
                top = owned_folder(work / f"above-{tag}-{name_of(user)}-{look_alike[0]}", None, 0o777)
                proj = owned_folder(top / "proj", user)
                private = owned_folder(top.parent / f"{top.name}-private", user, 0o700)

                planted = {}

                def change():
                    name = next(entry for entry in os.listdir(proj) if ".kestrum-import-" in entry)
                    # The store folder the run made there, by its very name.
                    store = next(entry for entry in os.listdir(proj / name) if entry.startswith("store-"))
                    attacker("mv", proj, top / "proj.away")
                    attacker("mkdir", "-p", top / "proj" / name)
                    if look_alike == "empty":
                        attacker("mkdir", top / "proj" / name / store)
                        attacker("chmod", "0777", top / "proj" / name / store)
                    else:
                        attacker("ln", "-s", private, top / "proj" / name / store)
                    attacker("chmod", "0777", top / "proj", top / "proj" / name)
                    planted.update(entries(top / "proj"))
                command = [*as_runner(prefix or [], user if prefix else None), info, "--store", proj / "st", model]
                result = run_changed_midway(command, model, change, user=None if prefix else user)
                if result is None:
                    check(False, f"{case}: the run was not seen reading FILE")
                    continue
                check(entries(top / "proj") == planted, f"{case}: the look-alike holds {sorted(entries(top / 'proj'))}\n"
                                                        f"{shown(result)}")
                check(os.listdir(private) == [], f"{case}: the link's target holds {os.listdir(private)}")
                away = top / "proj.away"
                if result.returncode == 0:
                    written = run([info, "--store", away / "st", "--write", top / "st.ifc"])
                    check(written.returncode == 0 and content(top / "st.ifc") == expected,
                          f"{case}: the run exits 0 and DIR's folder holds no whole store\n{shown(result)}")
                check(sorted(os.listdir(away)) == (["st"] if result.returncode == 0 else []),
                      f"{case}: exit {result.returncode}, DIR's folder holds {sorted(os.listdir(away))}\n"
                      f"{shown(result)}")
            if kill_env is None:
                continue
            folder = owned_folder(work / f"killed-{tag}-{name_of(user)}", user)
            killed_import(info, folder, model, kill_env, prefix or [], user)
            result = run([*as_runner(prefix or [], user if prefix else None), info, "--store", folder / "st", model],
                         user=None if prefix else user)
            check(result.returncode == 0 and hidden(folder) == [],
                  f"{way}, as {name_of(user)}: after an import killed as it made its store, the next exits "
                  f"{result.returncode} and leaves {hidden(folder)}\n{shown(result)}")


def folder_state(folder):
    """What another user or the runner expects a folder to keep: its entries, mode and owner."""
    status = folder.lstat()
    return entries(folder), stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid


def victim_folders(top, user):
    """Folders of the runner's (USER, None: this process) and of root's in TOP that another user may
    swap in for the run's new hidden folder, by what they are: the private one holds a file and an
    empty folder, root's drop folder another user's file, the others nothing. Two look as private as
    the folder the run makes, and are not: one with a default ACL that lets another user into what
    is made in it, one setgid with another group, which what is made in it takes."""
    uid, gid = (os.getuid(), os.getgid()) if user is None else (user.pw_uid, user.pw_gid)
    kinds = {"the runner's 0700 folder": ("private", 0o700), "the runner's 3775 drop folder": ("drop", 0o3775),
             "the runner's 2775 group folder": ("group", 0o2775),
             "the runner's empty 0700 folder with another user in its default ACL": ("shared-default", 0o700)}
    if privileged():
        kinds["root's 1777 drop folder"] = ("root-drop", 0o1777)
        kinds["the runner's empty 2700 folder of another group"] = ("other-group", 0o2700)
    folders = {}
    for what, (name, mode) in kinds.items():
        folder = folders[what] = top / name
        folder.mkdir()
        if name == "private":
            (folder / "a.txt").write_text("precious\n")
            (folder / "sub").mkdir()
        elif name == "root-drop":
            (folder / "theirs.txt").write_text("another user's\n")
        give_tree(folder, *((STRANGER, STRANGER) if name == "root-drop" else (uid, gid)))
        if name == "root-drop":
            os.chown(folder, 0, 0)
        elif name == "other-group":
            os.chown(folder, uid, STRANGER)
        elif name == "shared-default":
            setfacl(folder, "-d", "-m", f"u:{STRANGER}:rwx")
        folder.chmod(mode)
    return folders


def made_folders_swapped_in_are_refused(info, work, model):
    """Another user who may rename entries in DIR's folder exchanges the run's new hidden folder, as
    it is made, with a folder of the runner's or root's there: as root and as a user, with FILE
    readable or missing, the run is refused as soon as it opened the folder, and the folder swapped
    in keeps its entries, mode and owner. Where the store folder made in a swapped-in group folder
    is swapped too, for another user's 0777 folder, nothing of the runner's lies in that user's folder."""
    env = preloaded(work, "exchange_at_mkdirat", EXCHANGE_AT_MKDIRAT)
    if env is None:
        return
    if not privileged():
        print("not privileged: root's drop folder and another user's folders are left out")
    for user in runners():
        for state, file in (("readable", model), ("missing", work / "missing.ifc")):
            top = owned_folder(work / f"exchanged-{name_of(user)}-{state}", None, 0o777)
            for what, victim in victim_folders(top, user).items():
                before, number = folder_state(victim), victim.lstat().st_ino
                result = run([info, "--store", top / "st", file], user=user,
                             env=dict(env, KESTRUM_EXCHANGE_WITH=str(victim)))
                case = f"{what} swapped in as {name_of(user)}, FILE {state}: exit {result.returncode}"
                check(result.returncode == 1 and result.stderr.endswith(
                      f"Cannot create a store at {top / 'st'}: the new folder beside it was replaced\n"),
                      f"{case}\n{shown(result)}")
                swapped_in = [path for path in top.iterdir() if path.lstat().st_ino == number]
                check(len(swapped_in) == 1 and folder_state(swapped_in[0]) == before and not (top / "st").exists(),
                      f"{case}, the folder swapped in changed\n{shown(result)}")
        if not privileged():
            continue
        top = owned_folder(work / f"exchanged-{name_of(user)}-store", None, 0o777)
        group = victim_folders(top, user)["the runner's 2775 group folder"]
        theirs = owned_folder(top / "theirs", None, 0o777)
        os.chown(theirs, STRANGER, STRANGER)
        result = run([info, "--store", top / "st", model], user=user,
                     env=dict(env, KESTRUM_EXCHANGE_WITH=str(group), KESTRUM_STORE_WITH=str(theirs)))
        runner = os.getuid() if user is None else user.pw_uid
        misplaced = [str(path.relative_to(top)) for path in top.rglob("*")
                     if path.lstat().st_uid == runner and path.parent.lstat().st_uid == STRANGER]
        check(misplaced == [] and (not (top / "st").exists() or (top / "st").lstat().st_uid != STRANGER),
              f"a group folder and then its store folder swapped in as {name_of(user)}: exit {result.returncode}, "
              f"the runner's {misplaced} in another user's folder\n{shown(result)}")


def failed_renames_say_the_systems_reason(info, work, model):
    """A rename at commit that the system refuses, for a non-empty folder put at DIR's or OUT's name
    while FILE is read, says the system's reason for that rename."""
    for user in runners():
        for option, name, error in (("--store", "st", errno.ENOTEMPTY), ("--write", "out.ifc", errno.EISDIR)):
            folder = owned_folder(work / f"renamed-{name_of(user)}-{option[2:]}", user)
            target = folder / name

            def put_a_folder():
                owned_folder(target, user)
                (target / "a.txt").write_text("there\n")
            result = run_changed_midway([info, option, target, model], model, put_a_folder, user=user)
            what = "Cannot create a store at" if option == "--store" else "Cannot write"
            check(result is not None and result.returncode == 1 and
                  result.stderr.endswith(f"{what} {target}: {os.strerror(error)}\n") and
                  sorted(os.listdir(target)) == ["a.txt"],
                  f"a folder put at {option}'s name as {name_of(user)}: " +
                  ("the run was not seen reading FILE" if result is None else f"exit {result.returncode}\n"
                                                                              f"{shown(result)}"))


def imports_out_of_descriptors_for_their_first_folder_fail(info, work, model):
    """An import that cannot keep its current folder open, to come back to it, fails before it
    leaves it, saying why, and leaves nothing."""
    env = preloaded(work, "no_descriptor_for_the_current_folder", NO_DESCRIPTOR_FOR_THE_CURRENT_FOLDER)
    if env is None:
        return
    folder = owned_folder(work / "no-first-folder", None)
    result = run([info, "--store", folder / "st", model], env=env)
    check(result.returncode == 1 and
          result.stderr.endswith(f"Cannot create a store at {folder / 'st'}: {os.strerror(errno.EMFILE)}\n") and
          os.listdir(folder) == [], f"an import out of descriptors for its current folder: exit {result.returncode}, "
                                    f"left {os.listdir(folder)}\n{shown(result)}")


def ways_to_run(info, model):
    """With /proc and, where a mount namespace can hide it, without: (what, tag, prefix)."""
    without_proc = without_proc_prefix(info, model)
    return [("with /proc", "proc", None)] + ([("without /proc", "no-proc", without_proc)] if without_proc else [])


def existing_dirs_pass_on_their_rights(info, work, model):
    """With /proc and without, the files of a store imported into an existing empty DIR inherit DIR's
    default ACL and, where the runner may give it, DIR's group; DIR and FILE are named relative to the
    current folder."""
    probe = work / "acl-probe"
    probe.touch()
    if shutil.which("setfacl") is None or run(["setfacl", "-m", "u:12345:r", probe]).returncode != 0:
        print("no ACLs here (setfacl missing or refused): the cases of an existing DIR's rights are left out")
        return
    for way, tag, prefix in ways_to_run(info, model):
        for user in runners():
            store = owned_folder(owned_folder(work / f"existing-{tag}-{name_of(user)}", user) / "st", user)
            if privileged():
                os.chown(store, store.stat().st_uid, STRANGER)
            run(["setfacl", "-m", "d:u:12345:r-x", store])
            result = run([*as_runner(prefix or [], user if prefix else None), info, "--store", "st",
                          os.path.relpath(model, store.parent)], user=None if prefix else user, cwd=store.parent)
            group = STRANGER if privileged() and user is None else store.stat().st_gid
            files = {path.name: (path.stat().st_gid, "user:12345:r-x" in acl_of(path)) for path in store.iterdir()}
            check(result.returncode == 0 and files and set(files.values()) == {(group, True)},
                  f"{way}, as {name_of(user)}: the files of a store in an existing DIR got {files}\n{shown(result)}")


def imports_from_a_folder_the_user_may_not_search(info, work, model, expected):
    """A user whose current folder it may not search (another user's private folder) imports as
    anywhere else: that folder is not needed again."""
    if not privileged():
        print("not privileged: the case of a current folder the user may not search is left out")
        return
    nobody = next(user for user in runners() if user is not None)
    closed = owned_folder(work / "not-searchable", None, 0o700)
    folder = owned_folder(work / "from-not-searchable", nobody)
    result = run([info, "--store", folder / "st", model], user=nobody, cwd=closed)
    written = run([info, "--store", folder / "st", "--write", folder / "st.ifc"])
    check(result.returncode == 0 and written.returncode == 0 and content(folder / "st.ifc") == expected and
          hidden(folder) == [], f"an import from a folder the user may not search: exit {result.returncode}\n"
                                f"{shown(result)}")


def descriptor_paths_as_file_are_said_as_given(info, work):
    """A FILE read with errors is named as given in the refusal, also when it is a descriptor path
    or holds one: `exec 60<bad.ifc; kestrum_info --store st60 /proc/self/fd/60`, or a path with
    proc/self/fd/6 in it."""
    folder = owned_folder(work / "descriptor-names", None, 0o777)
    bad = folder / "bad.ifc"
    bad.write_text(READ_WITH_ERRORS)
    deep = folder / "proc" / "self" / "fd" / "6named9.ifc"
    deep.parent.mkdir(parents=True)
    deep.write_text(READ_WITH_ERRORS)
    for user in runners():
        cases = [(["bash", "-c", 'exec 60<"$1"; exec "$0" --store "$2" /proc/self/fd/60', info, bad, folder / "st60"],
                  "/proc/self/fd/60", folder / "st60"),
                 ([info, "--store", folder / "st9", deep], str(deep), folder / "st9")]
        for command, said, store in cases:
            result = run(command, user=user)
            wanted = f"kestrum_info: Cannot create a store at {store}: {said} was read with errors\n"
            check(result.returncode == 1 and result.stderr == wanted and not store.exists(),
                  f"an import of {said} read with errors as {name_of(user)}: exit {result.returncode}, said "
                  f"{result.stderr!r}")


def main():
    args = program_arguments(__doc__)
    info = args.info.resolve()
    work, (model,), (expected,) = generated_models(args, (("model", "0.2"),))

    clean_up_takes_only_what_runs_made(info, work, model, expected)
    concurrent_imports_keep_each_other(info, work, model, expected)
    folders_above_dir_redirect_nothing(info, work, model, expected)
    existing_dirs_pass_on_their_rights(info, work, model)
    imports_from_a_folder_the_user_may_not_search(info, work, model, expected)
    descriptor_paths_as_file_are_said_as_given(info, work)
    made_folders_swapped_in_are_refused(info, work, model)
    failed_renames_say_the_systems_reason(info, work, model)
    imports_out_of_descriptors_for_their_first_folder_fail(info, work, model)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} case(s) failed")
    print("every case passed")


if __name__ == "__main__":
    main()
