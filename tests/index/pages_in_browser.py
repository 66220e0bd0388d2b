#!/usr/bin/python3
"""The index pages as a user meets them. A TARGET tree is made here, its pages
are written by the driver program, then:

    pages_in_browser.py browser DRIVER
        opens them in headless Chromium (through chromedriver), starting at
        TARGET/index.html and following links: every page reached, every
        picture loaded at its size, every name and label shown as it should
        be and in the order people read names, salvaged pictures marked with
        their Warning line, every link inside TARGET, no console message, no
        request outside TARGET.
    pages_in_browser.py html DRIVER
        parses every page strictly with html5lib and checks it with tidy.

Both then remove a picture, write the pages again and look once more.

    pages_in_browser.py batch QUORBEX_BATCH SAMPLE DRIVER
        has quorbex-batch --format ilbm,png --index convert a tree of copies
        of the digitizer file SAMPLE, with a disk of failures of two reasons,
        a clash, texts in code page 437 and UTF-8, a binary file and a
        salvaged picture (made by DRIVER) beside the pictures, then does both
        checks on its pages: each entry listed, each text shown as it reads;
        and the console's summary is its last line.

Exits 77 (skipped) when Chromium, chromedriver, selenium, html5lib or tidy
is missing; where the environment sets CI (not empty), that is a failure instead.

    pages_in_browser.py screenshot QUORBEX_BATCH SAMPLE OUTPUT
        makes the README's picture of a page (docs/index-page.png): a folder
        converted by QUORBEX_BATCH from copies of SAMPLE, beside
        docs/sample.png's variants, a salvaged picture, a failure and a text.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SKIPPED = 77
MARKER = b'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' \
         b'<meta name="generator" content="quorbex-batch index page">\n'
WIDTH, HEIGHT = 320, 224
ILBM_BYTES = 72504

# The pictures of the tree: directory, name, files made, labels (16 bytes each),
# and how the name and the labels must read in the browser; within each
# directory in the order the pages show them.
PICTURES = [
    (b"", b"top", "png lbm dbl",
     [b"FACE            ", b"\x00\r\n\x1a<&>\"'\xe9\x7f abcd"],
     "top", ["FACE            ", "000D0A1A<&>\"'E97F abcd"]),
    (b"a b", b"&amp;", "png", [], "&amp;", []),
    (b"a b", b"<x> & \"y\" 'z'", "png lbm", [], "<x> & \"y\" 'z'", []),
    (b"a b", b"line\nbreak", "png", [], "line0Abreak", []),
    (b"a b/c & d", b"no png", "lbm dbl", [b"ONLY ILBM       "], "no png", ["ONLY ILBM       "]),
    (b"caf\xc3\xa9", b"\xe6\x97\xa5\xe6\x9c\xac #1?", "png lbm dbl", [b"\xc3\xa9t\xc3\xa9 1993      "],
     "\u65e5\u672c #1?", ["\u00e9t\u00e9 1993      "]),
    (b"caf\xc3\xa9/bad\xff", b"p\xfe%41", "png", [], "pFE%41", []),
    (b"only dirs/deeper", b"x", "png lbm", [], "x", []),
    (b"own", b"pic", "png lbm", [], "pic", []),
    (b"linked page", b"pic", "png lbm", [], "pic", []),
    (b"scans", b"SCAN2", "png", [], "SCAN2", []),
    (b"scans", b"scan3", "png", [], "scan3", []),
    (b"scans", b"SCAN10", "png", [], "SCAN10", []),
    (b"scans", b"\xc3\x9crlaub", "png", [], "\u00dcrlaub", []),
]
# Salvaged pictures: directory, name, and the Warning line their PNG holds.
SALVAGED = [(b"scans", b"SCAN7", "Salvaged: the file ends at byte 90000, in block 3 of 6; "
                                 "41 % of the picture painted, the rest transparent")]
# Directories whose index.html is the user's: a page of their own, a link.
USERS_PAGES = [b"own", b"linked page"]
USERS_PAGE = b"<!DOCTYPE html>\n<title>Mine</title>\n<p>My own page.</p>\n"
# How directory names read in the browser.
SHOWN_DIRECTORIES = {b"a b": "a b", b"c & d": "c & d", b"caf\xc3\xa9": "caf\u00e9", b"bad\xff": "badFF",
                     b"only dirs": "only dirs", b"deeper": "deeper", b"own": "own", b"linked page": "linked page",
                     b"scans": "scans", b"DISK00": "DISK00", b"notes": "notes"}
# Taken away before the second writing of the pages: its directory then has none.
REMOVED = (b"a b/c & d", b"no png")

# What a page lists of a folder of SOURCE beside the pictures, in the order
# the page shows it: the reasons of failures and clashes as they read, the
# other files with their text (None for none).
Listed = collections.namedtuple("Listed", "failed not_converted clashing others")

# A tree of pictures and what its pages must show.
Tree = collections.namedtuple("Tree", "pictures salvaged listed users_pages shown_directories removed")
DRIVER_TREE = Tree(PICTURES, SALVAGED, {}, USERS_PAGES, SHOWN_DIRECTORIES, REMOVED)

# The sample's labels, as its block list has them.
SAMPLE_LABELS = ["COLOR BARS      ", "REVERSE BARS    ", "GREY RAMP       ", "CHECKERBOARD    ",
                 "COLOR GRADIENT  ", "TARGET          "]
# A disk in a batch's SOURCE, beside copies of the sample under the names of
# PICTURES: names whose order is the point, two reasons of failure, a clash,
# texts, a binary file; and a folder with a text alone.
README_437 = b"\xc9\xcd\xcd\xcd\xcd\xbb\r\n\xba Disk 00 \x9a\xbb\r\n\xc8\xcd\xcd\xcd\xcd\xbc\r\n\tCaf\x82 1993\r\n\x1a"
README_UTF8 = "Notizen: \u00dcrlaub 1993 \u2013 <alles> & mehr\n".encode()
DISK_NAMES = [b"SCAN2", b"scan3", b"SCAN10", b"\xc3\x9crlaub"]
DISK_LISTED = {
    b"DISK00": Listed(["Conflict.DIG: Color palette error.", "cut.DIG: 'DISK00/cut.DIG' is truncated."], [],
                      ["X.BAK: gives the same name as DISK00/X.DIG; neither is converted",
                       "X.DIG: gives the same name as DISK00/X.BAK; neither is converted"],
                      [("data.bin", None),
                       ("README.TXT", README_437[:-1].decode("cp437").replace("\r\n", "\n"))]),
    b"notes": Listed([], [], [], [("README.TXT", README_UTF8.decode())]),
}
# A batch's tree: the names of PICTURES whose files the batch makes, each a
# copy of the sample; a page of the user's in "own"; the disk.
BATCH_TREE = Tree([(directory, name, "png lbm dbl", None, shown, SAMPLE_LABELS)
                   for directory, name, files, _, shown, _ in PICTURES
                   if "png" in files and directory != b"linked page"],
                  [(b"DISK00", b"cut", "Salvaged: the file ends at byte 100000, in block 5 of 6; "
                                       "50 % of the picture painted, the rest transparent")],
                  DISK_LISTED, [b"own"], SHOWN_DIRECTORIES, None)
BATCH_TREE.pictures.extend((b"DISK00", name, "png lbm dbl", None, name.decode(), SAMPLE_LABELS) for name in DISK_NAMES)


def shown_order(name):
    """The order the pages show names in (letter case folded, runs of digits
    as numbers, then the bytes), as far as the names here need it."""
    return re.sub(rb"\d+", lambda digits: digits.group().lstrip(b"0").rjust(40, b"0"), name.upper()), name


def counts_text(pictures, salvaged, listed):
    """The heading's words."""
    counts = [(len(pictures), "picture", "pictures"), (len(salvaged), "salvaged", "salvaged")]
    if listed:
        counts += [(len(listed.failed), "failed", "failed"), (len(listed.not_converted), "not converted", "not converted"),
                   (len(listed.clashing), "clashing", "clashing"), (len(listed.others), "other file", "other files")]
    return " \u00b7 ".join(f"{number:,} {one if number == 1 else many}" for number, one, many in counts if number)


