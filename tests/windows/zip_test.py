#!/usr/bin/python3
"""The Windows zip as a user unpacks it, checked under wine.

    zip_test.py ZIP VERSION READ_RESOURCES_EXE SAMPLE WORK

- It holds one folder, quorbex-VERSION-win64, and in it exactly the program,
  the tree script, README.txt, LICENSE.txt and the manual pages in HTML.
- README.txt, LICENSE.txt and the tree script are text with CR LF; README.txt
  is ASCII, so that every viewer shows it, and it shows the very script that
  is shipped, which the README's Windows section shows too.
- The manual pages are HTML that parses strictly, with no troff left in them.
- quorbex.exe carries VERSION in the version information Windows reads, and
  a manifest that asks for long paths and for no more rights than its user's.
- The tree script, run by cmd under wine as README.txt says (its folder on
  PATH), converts a tree of awkward names, each picture beside its file, and
  names every file it could not convert, writing nothing over.

wine is set up by the caller (WINEPREFIX, a running wineserver).
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

import html5lib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def fail(message):
    failures.append(message)
    print("windows zip: " + message, file=sys.stderr)


def windows_path(path):
    return subprocess.run(["winepath", "-w", path], check=True, capture_output=True, text=True).stdout.strip()


def crlf_text(data):
    return data.replace(b"\n", b"\r\n")


def check_contents(folder, version):
    want = {"quorbex.exe", "quorbex-tree.cmd", "README.txt", "LICENSE.txt", "quorbex.1.html", "quorbex.5.html"}
    have = set(os.listdir(folder))
    if have != want:
        fail(f"the folder holds {sorted(have)}, not {sorted(want)}")
    for name in ["README.txt", "LICENSE.txt", "quorbex-tree.cmd"]:
        data = open(os.path.join(folder, name), "rb").read()
        if re.search(rb"(?<!\r)\n|\r(?!\n)", data) or not data.endswith(b"\r\n"):
            fail(f"{name} has a line that does not end in CR LF")
    readme = open(os.path.join(folder, "README.txt"), "rb").read()
    if not readme.isascii():
        fail("README.txt is not ASCII")
    if version.encode() not in readme.split(b"\r\n", 1)[0]:
        fail("README.txt's first line does not name the version")
    licence = open(os.path.join(TOP, "LICENSE"), "rb").read()
    if open(os.path.join(folder, "LICENSE.txt"), "rb").read() != crlf_text(licence):
        fail("LICENSE.txt is not the licence")
    script = open(os.path.join(TOP, "packaging/windows/quorbex-tree.cmd"), "rb").read()
    if open(os.path.join(folder, "quorbex-tree.cmd"), "rb").read() != crlf_text(script):
        fail("quorbex-tree.cmd is not the project's script")
    if crlf_text(script) not in readme:
        fail("README.txt does not show quorbex-tree.cmd as it is shipped")
    readme_md = open(os.path.join(TOP, "README.md"), encoding="utf-8").read()
    shown = re.search(r"```bat\n(.*?)```", readme_md, re.S)
    if shown is None or shown.group(1).encode() != script:
        fail("README.md's Windows section does not show quorbex-tree.cmd as it is")


def check_manual(folder):
    pages = {"quorbex.1.html": ("QUORBEX(1)", "FILE NAMES"), "quorbex.5.html": ("QUORBEX(5)", "THE BLOCK LIST")}
    for name, (title, section) in pages.items():
        try:
            document = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(
                open(os.path.join(folder, name), "rb").read())
        except Exception as error:  # html5lib's ParseError, or a file that cannot be read
            fail(f"{name} is no valid HTML: {error}")
            continue
        text = "".join(document.itertext())
        if document.findtext(".//title") != title or section not in " ".join(text.split()):
            fail(f"{name} is not the page {title} with its section {section}")
        if re.search(r"^\.(TH|SH|SS|B|BR|PP|TP|IP|EX)\b|\\f[BIRP]|\\\(", text, re.M):
            fail(f"{name} still shows troff markup")


def check_resources(program, reader, version):
    result = subprocess.run(["wine", reader, windows_path(program)], capture_output=True, stdin=subprocess.DEVNULL,
                            timeout=60)
    if result.returncode != 0:
        fail(f"read_resources: {result.stderr.decode(errors='replace').strip()}")
        return
    fields_text, _, manifest = result.stdout.partition(b"manifest:\n")
    fields = dict(line.split("=", 1) for line in fields_text.decode().splitlines())
    want = {"FixedFileVersion": version + ".0", "FixedProductVersion": version + ".0", "FileType": "application",
            "FileVersion": version, "ProductVersion": version, "ProductName": "quorbex",
            "OriginalFilename": "quorbex.exe"}
    for key, value in want.items():
        if fields.get(key) != value:
            fail(f"the version information's {key} is {fields.get(key)!r}, not {value!r}")
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        fail(f"the manifest is no XML: {error}")
        return
    v1 = "{urn:schemas-microsoft-com:asm.v1}"
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
    identity = root.find(v1 + "assemblyIdentity")
    level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
    long_paths = root.findtext(f"{v3}application/{v3}windowsSettings/{settings}longPathAware")
    if root.tag != v1 + "assembly" or identity is None or identity.get("version") != version + ".0":
        fail("the manifest does not name quorbex at its version")
    if level is None or level.get("level") != "asInvoker":
        fail("the manifest does not ask to run as the user who starts it")
    if long_paths != "true":
        fail("the manifest does not ask for long paths")


def digitizer_labelled(sample, label):
    """The sample, its first block's label replaced: its block list tells which file it was."""
    first = b"COLOR BARS      "
    assert sample.count(first) == 1
    return sample.replace(first, label.ljust(16).encode())


