#!/usr/bin/env python3
"""kestrum_info's imports on mounts of their own: a store folder that is a mount point or a bind
mount is refused before the input is read, and an import on a file system too small for it (a
tmpfs of several sizes, so that it fills up while the store is written, while it is closed, or not at
all) either makes the whole store or exits 1 and leaves the folder as it was; an import on exFAT
works where only the runner may rename entries beside DIR, and is refused, leaving nothing, where
others may; an output or a store on bindfs that gives new entries another owner is refused, saying
so. Runs itself again in a mount namespace of its own; exits 77 (skipped) where the system allows
none."""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED = 77


def run(command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, check=False)


def mount(*arguments):
    result = run(["mount", *arguments])
    if result.returncode != 0:
        sys.exit(f"mount {' '.join(map(str, arguments))}: {result.stderr}")


def system_root():
    """Whether this process is root of the system's own users, who may run as nobody and mount for them."""
    return os.geteuid() == 0 and "4294967295" in Path("/proc/self/uid_map").read_text()


def mount_points_are_refused(info, work, model):
    failures = []
    for kind in ("tmpfs", "bind"):
        folder = work / kind
        store = folder / "st"
        store.mkdir(parents=True)
        if kind == "tmpfs":
            mount("-t", "tmpfs", "none", store)
        else:
            (work / "bound").mkdir()
            mount("--bind", work / "bound", store)
        result = run([info, "--store", store, work / "missing.ifc"])
        said = result.stdout + result.stderr
        if (result.returncode != 1 or f"Cannot create a store at {store}: the directory is a mount point" not in said
                or sorted(os.listdir(folder)) != ["st"] or os.listdir(store)):
            failures.append(f"a {kind} mount as DIR: exit {result.returncode}\n{said}{os.listdir(folder)}")
    return failures


def folder_problems_are_named(info, work, model):
    """A file bound onto OUT cannot be replaced by a rename, and a folder mounted read-only takes no
    hidden entry: both are refused before the work, the second naming the folder, whose name is
    shown byte for byte though it is no UTF-8."""
    failures = []
    folder = work / "bound-file"
    folder.mkdir()
    out = folder / "out.ifc"
    out.write_text("old\n")
    (work / "source.ifc").write_text("source\n")
    mount("--bind", work / "source.ifc", out)
    result = run([info, "--write", out, model])
    if (result.returncode != 1 or f"kestrum_info: Cannot write {out}: the file is a mount point, which a rename "
                                  "cannot replace\n" != result.stderr or result.stdout or out.read_text() != "source\n"
            or os.listdir(folder) != ["out.ifc"]):
        failures.append(f"a file bound onto OUT: exit {result.returncode}\n{result.stderr}{os.listdir(folder)}")
    run(["umount", out])
    read_only = work / os.fsdecode(b"read-only-\xff")
    read_only.mkdir()
    mount("-t", "tmpfs", "-o", "ro", "none", read_only)
    shown = os.fsencode(read_only)
    for option, place, said in (("--write", "out.ifc", b"Cannot write %s/out.ifc: cannot make the new file beside it"),
                                ("--store", "st", b"Cannot create a store at %s/st: cannot make the new folder beside it")):
        result = subprocess.run([str(info), option, str(read_only / place), str(model)], capture_output=True,
                                check=False)
        expected = (said % shown) + b", in the folder " + shown + b": Read-only file system"
        if result.returncode != 1 or expected not in result.stdout + result.stderr:
            failures.append(f"{option} into a read-only folder: exit {result.returncode}\n{result.stdout + result.stderr}")
    run(["umount", read_only])
    return failures


def full_disks_leave_the_folder(info, work, model, sizes):
    failures = []
    expected = work / "expected.ifc"
    if run([info, "--write", expected, model]).returncode != 0:
        sys.exit(f"kestrum_info cannot read {model}")
    outcomes = {"whole": 0, "as before": 0}
    for size in sizes:
        small = work / f"small-{size}"
        small.mkdir()
        mount("-t", "tmpfs", "-o", f"size={size}k", "none", small)
        result = run([info, "--store", small / "st", model])
        entries = sorted(os.listdir(small))
        if result.returncode == 0:
            written = run([info, "--store", small / "st", "--write", work / "store.ifc"])
            whole = written.returncode == 0 and (work / "store.ifc").read_bytes() == expected.read_bytes()
            # A store closed as it should be holds everything in its tables; what is left only in
            # its write-ahead log is what a failed flush did not write.
            logged = sum(log.stat().st_size for log in (small / "st").glob("*.log"))
            if not whole or entries != ["st"] or logged != 0:
                failures.append(f"size={size}k: the import succeeded but the store is not whole or holds "
                                f"{logged} bytes only in its log\n{written.stdout}")
            outcomes["whole"] += 1
        elif entries != [] or result.returncode != 1:
            failures.append(f"size={size}k: a failed import (exit {result.returncode}) left {entries}\n{result.stdout}")
        else:
            outcomes["as before"] += 1
        run(["umount", small])
    print(", ".join(f"{outcome}: {count}" for outcome, count in outcomes.items()))
    if outcomes["as before"] == 0:
        failures.append("no size was small enough to make the import fail")
    return failures