# Skipped, or failed in CI (set and not empty), as QUORBEX_NEEDS does.
def skip_or_fail(reason):
    if os.environ.get("CI"):
        print(f"FAILED: {reason}, which CI must have", file=sys.stderr)
        sys.exit(1)
    print(f"SKIPPED: {reason}", file=sys.stderr)
    sys.exit(SKIPPED)


def write_png(path, seed):
    from PIL import Image, ImageDraw
    image = Image.new("P", (WIDTH, HEIGHT))
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
            (255, 0, 255), (255, 0, 0), (0, 0, 255), (16, 16, 16)]
    colours = bars[seed % 8:] + bars[:seed % 8]
    image.putpalette([value for colour in colours for value in colour] + [0] * (768 - 24))
    draw = ImageDraw.Draw(image)
    for bar in range(8):
        draw.rectangle([bar * 40, 0, bar * 40 + 39, HEIGHT - 1], fill=bar)
    draw.rectangle([0, HEIGHT - 40, WIDTH - 1, HEIGHT - 1], fill=7)
    draw.rectangle([WIDTH // 2 - 20, HEIGHT - 32, WIDTH // 2 + 20, HEIGHT - 8], fill=0)
    with open(path, "wb") as out:
        image.save(out, format="PNG")


def write_block_list(path, labels):
    lines = [b"#%d" % len(labels)]
    for index, label in enumerate(labels):
        assert len(label) == 16, label
        lines += [b"@0:%d(320:16)0:0" % (16 * index), label.replace(b"\n", b"\r\n")]
    with open(path, "wb") as out:
        out.write(b"".join(line + b"\r\n" for line in lines))


def place_salvaged(driver, target, tree):
    for directory, name, warning in tree.salvaged:
        place = os.path.join(target, directory)
        os.makedirs(place, exist_ok=True)
        subprocess.run([driver, b"--salvaged", place, name + b".salvaged.png", warning.encode()], check=True)


def make_tree(top, driver):
    """TARGET under top, and beside it what lies outside TARGET."""
    target = os.path.join(top, b"T")
    outside = os.path.join(top, b"outside")
    os.makedirs(outside)
    write_png(os.path.join(outside, b"far.png"), 3)
    with open(os.path.join(outside, b"keep.html"), "wb") as out:
        out.write(USERS_PAGE)
    for seed, (directory, name, files, labels, _, _) in enumerate(PICTURES):
        place = os.path.join(target, directory)
        os.makedirs(place, exist_ok=True)
        stem = os.path.join(place, name)
        if "png" in files:
            write_png(stem + b".png", seed)
        if "lbm" in files:
            with open(stem + b".lbm", "wb") as out:
                out.write(b"FORM" + bytes(ILBM_BYTES - 4))
        if "dbl" in files:
            write_block_list(stem + b".dbl", labels)
    with open(os.path.join(target, b"own", b"index.html"), "wb") as out:
        out.write(USERS_PAGE)
    os.symlink(os.path.join(outside, b"keep.html"), os.path.join(target, b"linked page", b"index.html"))
    # None of these may show: a directory without pictures, a batch's working
    # directory, a link to a directory and a link named as a PNG.
    os.makedirs(os.path.join(target, b"empty"))
    with open(os.path.join(target, b"empty", b"notes.txt"), "wb") as out:
        out.write(b"not a picture\n")
    work = os.path.join(target, b".quorbex-batch-work.host.1.abc", b"0", b"o")
    os.makedirs(work)
    write_png(os.path.join(work, b"p.png"), 1)
    os.symlink(outside, os.path.join(target, b"linked"))
    os.symlink(os.path.join(outside, b"far.png"), os.path.join(target, b"far.png"))
    place_salvaged(driver, target, DRIVER_TREE)
    return target, outside


def run_driver(driver, target):
    finished = subprocess.run([driver, target, b"Test archive"], capture_output=True)
    output = finished.stdout.decode("utf-8", "backslashreplace")
    assert finished.returncode == 0, f"the driver failed ({finished.returncode}): {output}{finished.stderr!r}"
    for directory in USERS_PAGES:
        line = f"left alone: {directory.decode()}/index.html: "
        assert line in output, f"no '{line}' in the driver's report: {output}"


def pictures_now(tree, removed):
    return [row for row in tree.pictures if not (removed and (row[0], row[1]) == tree.removed)]


def expected_pages(tree, pictures):
    """Directories (relative, bytes) whose page must be the batch's."""
    pages = {b""}
    for directory, *_ in pictures + tree.salvaged + [(directory,) for directory in tree.listed]:
        parts = directory.split(b"/") if directory else []
        for depth in range(1, len(parts) + 1):
            pages.add(b"/".join(parts[:depth]))
    return pages - set(tree.users_pages)


def pages_on_disk(target):
    """Every index.html below TARGET, links not followed, as directory: kind."""
    found = {}
    for directory, _, files in os.walk(target):
        if b"index.html" not in files:
            continue
        page = os.path.join(directory, b"index.html")
        relative = os.path.relpath(directory, target)
        relative = b"" if relative == b"." else relative
        if os.path.islink(page):
            found[relative] = "link"
        else:
            with open(page, "rb") as source:
                found[relative] = "batch" if source.read(len(MARKER)) == MARKER else "other"
    return found


def check_files(target, tree, removed):
    pages = pages_on_disk(target)
    ours = {directory for directory, kind in pages.items() if kind == "batch"}
    wanted = expected_pages(tree, pictures_now(tree, removed))
    assert ours == wanted, f"pages missing: {sorted(wanted - ours)}, pages not wanted: {sorted(ours - wanted)}"
    with open(os.path.join(target, b"own", b"index.html"), "rb") as source:
        assert source.read() == USERS_PAGE, "the user's own index.html was changed"
    leftovers = [name for _, _, files in os.walk(target) for name in files if name.startswith(b".quorbex-index-page.")]
    assert not leftovers, f"temporary pages left behind: {leftovers}"


def check_link_kept(target, outside):
    link = os.path.join(target, b"linked page", b"index.html")
    assert os.readlink(link) == os.path.join(outside, b"keep.html"), "the link was replaced"
    with open(os.path.join(outside, b"keep.html"), "rb") as source:
        assert source.read() == USERS_PAGE, "the file behind the link was written"


def file_url(path):
    return "file://" + urllib.parse.quote(path)


def path_of(url):
    return urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(url).path)


def open_browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        skip_or_fail("python3-selenium is not installed")
    chromium = os.environ.get("QUORBEX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("QUORBEX_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        skip_or_fail("Chromium or chromedriver is not installed (packages chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="quorbex-chromium-")
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1000,800", "--user-data-dir=" + profile]:
        options.add_argument(argument)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options), profile


IMAGES_SCRIPT = """
const done = arguments[arguments.length - 1];
const images = [...document.images];
let left = images.length;
const report = () => done(images.map(i => ({src: i.src, width: i.naturalWidth, height: i.naturalHeight,
    attributes: [i.getAttribute("width"), i.getAttribute("height"), i.getAttribute("loading"), i.alt]})));
if (left === 0) report();
for (const image of images) {
    image.scrollIntoView();
    if (image.complete) { if (--left === 0) report(); continue; }
    image.addEventListener("load", () => { if (--left === 0) report(); });
    image.addEventListener("error", () => { if (--left === 0) report(); });
}
"""
PAGE_SCRIPT = """
const texts = selector => [...document.querySelectorAll(selector)].map(n => n.textContent);
const figures = section => [...document.querySelectorAll(`section[aria-labelledby=${section}] figcaption`)];
const shown = element => element !== null && element.offsetWidth > 0 && element.offsetHeight > 0;
return {
    links: [...document.querySelectorAll("a[href]")].map(a => a.href),
    names: figures("pictures").map(f => f.querySelector(".name").textContent),
    labels: figures("pictures").map(f => [...f.querySelectorAll("ol.labels li")].map(c => c.textContent)),
    salvaged: figures("salvaged").map(f => [f.querySelector(".name").textContent,
        shown(f.querySelector(".mark")) ? f.querySelector(".mark").textContent : null,
        f.querySelector(".warning") ? f.querySelector(".warning").textContent : null]),
    failed: texts("ul.failed li"),
    notConverted: texts("ul.not-converted li"),
    clashing: texts("ul.clashing li"),
    others: [...document.querySelectorAll("ul.other-files li")].map(li => [li.querySelector(".name").textContent,
        shown(li.querySelector("pre")) ? li.querySelector("pre").innerText : null]),
    counts: document.querySelector("p.counts") ? document.querySelector("p.counts").textContent : "",
    folders: [...document.querySelectorAll("ul.folders a")].map(a => a.textContent),
    scripts: document.scripts.length,
};
"""


def check_in_browser(browser, target, tree, removed):
    wanted = expected_pages(tree, pictures_now(tree, removed))
    inside = file_url(target) + "/"
    start = file_url(os.path.join(target, b"index.html"))
    queue, seen, reached = [start], {start}, set()
    browser.get_log("performance")
    while queue:
        url = queue.pop(0)
        browser.get(url)
        directory = os.path.relpath(os.path.dirname(path_of(url)), target)
        directory = b"" if directory == b"." else directory
        if directory in tree.users_pages:
            continue
        reached.add(directory)
        where = f"page of '{directory.decode('utf-8', 'backslashreplace')}'"
        for image in browser.execute_async_script(IMAGES_SCRIPT):
            assert (image["width"], image["height"]) == (WIDTH, HEIGHT), f"{where}: {image['src']} did not load"
            assert image["attributes"][:3] == [str(WIDTH), str(HEIGHT), "lazy"] and image["attributes"][3], \
                f"{where}: {image['src']} lacks its size, lazy loading or alt text: {image['attributes']}"
        page = browser.execute_script(PAGE_SCRIPT)
        assert page["scripts"] == 0, f"{where} holds a script"
        rows = [row for row in pictures_now(tree, removed) if row[0] == directory]
        assert page["names"] == [row[4] for row in rows], f"{where} shows the names {page['names']}"
        assert page["labels"] == [row[5] for row in rows], f"{where} shows the labels {page['labels']}"
        salvaged = [[name.decode(), "Salvaged", warning] for place, name, warning in tree.salvaged if place == directory]
        assert page["salvaged"] == salvaged, f"{where} shows the salvaged pictures {page['salvaged']}"
        listed = tree.listed.get(directory)
        shown_lists = [page["failed"], page["notConverted"], page["clashing"], [tuple(other) for other in page["others"]]]
        assert shown_lists == (list(listed) if listed else [[], [], [], []]), f"{where} lists {shown_lists}"
        assert page["counts"] == counts_text(rows, salvaged, listed), f"{where} counts '{page['counts']}'"
        below = sorted({candidate.split(b"/")[-1] for candidate in wanted | set(tree.users_pages)
                        if os.path.dirname(candidate) == directory and candidate != directory}, key=shown_order)
        assert page["folders"] == [tree.shown_directories[name] for name in below], \
            f"{where} lists {page['folders']}"
        if directory:
            up = file_url(os.path.join(os.path.dirname(os.path.join(target, directory)), b"index.html"))
            assert up in page["links"], f"{where} has no link up"
        for link in page["links"]:
            assert link.startswith(inside), f"{where} links outside TARGET: {link}"
            assert os.path.lexists(path_of(link)), f"{where} links to nothing: {link}"
            if link.endswith("/index.html") and link not in seen:
                seen.add(link)
                queue.append(link)
        messages = browser.get_log("browser")
        assert not messages, f"{where}: console messages {messages}"
    assert reached == wanted, f"not reached from TARGET/index.html: {sorted(wanted - reached)}"
    requests = 0
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        # Chromium's own requests, for its own pages, are not the pages'.
        if message["method"] == "Network.requestWillBeSent" and \
                message["params"].get("documentURL", "").startswith(inside):
            requested = message["params"]["request"]["url"]
            assert requested.startswith(inside) or requested == "data:,", f"a request outside TARGET: {requested}"
            requests += 1
    assert requests > 0, "the browser's log shows no request of the pages at all"


def check_html(target, tree, removed):
    try:
        import html5lib
    except ImportError:
        skip_or_fail("python3-html5lib is not installed")
    if not shutil.which("tidy"):
        skip_or_fail("tidy is not installed")
    for directory in sorted(expected_pages(tree, pictures_now(tree, removed))):
        page = os.path.join(target, directory, b"index.html")
        where = page.decode("utf-8", "backslashreplace")
        with open(page, "rb") as source:
            document = source.read()
        parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
        try:
            tree = parser.parse(document, transport_encoding="utf-8")
        except html5lib.html5parser.ParseError as error:
            raise AssertionError(f"{where}: not valid HTML: {error}") from None
        for element in tree.iter():
            assert element.tag not in ("script", "iframe", "object", "embed"), f"{where}: a <{element.tag}>"
            for name, value in element.attrib.items():
                assert not name.startswith("on"), f"{where}: a script in {name}"
                if name in ("href", "src"):
                    assert "//" not in value and not value.startswith("/") and ":" not in value.replace("data:,", ""), \
                        f"{where}: a resource outside TARGET: {value}"
        # tidy 5.6 predates the loading attribute; everything else it says counts.
        checked = subprocess.run(["tidy", "-q", "-e", "-utf8", page], capture_output=True)
        findings = [line for line in checked.stderr.decode("utf-8", "replace").splitlines()
                    if line and 'proprietary attribute "loading"' not in line]
        assert not findings and checked.returncode < 2, f"{where}: tidy says {findings}"


def colour_conflict():
    """A digitizer file whose one block defines register 5 twice, in two colours."""
    header = bytearray(256)
    header[2:4] = (256).to_bytes(2, "big")  # the first block
    header[6:8] = (1).to_bytes(2, "big")  # one block
    header[16:32] = b"DIGITIZER 3 Ver2"
    definitions = [(5, 0x123), (5, 0x456)]
    block = (32 + 4 * len(definitions)).to_bytes(4, "big")
    for value in (0, 0, 2, 2, 0, 0):  # x, y, width, height, aux1, aux2
        block += value.to_bytes(2, "big")
    block += b"CONFLICT        "
    for register, colour in definitions:
        block += register.to_bytes(2, "big") + colour.to_bytes(2, "big")
    block += (5).to_bytes(2, "big") * 4
    return bytes(header) + block


def make_source(top, sample, driver):
    """SOURCE for a batch: a copy of the sample for each picture of BATCH_TREE,
    the disk's other files, a folder with a text alone; and beside it a TARGET
    with a page of the user's and a salvaged picture of an earlier run."""
    source = os.path.join(top, b"S")
    target = os.path.join(top, b"T")
    with open(sample, "rb") as original:
        digitizer = original.read()
    files = {os.path.join(directory, name + b".dig" if directory != b"DISK00" else name + b".DIG"): digitizer
             for directory, name, *_ in BATCH_TREE.pictures}
    files.update({
        b"DISK00/cut.DIG": digitizer[:100000],
        b"DISK00/Conflict.DIG": colour_conflict(),
        b"DISK00/X.DIG": digitizer,
        b"DISK00/X.BAK": digitizer,
        b"DISK00/README.TXT": README_437,
        b"DISK00/data.bin": b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)),
        b"notes/README.TXT": README_UTF8,
    })
    for path, contents in files.items():
        os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
        with open(os.path.join(source, path), "wb") as out:
            out.write(contents)
    os.makedirs(os.path.join(target, b"own"))
    with open(os.path.join(target, b"own", b"index.html"), "wb") as out:
        out.write(USERS_PAGE)
    place_salvaged(driver, target, BATCH_TREE)
    return source, target