def run_tree_script(folder, tree):
    env = dict(os.environ, WINEPATH=windows_path(folder))
    return subprocess.run(["wine", "cmd", "/c", "quorbex-tree"], cwd=tree, env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300)


def failed_files(stdout, tree):
    prefix = windows_path(tree).rstrip("\\") + "\\"
    named = set()
    for line in stdout.decode("ascii", "replace").splitlines():
        if line.startswith("FAILED"):
            path = line.split(": ", 1)[1].strip()
            named.add(path[len(prefix):].replace("\\", "/") if path.startswith(prefix) else path)
    return named


def check_tree_script(folder, sample, work):
    deep = "a" * 60 + "/" + "b" * 60  # the whole path is far longer than 143 characters
    photos = "\u5199\u771f" * 5
    inputs = {
        "Ferien 2024/Sommerferien am See.dig": "SUMMER",
        "Gr\u00fc\u00dfe/\u00dcberschall.dig": "UMLAUTS",
        f"\u5199\u771f/{photos}.dig": "PHOTOS",
        "NEWS/Holiday 1.dig": "HOLIDAY 1",
        "NEWS/Holiday 2.dig": "HOLIDAY 2",
        "Tom & Jerry (1)/100% sure!.dig": "SPECIAL",
        f"{deep}/deep.dig": "DEEP",
        "-dash.dig": "DASH",
        "Old/keep.dig": "KEEP",
    }
    # output base (".lbm" and ".dbl") and the label its block list must hold; None: either of the two Holidays
    converted = {
        "Ferien 2024/Sommerfe": "SUMMER",
        "Gr\u00fc\u00dfe/\u00dcberscha": "UMLAUTS",
        f"\u5199\u771f/{photos[:8]}": "PHOTOS",
        "NEWS/Holiday ": None,
        "Tom & Jerry (1)/100% sur": "SPECIAL",
        f"{deep}/deep": "DEEP",
        "-dash": "DASH",
    }
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    for name, label in inputs.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        open(os.path.join(tree, name), "wb").write(digitizer_labelled(sample, label))
    open(os.path.join(tree, "bad.dig"), "wb").write(b"not a digitizer file")
    open(os.path.join(tree, "Old/keep.lbm"), "wb").write(b"an older picture of its own")
    open(os.path.join(tree, "photo.digital"), "wb").write(sample)

    result = run_tree_script(folder, tree)
    named = failed_files(result.stdout, tree)
    holiday = open(os.path.join(tree, "NEWS/Holiday .dbl"), "rb").read() if os.path.exists(
        os.path.join(tree, "NEWS/Holiday .dbl")) else b""
    first = "HOLIDAY 1" if b"HOLIDAY 1" in holiday else "HOLIDAY 2"
    second = "NEWS/Holiday 2.dig" if first == "HOLIDAY 1" else "NEWS/Holiday 1.dig"
    want_failed = {"bad.dig", "Old/keep.dig", second}
    if result.returncode != 1 or named != want_failed:
        fail(f"the tree script ended with {result.returncode} (want 1) and named {sorted(named)} as FAILED "
             f"(want {sorted(want_failed)}); it said:\n{result.stdout.decode(errors='replace')}")
    if not result.stdout.decode(errors="replace").rstrip().endswith("3 of the files FAILED, see above."):
        fail("the tree script does not end with the count of the files that failed")
    want_files = set(inputs) | {"bad.dig", "bad.dbl", "Old/keep.lbm", "photo.digital"}
    for base, label in converted.items():
        want_files |= {base + ".lbm", base + ".dbl"}
        picture = os.path.join(tree, base + ".lbm")
        if not os.path.exists(picture) or os.path.getsize(picture) != 72504:
            fail(f"no picture {base}.lbm")
            continue
        block_list = open(os.path.join(tree, base + ".dbl"), "rb").read()
        if (label or first).encode().ljust(16) not in block_list:
            fail(f"{base}.dbl is not the block list of the file named {label or first}")
    have_files = {os.path.relpath(os.path.join(d, f), tree).replace(os.sep, "/")
                  for d, _, files in os.walk(tree) for f in files}
    if have_files != want_files:
        fail(f"the tree holds also {sorted(have_files - want_files)}, and lacks {sorted(want_files - have_files)}")
    if open(os.path.join(tree, "Old/keep.lbm"), "rb").read() != b"an older picture of its own":
        fail("the tree script wrote over a picture that was there")

    # A tree where everything converts ends with status 0.
    shutil.rmtree(tree)
    os.makedirs(os.path.join(tree, "sub"))
    open(os.path.join(tree, "one.dig"), "wb").write(sample)
    open(os.path.join(tree, "sub/two.dig"), "wb").write(sample)
    result = run_tree_script(folder, tree)
    done = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, files in os.walk(tree) for f in files)
    if result.returncode != 0 or done != ["one.dbl", "one.dig", "one.lbm", "sub/two.dbl", "sub/two.dig", "sub/two.lbm"]:
        fail(f"a tree of good files: status {result.returncode}, files {done}; it said:\n"
             f"{result.stdout.decode(errors='replace')}")


def main():
    zip_path, version, reader, sample_path, work = sys.argv[1:]
    unpacked = os.path.join(work, "unpacked")
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(zip_path) as archive:
        tops = {name.split("/", 1)[0] for name in archive.namelist()}
        archive.extractall(unpacked)
    folder_name = f"quorbex-{version}-win64"
    if tops != {folder_name}:
        fail(f"the zip holds {sorted(tops)} at its top, not one folder {folder_name}")
        return 1
    folder = os.path.join(unpacked, folder_name)
    check_contents(folder, version)
    check_manual(folder)
    check_resources(os.path.join(folder, "quorbex.exe"), reader, version)
    check_tree_script(folder, open(sample_path, "rb").read(), work)
    if failures:
        return 1
    print(f"windows: {os.path.basename(zip_path)} holds what a Windows user needs, and its tree script works")
    return 0


if __name__ == "__main__":
    sys.exit(main())