def imports_on_exfat(info, work, model):
    """On exFAT through FUSE, whose folders and files show the mount's owner and masks whatever mkdir
    asks: where nobody but the runner may rename entries in DIR's folder (umask=022) the import works
    and the store reads back; where others may, because the folders' mask lets them (whatever the
    files' is) or the mount gives its entries another owner, it is refused before the work, saying
    which. No hidden folder is left either way. Left out where FUSE, the exFAT tools or a loop device
    are missing; the other owner where the runner is no root of the system's own users."""
    missing = [tool for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup") if shutil.which(tool) is None]
    if missing or not os.path.exists("/dev/fuse"):
        print(f"no {', '.join(missing) or '/dev/fuse'} here: the exFAT cases are left out")
        return []
    expected = work / "exfat-expected.ifc"
    run([info, "--write", expected, model])
    failures = []
    no_modes = "other users may rename entries in the folder {}, whose file system keeps no modes"
    another_owner = "the file system of the folder {} gives new entries another owner"
    rows = [("umask=022", None), ("umask=000", no_modes), ("dmask=002,fmask=077", no_modes),
            ("dmask=000,fmask=077", no_modes)]
    if system_root():
        rows.append(("uid=65534,umask=077", another_owner))
    for number, (options, refusal) in enumerate(rows):
        folder = work / f"exfat-{number}"
        folder.mkdir()
        image = work / f"exfat-{number}.img"
        with open(image, "wb") as file:
            file.truncate(64 << 20)
        run(["mkfs.exfat", image])
        loop = run(["losetup", "--find", "--show", image])
        device = loop.stdout.strip()
        mounted = loop.returncode == 0 and run(["mount.exfat-fuse", "-o", options, device, folder])
        # Detached at once, the loop device goes when the file system lets it go.
        run(["losetup", "--detach", device])
        if not mounted or mounted.returncode != 0:
            print(f"exFAT cannot be mounted here ({(loop.stderr + (mounted.stderr if mounted else '')).strip()}): "
                  "the exFAT cases are left out")
            return failures
        store = folder / "st"
        try:
            result = run([info, "--store", store, model])
            written = run([info, "--store", store, "--write", work / "exfat.ifc"])
            left = sorted(os.listdir(folder))
        finally:
            # Its FUSE server would otherwise outlive the namespace.
            run(["umount", folder])
        said = (f"kestrum_info: Cannot create a store at {store}: {(refusal or '').format(folder)}: the new folder "
                "beside it cannot be made private\n")
        imported = (result.returncode == 0 and left == ["st"] and written.returncode == 0 and
                    (work / "exfat.ifc").read_bytes() == expected.read_bytes())
        refused = result.returncode == 1 and result.stderr == said and left == []
        if not (refused if refusal else imported):
            failures.append(f"an import on exFAT {options}: exit {result.returncode}, left {left}\n{result.stderr}")
    return failures


def another_owner_on_bindfs(info, work, model):
    """On bindfs through FUSE, which may give what is made through it another owner than its maker: a
    new OUT of nobody's, made root's (--create-as-mounter), and a store of root's, made nobody's
    (--create-for-user), in a folder of the runner's own, are refused before the work, saying so, and
    leave nothing. Left out where bindfs or FUSE is missing or the runner cannot become nobody."""
    if shutil.which("bindfs") is None or not os.path.exists("/dev/fuse") or not system_root():
        print("no bindfs, FUSE or other users here: the bindfs cases are left out")
        return []
    nobody = pwd.getpwnam("nobody")
    failures = []
    for number, (mounted_as, runner, option, name, entry) in enumerate((
            ("--create-as-mounter", nobody, "--write", "out.ifc", "file"),
            (f"--create-for-user={nobody.pw_uid}", None, "--store", "st", "folder"))):
        source, view = work / f"bindfs-{number}", work / f"bindfs-{number}-view"
        source.mkdir()
        view.mkdir()
        if runner is not None:
            os.chown(source, runner.pw_uid, runner.pw_gid)
        mount_result = run(["bindfs", mounted_as, source, view])
        if mount_result.returncode != 0:
            print(f"bindfs cannot mount here ({mount_result.stderr.strip()}): the bindfs cases are left out")
            return failures
        switch = {} if runner is None else {"user": runner.pw_uid, "group": runner.pw_gid, "extra_groups": []}
        try:
            result = subprocess.run([str(info), option, str(view / name), str(model)], capture_output=True, text=True,
                                    check=False, **switch)
        finally:
            run(["umount", view])
        what = "Cannot write" if option == "--write" else "Cannot create a store at"
        said = (f"kestrum_info: {what} {view / name}: the file system of the folder {view} gives new entries another "
                f"owner: the new {entry} beside it cannot be made private\n")
        if result.returncode != 1 or not result.stderr.endswith(said) or os.listdir(source):
            failures.append(f"{option} on bindfs {mounted_as}: exit {result.returncode}, left {os.listdir(source)}\n"
                            f"{result.stderr}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--info", required=True, type=Path)
    parser.add_argument("--generator", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--sizes", default="8192,10384,32768")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    work = args.work.resolve()

    if not args.inside:
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        # A privileged process needs a mount namespace only; another one becomes root of a user
        # namespace of its own first.
        for namespaces in (["--mount"], ["--user", "--map-root-user", "--mount"]):
            if run(["unshare", *namespaces, "true"]).returncode == 0:
                result = subprocess.run(["unshare", *namespaces, sys.executable, __file__, *sys.argv[1:], "--inside"],
                                        check=False)
                sys.exit(result.returncode)
        print("no mount namespace can be made here")
        sys.exit(SKIPPED)

    mount("--make-rprivate", "/")
    model = work / "model.ifc"
    subprocess.run([sys.executable, str(args.generator), "--mb", "2", "--seed", "7", str(model)], check=True,
                   capture_output=True)
    failures = mount_points_are_refused(args.info, work, model)
    failures += folder_problems_are_named(args.info, work, model)
    failures += imports_on_exfat(args.info, work, model)
    failures += another_owner_on_bindfs(args.info, work, model)
    failures += full_disks_leave_the_folder(args.info, work, model, [int(s) for s in args.sizes.split(",")])
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