def checked(needs_browser, checks):
    """Runs checks(top, browser) in a directory of its own: 0 when they pass, 1 when one fails."""
    top = tempfile.mkdtemp(prefix="quorbex-index-")
    browser = profile = None
    try:
        if needs_browser:
            browser, profile = open_browser()
        checks(os.fsencode(top), browser)
        return 0
    except AssertionError as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        if browser:
            browser.quit()
        for directory in (top, profile):
            if directory:
                shutil.rmtree(directory, ignore_errors=True)


def check_driver(mode, driver, top, browser):
    target, outside = make_tree(top, driver)
    for removed in (False, True):
        if removed:
            stem = os.path.join(target, *REMOVED)
            os.remove(stem + b".lbm")
            os.remove(stem + b".dbl")
        run_driver(driver, target)
        check_files(target, DRIVER_TREE, removed)
        check_link_kept(target, outside)
        if mode == "html":
            check_html(target, DRIVER_TREE, removed)
        else:
            check_in_browser(browser, target, DRIVER_TREE, removed)
    print(f"{mode}: the pages of the tree are whole, before and after a picture was removed")


def check_batch(batch, sample, driver, top, browser):
    """The pages of a real batch run, in the browser and under the checkers."""
    source, target = make_source(top, sample, driver)
    finished = subprocess.run([batch, b"--format", b"ilbm,png", b"--index", source, target], capture_output=True)
    errors = finished.stderr.decode("utf-8", "backslashreplace")
    assert finished.returncode == 1, f"quorbex-batch did not fail as it should ({finished.returncode}): {errors}"
    line = f"{target.decode()}/own/index.html: is not a page quorbex-batch made; left alone\n"
    assert line in errors, f"no '{line}' among what quorbex-batch said: {errors}"
    lines = errors.splitlines()
    assert lines[:3] == [f"DISK00/{failure}" for failure in DISK_LISTED[b"DISK00"].failed] + \
        [f"DISK00/{DISK_LISTED[b'DISK00'].clashing[0]}"], f"the failures do not come first, in order: {errors}"
    assert lines[-2].startswith("quorbex-batch: index pages: ") and \
        lines[-1].endswith(", 2 failed: 1 Color palette error., 1 is truncated."), \
        f"the pages' line and the summary are not the last: {errors}"
    check_files(target, BATCH_TREE, False)
    check_html(target, BATCH_TREE, False)
    check_in_browser(browser, target, BATCH_TREE, False)
    print("batch: the pages of a converted tree are whole, and list every entry")


