#!/usr/bin/env python3
"""The Windows installer and zip of scripts/installer.sh, installed and uninstalled under Wine.

Each case builds both from the win32 build, then in a Wine prefix of its own (a copy of VELL_WINE_TEMPLATE when it
is set, as cmake/wine-run.sh makes them): a silent install (/S), the files and COM entries in place, the installed
vellhost.exe run from the install folder loading the installed vell.dll, the shipped settings file read by the
plug-in once imported, then the silent uninstall that Add/Remove Programs would run, after which the prefix's
registry and drive must be as they were before the install. The zip must hold the installed files byte for byte.

One case a run (--case NAME; --list shows them). Exits 77 (skipped) with the reason when makensis, zip, Wine or
the win32 build is missing. Every Wine command is bounded in time; the prefix is removed at the end.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from casetools import SKIP, Failure, Skip, check, run, step  # noqa: E402
CLSID = "{A5F11693-F923-4FB7-AFF3-BDDDB60507AB}"
APPID = "{37008EC1-0608-4427-B6E6-AA6D16A41CBD}"
LIBID = "{B49983F7-B68F-4F09-8CF7-EB07067D8F8C}"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Vell"
PAYLOAD = {"vell.dll", "vell.tlb", "vellhost.exe", "vell-settings.reg", "README.md"}
# Each Wine command gets at most WINE_TIMEOUT_S, and all of a case's together CASE_BUDGET_S; ctest's own time-out is
# set above both, so that the prefix is always removed.
WINE_TIMEOUT_S = 60
CASE_BUDGET_S = 300
# Keys Wine itself rewrites at every start (its device probing), whatever the program run.
WINE_CHURN = (r"System\CurrentControlSet\Control\Class", r"System\CurrentControlSet\Enum")
# Under Wine the uninstaller runs as a copy in the user's Temp folder (so that it can remove uninstall.exe) and
# leaves that copy to be removed at the next restart; Windows does the same.
UNINSTALLER_COPY = re.compile(r"^users/[^/]+/Temp/~nsu[0-9A-Za-z]*\.tmp(/Un(_[A-Z])?\.exe)?$")

# Each case: where the installer is pointed (None: its default), and whether a file of the user's own is left in
# the install folder before the uninstall (the uninstaller removes only what it installed, so that file and its
# folder stay).
CASES = {
    "DefaultFolder": {"folder": None, "user_file": False},
    "ChosenFolderKeepsUserFiles": {"folder": r"C:\Tools\Vell Plug-in", "user_file": True},
}


class Prefix:
    """A throwaway 32-bit Wine prefix, and the commands run in it."""

    def __init__(self, root):
        self.deadline = time.monotonic() + CASE_BUDGET_S
        self.path = os.path.join(root, "prefix")
        os.mkdir(self.path)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        template = os.environ.get("VELL_WINE_TEMPLATE", "")
        if template and os.path.isfile(os.path.join(template, "system.reg")):
            # As cmake/wine-run.sh: Wine's own files linked, the registry files (which each run writes) copied.
            if subprocess.run(["cp", "-al", template + "/.", self.path + "/"], stderr=subprocess.DEVNULL).returncode:
                subprocess.run(["cp", "-a", template + "/.", self.path + "/"], check=True)
            for name in os.listdir(template):
                if name.endswith(".reg"):
                    os.remove(os.path.join(self.path, name))
                    shutil.copy(os.path.join(template, name), os.path.join(self.path, name))
        else:
            self.Run(["wineboot", "-i"], check_rc=False)
        self.Wait()

    def Run(self, argv, cwd=None, check_rc=True, env=None):
        return run(argv, timeout=self.Timeout(), check_rc=check_rc, cwd=cwd, env=dict(self.env, **(env or {})))[1]

    def Wait(self):
        # Until every process of the prefix has ended and the registry is on disk: the uninstaller's copy runs on
        # after the program that started it has returned.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=self.Timeout())

    def Timeout(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Failure("the case took longer than %d s" % CASE_BUDGET_S)
        return min(WINE_TIMEOUT_S, left)

    def Close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=WINE_TIMEOUT_S)

    def UnixPath(self, windows_path):
        check(re.match(r"^[Cc]:\\", windows_path), "not a path on C: " + windows_path)
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def Registry(self):
        """Every key of the prefix's registry files, with its values, time stamps left out."""
        keys = {}
        for name in ("system.reg", "user.reg", "userdef.reg"):
            key = None
            with open(os.path.join(self.path, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    line = line.rstrip("\n")
                    header = re.match(r"^\[(.*)\](?: [0-9]+)?$", line)
                    if header:
                        key = name + ":" + header.group(1).replace("\\\\", "\\").lower()
                        keys[key] = set()
                    elif key and line and not line.startswith("#time="):
                        keys[key].add(line)
        return keys

    def Files(self):
        root = os.path.join(self.path, "drive_c")
        found = set()
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                found.add(os.path.relpath(os.path.join(folder, name), root))
        return found


def Digest(data):
    return hashlib.sha256(data).hexdigest()


def ProjectVersion():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"project\(vell VERSION ([0-9.]+)", f.read())
    check(found, "no project(vell VERSION ...) in CMakeLists.txt")
    return found.group(1)


def Build(build, out):
    step("scripts/installer.sh --build %s" % build)
    done = subprocess.run([os.path.join(SOURCE, "scripts", "installer.sh"), "--build", build, "--out", out],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    text = done.stdout.decode(errors="replace")
    check(done.returncode == 0, "installer.sh failed:\n" + text)
    version = ProjectVersion()
    setup = os.path.join(out, "vell-setup-%s.exe" % version)
    archive = os.path.join(out, "vell-%s-win32.zip" % version)
    check(text.split() == [setup, archive], "installer.sh printed %r, not the two files named for %s" % (text, version))
    return version, setup, archive


def ZipContents(archive, version):
    folder = "vell-%s-win32/" % version
    contents = {}
    with zipfile.ZipFile(archive) as z:
        check(z.testzip() is None, "a damaged member in " + archive)
        for info in z.infolist():
            check(info.filename.startswith(folder), "%s outside the folder %s" % (info.filename, folder))
            name = info.filename[len(folder):]
            if name and not info.is_dir():
                check("/" not in name, "a subfolder in the zip: " + info.filename)
                contents[name] = Digest(z.read(info))
    return contents


def RegistryDifference(before, after, pending_copy):
    """What the registry gained or lost, leaving out Wine's churn and the uninstaller copy's removal at restart."""
    problems = []
    for key in sorted(set(before) | set(after)):
        path = key.split(":", 1)[1]
        if any(path.startswith(churn.lower()) for churn in WINE_CHURN):
            continue
        old, new = before.get(key), after.get(key)
        if old == new:
            continue
        if old is None or new is None:
            problems.append("key %s %s" % (path, "added" if old is None else "removed"))
            continue
        for line in sorted(old ^ new):
            if line.startswith('"PendingFileRenameOperations"=') and line not in old:
                pending_copy.append(line)
                continue
            problems.append("%s: %s %s" % (path, "lost" if line in old else "gained", line))
    return problems


def RunCase(name, build, work):
    case = CASES[name]
    version, setup, archive = Build(build, os.path.join(work, "out"))
    in_zip = ZipContents(archive, version)
    check(set(in_zip) == PAYLOAD, "the zip holds %s, not %s" % (sorted(in_zip), sorted(PAYLOAD)))

    prefix = Prefix(work)
    try:
        # One start first, so that what Wine sets up on a first run is not taken for the installer's doing.
        prefix.Run(["wine", "cmd", "/c", "exit"])
        prefix.Wait()
        registry_before = prefix.Registry()
        files_before = prefix.Files()

        step("silent install" + (" into " + case["folder"] if case["folder"] else ""))
        if case["folder"]:
            # /D= takes the rest of the command line, spaces and all, unquoted: through cmd, as a user types it.
            prefix.Run(["wine", "cmd", "/c", "Z:%s /S /D=%s" % (setup.replace("/", "\\"), case["folder"])])
        else:
            prefix.Run(["wine", setup, "/S"])
        prefix.Wait()
        folder = case["folder"] or r"C:\Program Files\Vell"
        unix_folder = prefix.UnixPath(folder)
        check(os.path.isdir(unix_folder), "no install folder " + unix_folder)
        installed = set(os.listdir(unix_folder))
        check(installed == PAYLOAD | {"uninstall.exe"}, "the install folder holds %s" % sorted(installed))
        for file in PAYLOAD:
            with open(os.path.join(unix_folder, file), "rb") as f:
                check(Digest(f.read()) == in_zip[file], "%s differs between the install folder and the zip" % file)

        step("COM and Add/Remove Programs entries")
        registry = prefix.Registry()

        def Values(key):
            return registry.get("system.reg:" + key.lower(), set())

        def Text(value):
            return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')

        dll = folder + r"\vell.dll"
        classes = r"Software\Classes"
        expected = [
            (classes + r"\CLSID\%s\InprocServer32" % CLSID, "@=" + Text(dll)),
            (classes + r"\CLSID\%s\InprocServer32" % CLSID, '"ThreadingModel"="Both"'),
            (classes + r"\CLSID\%s" % CLSID, '"AppID"=' + Text(APPID)),
            (classes + r"\AppID\%s" % APPID, '@="Vell"'),
            (classes + r"\AppID\Vell.DLL", '"AppID"=' + Text(APPID)),
            (UNINSTALL_KEY, '"DisplayVersion"=' + Text(version)),
            (UNINSTALL_KEY, '"InstallLocation"=' + Text(folder)),
        ]
        for key, value in expected:
            check(value in Values(key), "%s lacks %s; it has %s" % (key, value, sorted(Values(key))))
        typelib = [k for k in registry if k.startswith(("system.reg:" + classes + r"\typelib\%s\1.0\409\win32"
                                                         % LIBID).lower())]
        check(len(typelib) == 1, "the type library is not registered for win32: %s" % typelib)
        check(any(v.endswith(Text(folder + r"\vell.tlb")[1:]) for v in registry[typelib[0]]),
              "the type library is registered at %s" % registry[typelib[0]])
        quiet = [v for v in Values(UNINSTALL_KEY) if v.startswith('"QuietUninstallString"=')]
        check(len(quiet) == 1, "no QuietUninstallString in " + UNINSTALL_KEY)

        step("vellhost.exe info from the install folder")
        out = prefix.Run(["wine", os.path.join(unix_folder, "vellhost.exe"), "info", "--trace", "5"], cwd=unix_folder)
        check("module: %s\n" % dll in out.replace("\r\n", "\n"), "vellhost did not load the installed DLL:\n" + out)
        check("vell.dll %s" % version in out, "the loaded DLL does not report version %s:\n%s" % (version, out))

        step("the shipped settings, imported, read by the plug-in")
        prefix.Run(["wine", "reg", "import", folder + r"\vell-settings.reg"])
        out = prefix.Run(["wine", "vellhost.exe", "register", "--dry-run", "--server", "127.0.0.1", "--user",
                          "alice", "--password-env", "VELL_INSTALLER_PW", "--trace", "5"], cwd=unix_folder,
                         env={"VELL_INSTALLER_PW": "installer-test"})
        for line in ("Found Registry Key", "Found Expire Timer 3600", "Found NAT Timer 30",
                     "Found Registry Retransmit Timer 30"):
            check(line in out, "the plug-in did not read the imported settings (%s):\n%s" % (line, out))
        # The settings are the user's, never the installer's: the user removes them, and the comparison below
        # shows the uninstaller touched nothing else.
        prefix.Run(["wine", "reg", "delete", r"HKLM\Software\Varno", "/f"])
        if case["user_file"]:
            with open(os.path.join(unix_folder, "notes.txt"), "w") as f:
                f.write("mine\n")

        step("silent uninstall, as Add/Remove Programs runs it")
        command = re.match(r'^"QuietUninstallString"="\\"(.*)\\" /S"$', quiet[0])
        check(command, "QuietUninstallString is not a quoted program and /S: " + quiet[0])
        prefix.Run(["wine", command.group(1).replace("\\\\", "\\"), "/S"])
        prefix.Wait()

        step("the registry and drive as before")
        pending = []
        problems = RegistryDifference(registry_before, prefix.Registry(), pending)
        files_after = prefix.Files()
        kept = set()
        if case["user_file"]:
            check(os.path.isfile(os.path.join(unix_folder, "notes.txt")), "the user's own file was removed")
            # The file, and the folders the installer made that hold it.
            kept = {os.path.relpath(os.path.join(unix_folder, "notes.txt"), os.path.join(prefix.path, "drive_c"))}
            while os.path.dirname(min(kept, key=len)):
                kept.add(os.path.dirname(min(kept, key=len)))
        copies = {f for f in files_after - files_before if UNINSTALLER_COPY.match(f)}
        for f in sorted(files_after - files_before - copies - kept):
            problems.append("file %s added" % f)
        for f in sorted(files_before - files_after):
            problems.append("file %s removed" % f)
        for f in sorted(c for c in copies if c.endswith(".exe")):
            check(any(f.split("/")[-2] in p for p in pending),
                  "the uninstaller's copy %s is left without being scheduled for removal (%s)" % (f, pending))
        check(not problems, "the uninstall left the prefix changed:\n  " + "\n  ".join(problems))
        if not case["user_file"]:
            check(not os.path.exists(unix_folder), "the install folder is still there")
    finally:
        prefix.Close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "win32"), help="the win32 build folder")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.case:
        parser.error("--case is needed")
    try:
        for tool in ("makensis", "zip", "wine", "wineserver"):
            if not shutil.which(tool):
                raise Skip("%s is missing (scripts/setup.sh installs it)" % tool)
        for binary in ("module/vell.dll", "module/vell.tlb", "tools/vellhost/vellhost.exe"):
            if not os.path.isfile(os.path.join(args.build, binary)):
                raise Skip("no win32 build in %s (%s is missing)" % (args.build, binary))
        with tempfile.TemporaryDirectory(prefix="vell-installer.") as work:
            RunCase(args.case, os.path.abspath(args.build), work)
    except Skip as e:
        print("skipped: %s" % e)
        return SKIP
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    except subprocess.TimeoutExpired as e:
        print("FAILED: %s took longer than %s s" % (" ".join(map(str, e.cmd)), e.timeout))
        return 1
    print("passed: " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
