#!/usr/bin/python3
# Composes the README's figure of a salvaged picture beside its whole
# neighbour: both at their size over a checkerboard, which shows through
# where a picture is transparent, each with its name below it.
#
#   /usr/bin/python3 tools/salvaged_figure.py WHOLE.png SALVAGED.png OUT.png
import os
import sys

from PIL import Image, ImageDraw

whole, salvaged, out = sys.argv[1:4]
gap, label = 16, 22
figure = Image.new("RGB", (2 * 320 + 3 * gap, 224 + 2 * gap + label), (255, 255, 255))
board = Image.new("RGBA", (320, 224))
squares = ImageDraw.Draw(board)
for y in range(0, 224, 8):
    for x in range(0, 320, 8):
        grey = 204 if (x // 8 + y // 8) % 2 else 255
        squares.rectangle([x, y, x + 7, y + 7], fill=(grey, grey, grey, 255))
for k, path in enumerate((whole, salvaged)):
    x = gap + k * (320 + gap)
    picture = Image.open(path).convert("RGBA")
    figure.paste(Image.alpha_composite(board, picture).convert("RGB"), (x, gap))
    ImageDraw.Draw(figure).text((x, gap + 224 + 6), os.path.basename(path), fill=(0, 0, 0))
figure.save(out, optimize=True)
