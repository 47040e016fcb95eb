#!/usr/bin/env python3
"""Checks the Windows zip: the files it must hold and nothing else, 64-bit Windows programs
that need no DLL beyond the system's (a static runtime), the page built into murmel.exe, and
a readme with Windows line ends that names what to install.

    check_dist.py dist/murmel-win64.zip build/windows/src/host/page
Prints one line per failed check and exits 1 when any failed.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

EXPECTED = ["murmel/", "murmel/README.txt", "murmel/murmel.exe", "murmel/whisper-cli.exe",
            "murmel/whisper-server.exe"]
# What a clean Windows 10/11 has (lower case); anything else would have to ship in the zip.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll",
               "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
               "shlwapi.dll", "user32.dll", "winhttp.dll", "ws2_32.dll", "combase.dll"}
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def pe_header(data):
    """(machine, optional-header magic, subsystem) of a PE file, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    return machine, magic, subsystem


def imported_dlls(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], check=True,
                         capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines()
            if line.strip().startswith("DLL Name:")]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    zip_path, page_dir = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(zip_path) as z, tempfile.TemporaryDirectory() as tmp:
        names = sorted(z.namelist())
        if names != EXPECTED:
            fail(f"the zip holds {names}, expected {EXPECTED}")
        z.extractall(tmp)
        for name, subsystem in (("murmel.exe", SUBSYSTEM_GUI),
                                ("whisper-cli.exe", SUBSYSTEM_CONSOLE),
                                ("whisper-server.exe", SUBSYSTEM_CONSOLE)):
            path = os.path.join(tmp, "murmel", name)
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            header = pe_header(data)
            if header is None:
                fail(f"{name} is not a Windows program")
                continue
            machine, magic, sub = header
            if machine != 0x8664 or magic != 0x20B:
                fail(f"{name} is not a 64-bit x86 program (machine {machine:#x}, magic {magic:#x})")
            if sub != subsystem:
                fail(f"{name} has subsystem {sub}, expected {subsystem}")
            foreign = [d for d in imported_dlls(path)
                       if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
            if foreign:
                fail(f"{name} needs DLLs that Windows does not have: {', '.join(foreign)}")
            if name == "murmel.exe":
                # The page is built in: every file of it, byte for byte.
                for root, _, files in os.walk(page_dir):
                    for fn in files:
                        with open(os.path.join(root, fn), "rb") as f:
                            page_file = f.read()
                        rel = os.path.relpath(os.path.join(root, fn), page_dir)
                        if not page_file or page_file not in data:
                            fail(f"murmel.exe does not hold the page file {rel}")
                if not os.path.exists(os.path.join(page_dir, "index.html")):
                    fail(f"no page in {page_dir}")
        readme_path = os.path.join(tmp, "murmel", "README.txt")
        if os.path.exists(readme_path):
            with open(readme_path, "rb") as f:
                readme = f.read()
            if readme.count(b"\n") != readme.count(b"\r\n") or b"\r\n" not in readme:
                fail("README.txt does not have Windows line ends")
            for needed in (b"WebView2", b"ffmpeg"):
                if needed not in readme:
                    fail(f"README.txt does not mention {needed.decode()}")
    if failures:
        return 1
    print(f"{zip_path}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
