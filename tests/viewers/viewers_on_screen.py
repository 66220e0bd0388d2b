# The desktop's own programs open a digitizer file through the installed
# plugins, on a virtual screen: Eye of GNOME, Ristretto and Gwenview each show
# the file's colour in the middle of their window; gdk-pixbuf-thumbnailer
# makes its preview; and after the README's `xdg-mime default`, `gio open`
# starts the viewer with the picture. Everything runs in a fresh home, with a
# private D-Bus session, and every wait is bounded.
#
#   viewers_on_screen.py CMAKE BUILD_DIRECTORY QUERY_LOADERS LOADER_DIR QT_PLUGIN_DIR
#
# Exit status 77 (skipped) when a program it needs is missing, unless CI is
# set and not empty: then that is a failure.
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
MIME_TYPE = "image/x-quorbex-digitizer"
# The file's one colour, 4 bits a component as the digitizer keeps it (blue,
# green, red), and as the viewers must show it.
DIGITIZER_COLOUR = 0x0F8
SHOWN = (0x80, 0xF0, 0x00)
WINDOW_SECONDS = 40

VIEWERS = [
    ("Eye of GNOME", ["eog", "--new-instance"]),
    ("Ristretto", ["ristretto"]),
    ("Gwenview", ["gwenview"]),
]
# What the README has users of GNOME, KDE and XFCE run, and the viewer's window class.
DEFAULT_VIEWERS = [
    ("org.gnome.eog.desktop", "eog"),
    ("org.kde.gwenview.desktop", "gwenview"),
    ("org.xfce.ristretto.desktop", "ristretto"),
]
NEEDED = ["Xvfb", "xdotool", "import", "dbus-daemon", "update-mime-database", "gdk-pixbuf-thumbnailer", "gio",
          "xdg-mime", "eog", "ristretto", "gwenview"]


def say(text):
    print("viewers on screen: " + text, flush=True)


def missing(what):
    if os.environ.get("CI"):
        say("CI must have %s, and it is missing" % what)
        sys.exit(1)
    say("skipped, missing here: " + what)
    sys.exit(SKIPPED)


def digitizer_file():
    """One block over the whole canvas in register 1, defined as the colour."""
    header = bytearray(256)
    struct.pack_into(">H", header, 2, 256)
    struct.pack_into(">H", header, 6, 1)
    header[16:32] = b"DIGITIZER 3 Ver2"
    descriptor = struct.pack(">IHHHHHH", 32 + 4, 0, 0, 320, 224, 0, 0) + b"SOLID COLOUR    "
    definition = struct.pack(">HH", 1, DIGITIZER_COLOUR)
    return bytes(header) + descriptor + definition + struct.pack(">H", 1) * (320 * 224)


class Desktop:
    def __init__(self, top, arguments):
        cmake, build, query_loaders, loader_dir, qt_plugin_dir = arguments
        self.top = top
        self.prefix = os.path.join(top, "prefix")
        subprocess.run([cmake, "--install", build, "--prefix", self.prefix], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["update-mime-database", os.path.join(self.prefix, "share/mime")], check=True,
                       capture_output=True)
        # The system's loaders and this one, as the README has a user do for another prefix.
        ours = glob.glob(os.path.join(self.prefix, loader_dir, "*.so"))
        system = glob.glob(os.path.join("/usr", loader_dir, "*.so"))
        cache = os.path.join(top, "loaders.cache")
        with open(cache, "w") as out:
            subprocess.run([query_loaders] + system + ours, check=True, stdout=out)
        home = os.path.join(top, "home")
        os.makedirs(os.path.join(home, ".local/share"))
        # As the README has an XFCE user do, for Ristretto's libmagic.
        shutil.copy(os.path.join(self.prefix, "share/quorbex/digitizer.magic"), os.path.join(home, ".magic"))
        self.environment = dict(os.environ)
        self.environment.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_DATA_DIRS": os.path.join(self.prefix, "share") + ":/usr/share",
            "XDG_RUNTIME_DIR": os.path.join(top, "runtime"),
            "GDK_PIXBUF_MODULE_FILE": cache,
            "QT_PLUGIN_PATH": os.path.dirname(os.path.join(self.prefix, qt_plugin_dir)),
            "GDK_BACKEND": "x11",
            "QT_QPA_PLATFORM": "xcb",
            "NO_AT_BRIDGE": "1",
        })
        os.mkdir(self.environment["XDG_RUNTIME_DIR"], 0o700)
        self.processes = []

    def start_screen(self):
        read_end, write_end = os.pipe()
        screen = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                   "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.processes.append(screen)
        os.close(write_end)
        with os.fdopen(read_end) as number:
            display = number.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.environment["DISPLAY"] = ":" + display
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.environment,
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.processes.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.environment["DBUS_SESSION_BUS_ADDRESS"] = address

    def start(self, command):
        process = subprocess.Popen(command, env=self.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(self.top, "programs.log"), "a"), start_new_session=True)
        self.processes.append(process)
        return process

    def run(self, command, text=True):
        return subprocess.run(command, env=self.environment, stdin=subprocess.DEVNULL, capture_output=True, text=text,
                              timeout=60)

    def stop(self, process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)

    def windows(self, search):
        found = self.run(["xdotool", "search", "--onlyvisible"] + search)
        return found.stdout.split()

    def colour_in_middle(self, window):
        """The colour at the middle of the window, as the screen shows it."""
        geometry = self.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if not {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
            return None
        x = int(values["X"]) + int(values["WIDTH"]) // 2
        y = int(values["Y"]) + int(values["HEIGHT"]) // 2
        shot = self.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "rgb:-"],
                        text=False)
        return tuple(shot.stdout[:3]) if len(shot.stdout) >= 3 else None

    def wait_for_colour(self, search, what):
        """Waits until a visible window found by search shows the colour in its middle."""
        deadline = time.monotonic() + WINDOW_SECONDS
        seen = None
        while time.monotonic() < deadline:
            for window in self.windows(search):
                seen = self.colour_in_middle(window)
                if seen == SHOWN:
                    return True
            time.sleep(0.5)
        shot = "viewers-on-screen-" + what.replace(" ", "-") + ".png"
        self.run(["import", "-window", "root", shot])
        say("%s: no window showed %s in its middle within %d s (last seen: %s; the screen: %s)"
            % (what, "#%02X%02X%02X" % SHOWN, WINDOW_SECONDS, seen, os.path.abspath(shot)))
        return False


