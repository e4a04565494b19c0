#!/usr/bin/python3
"""Decodes a picture with Pillow and writes it to standard output as a binary
PPM: red, green, blue, alpha dropped. The tests compare the engine's decode
with it. Exit status 2 when Pillow does not read the picture; with --check,
0 when Pillow is there at all."""

import sys


def main():
    try:
        from PIL import Image
    except ImportError:
        return 1
    if sys.argv[1:] == ["--check"]:
        return 0
    try:
        with Image.open(sys.argv[1]) as image:
            rgb = image.convert("RGB")
    except Exception as error:  # whatever Pillow raises for a file it cannot read
        print(error, file=sys.stderr)
        return 2
    sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % rgb.size + rgb.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
