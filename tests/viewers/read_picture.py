# Reads one picture as an image viewer would, through the plugins under test,
# and prints what the viewer got: "ok WIDTH HEIGHT CHANNELS\n", "warning TEXT\n"
# (the picture's Warning text, empty when it has none) and the pixels as RGBA
# rows, or "error MESSAGE\n". Modes:
#   gdk-file    GdkPixbuf.Pixbuf.new_from_file (the loader's whole-file load)
#   gdk-loader  a GdkPixbuf.PixbufLoader for the file's MIME type, fed in
#               pieces, as Eye of GNOME makes and feeds it
#   qt          QImageReader on the file, as Gwenview reads it
# --hostile first leaves the viewer's process as a careless viewer may: a
# descriptor without close-on-exec, SIGINT and SIGTERM ignored, SIGUSR1 and
# SIGTERM blocked, and, by starting itself again through posix_spawn as make
# starts programs, glibc's own two real-time signals ignored; the painter
# must start without any of it.
# The environment chooses the plugins (GDK_PIXBUF_MODULE_FILE, QT_PLUGIN_PATH).
import os
import signal
import sys

PIECE = 65536


def hostile():
    kept = os.open("/dev/null", os.O_RDONLY)
    os.set_inheritable(kept, True)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})


def answer(width, height, channels, warning, rgba):
    out = sys.stdout.buffer
    out.write(b"ok %d %d %d\n" % (width, height, channels))
    out.write(b"warning " + (warning or "").encode() + b"\n")
    out.write(rgba)


def fail(message):
    sys.stdout.buffer.write(b"error " + message.replace("\n", " ").encode() + b"\n")


def rgba_of_pixbuf(pixbuf):
    channels = pixbuf.get_n_channels()
    stride = pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    rows = []
    for y in range(pixbuf.get_height()):
        row = pixels[y * stride:y * stride + pixbuf.get_width() * channels]
        if channels == 4:
            rows.append(bytes(row))
        else:
            rows.append(b"".join(bytes(row[x:x + 3]) + b"\xff" for x in range(0, len(row), 3)))
    # Where gdk-pixbuf's PNG loader puts a PNG's text.
    warning = pixbuf.get_option("tEXt::Warning")
    answer(pixbuf.get_width(), pixbuf.get_height(), channels, warning, b"".join(rows))


def read_gdk(mode, path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    gi.require_version("Gio", "2.0")
    from gi.repository import GdkPixbuf, Gio, GLib
    try:
        if mode == "gdk-file":
            rgba_of_pixbuf(GdkPixbuf.Pixbuf.new_from_file(path))
            return
        info = Gio.File.new_for_path(path).query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None)
        loader = GdkPixbuf.PixbufLoader.new_with_mime_type(Gio.content_type_get_mime_type(info.get_content_type()))
        with open(path, "rb") as source:
            while True:
                piece = source.read(PIECE)
                if not piece:
                    break
                loader.write(piece)
        loader.close()
        rgba_of_pixbuf(loader.get_pixbuf())
    except GLib.Error as error:
        fail(error.message)


def read_qt(path):
    from PyQt5.QtCore import qInstallMessageHandler
    from PyQt5.QtGui import QImage, QImageReader
    warnings = []
    qInstallMessageHandler(lambda kind, context, message: warnings.append(message))
    reader = QImageReader(path)
    image = reader.read()
    if image.isNull():
        fail(warnings[-1] if warnings else reader.errorString())
        return
    channels = 4 if image.hasAlphaChannel() else 3
    warning = image.text("Warning")
    image = image.convertToFormat(QImage.Format_RGBA8888)
    bits = image.constBits()
    bits.setsize(image.sizeInBytes())
    stride = image.bytesPerLine()
    data = bytes(bits)
    rows = [data[y * stride:y * stride + image.width() * 4] for y in range(image.height())]
    answer(image.width(), image.height(), channels, warning, b"".join(rows))


def main():
    arguments = sys.argv[1:]
    if arguments and arguments[0] == "--hostile":
        child = os.posix_spawn(sys.executable, [sys.executable, sys.argv[0], "--hostile-spawned"] + arguments[1:],
                               os.environ)
        sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    if arguments and arguments[0] == "--hostile-spawned":
        hostile()
        arguments = arguments[1:]
    mode, path = arguments
    if mode == "qt":
        read_qt(path)
    else:
        read_gdk(mode, path)


main()