def main():
    for program in NEEDED:
        if shutil.which(program) is None:
            missing(program)
    try:
        from PIL import Image
    except ImportError:
        missing("python3-pil")
    failures = 0
    top = tempfile.mkdtemp(prefix="quorbex-viewers-")
    desktop = Desktop(top, sys.argv[1:])
    try:
        desktop.start_screen()
        picture = os.path.join(top, "scan.dig")
        with open(picture, "wb") as out:
            out.write(digitizer_file())
        kind = desktop.run(["gio", "info", "-a", "standard::content-type", picture]).stdout
        if MIME_TYPE not in kind:
            say("gio does not name scan.dig " + MIME_TYPE + ": " + kind)
            failures += 1

        for name, command in VIEWERS:
            viewer = desktop.start(command + [picture])
            if desktop.wait_for_colour(["--pid", str(viewer.pid)], name):
                say(name + " shows the picture")
            else:
                failures += 1
            desktop.stop(viewer)

        preview = os.path.join(top, "preview.png")
        made = desktop.run(["gdk-pixbuf-thumbnailer", "-s", "128", picture, preview])
        if made.returncode != 0 or not os.path.exists(preview):
            say("gdk-pixbuf-thumbnailer made no preview: " + made.stderr)
            failures += 1
        else:
            image = Image.open(preview).convert("RGB")
            if image.size != (128, 90) or image.getpixel((64, 45)) != SHOWN:
                say("gdk-pixbuf-thumbnailer's preview is %s, %s in its middle" % (image.size, image.getpixel((64, 45))))
                failures += 1
            else:
                say("gdk-pixbuf-thumbnailer makes the preview")

        # The README's one command for each desktop, then a double-click's way of opening.
        for desktop_file, window_class in DEFAULT_VIEWERS:
            default = desktop.run(["xdg-mime", "default", desktop_file, MIME_TYPE])
            chosen = desktop.run(["xdg-mime", "query", "default", MIME_TYPE]).stdout.strip()
            if default.returncode != 0 or chosen != desktop_file:
                say("xdg-mime default %s did not take: %s %s" % (desktop_file, chosen, default.stderr))
                failures += 1
                continue
            opener = desktop.start(["gio", "open", picture])
            if desktop.wait_for_colour(["--class", window_class], "gio open with " + desktop_file):
                say("gio open shows the picture with " + desktop_file)
            else:
                failures += 1
            desktop.stop(opener)
            # gio open has gone by now; the viewer it started is found by its window.
            for window in desktop.windows(["--class", window_class]):
                desktop.run(["xdotool", "windowkill", window])
    finally:
        desktop.close()
        log = os.path.join(top, "programs.log")
        if failures and os.path.exists(log):
            shutil.copy(log, "viewers-on-screen-programs.log")
            say("what the programs said: " + os.path.abspath("viewers-on-screen-programs.log"))
        shutil.rmtree(top, ignore_errors=True)
    if failures:
        say("FAILED: %d of the checks" % failures)
        return 1
    say("passed")
    return 0


sys.exit(main())