def make_screenshot(batch, sample, output):
    from PIL import Image, ImageOps, PngImagePlugin
    top = tempfile.mkdtemp(prefix="quorbex-index-")
    browser, profile = open_browser()
    try:
        source = os.path.join(top, "scans")
        pictures = os.path.join(top, "Archive")
        studio = os.path.join(source, "1993", "studio")
        os.makedirs(os.path.join(studio, "outtakes"))
        with open(sample, "rb") as original:
            digitizer = original.read()
        for name in ("test card", "test card at night", "test card mirrored", "outtakes/first try"):
            with open(os.path.join(studio, name + ".dig"), "wb") as out:
                out.write(digitizer)
        with open(os.path.join(studio, "tape 2.dig"), "wb") as out:
            out.write(digitizer[:90000])
        with open(os.path.join(studio, "README.TXT"), "wb") as out:
            lines = [b"\xc9" + b"\xcd" * 30 + b"\xbb"] + \
                [b"\xba  " + text.ljust(28) + b"\xba" for text in (b"Studio, spring 1993", b"Disk 2 of 3: test cards")] + \
                [b"\xc8" + b"\xcd" * 30 + b"\xbc", b"Caf\x82 des Arts, \x9abung 4", b"\x1a"]
            out.write(b"\r\n".join(lines))
        convert = [batch, "--format", "png", "--index", source, pictures]
        subprocess.run(convert, capture_output=True)
        # The colours changed, as the README's variants of the card; each PNG
        # keeps its input's time, so the next run finds it up to date.
        card = Image.open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "sample.png"))
        night = card.copy()
        night.putpalette([value // 3 for value in card.getpalette()])
        converted = os.path.join(pictures, "1993", "studio")
        for name, picture in {"test card at night": night, "test card mirrored": ImageOps.mirror(card),
                              "outtakes/first try": ImageOps.flip(card)}.items():
            picture.save(os.path.join(converted, name + ".png"))
            stat = os.stat(os.path.join(studio, name + ".dig"))
            os.utime(os.path.join(converted, name + ".png"), ns=(stat.st_atime_ns, stat.st_mtime_ns))
        # What a salvage of the cut file leaves: the blocks read whole, the rest transparent.
        torn = card.convert("RGBA")
        torn.paste((0, 0, 0, 0), (0, 128, 320, 224))
        note = PngImagePlugin.PngInfo()
        note.add_text("Warning", "Salvaged: the file ends at byte 90000, in block 4 of 6; "
                                 "57 % of the picture painted, the rest transparent")
        torn.save(os.path.join(converted, "tape 2.salvaged.png"), pnginfo=note)
        subprocess.run(convert, capture_output=True)
        browser.set_window_size(1110, 1480)
        browser.get(file_url(os.fsencode(os.path.join(converted, "index.html"))))
        browser.execute_async_script(IMAGES_SCRIPT)
        browser.execute_script("window.scrollTo(0, 0)")
        shot = os.path.join(top, "shot.png")
        browser.save_screenshot(shot)
        Image.open(shot).convert("RGB").quantize(colors=128).save(output, optimize=True)
    finally:
        browser.quit()
        shutil.rmtree(top, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    print(f"{output}: {os.path.getsize(output)} bytes")
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "screenshot":
        return make_screenshot(*sys.argv[2:])
    if len(sys.argv) == 5 and sys.argv[1] == "batch":
        batch, sample, driver = map(os.fsencode, sys.argv[2:])
        return checked(True, lambda top, browser: check_batch(batch, sample, driver, top, browser))
    if len(sys.argv) != 3 or sys.argv[1] not in ("browser", "html"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, driver = sys.argv[1], os.fsencode(sys.argv[2])
    return checked(mode == "browser", lambda top, browser: check_driver(mode, driver, top, browser))


if __name__ == "__main__":
    sys.exit(main())
