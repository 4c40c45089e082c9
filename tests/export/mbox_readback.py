#!/usr/bin/env python3
"""Reads an mbox file with Python's own mailbox module and checks it against EML files.

    mbox_readback.py MBOX EML_FOLDER

Each message, with one '>' taken off every line that matches ^>+From , must equal the EML file
of the same place (files sorted by name); a message whose EML file lacks a final line break
reads back with one added. Exits 0 when all match, else prints what differs and exits 1.
"""
import mailbox
import pathlib
import re
import sys

ESCAPED = re.compile(rb"^>(>*From )", re.M)


def main():
    box = mailbox.mbox(sys.argv[1], create=False)
    emls = sorted(pathlib.Path(sys.argv[2]).glob("*.eml"))
    messages = [box.get_bytes(key) for key in box.keys()]
    problems = []
    if len(messages) != len(emls):
        problems.append(f"{len(messages)} messages in the mbox, {len(emls)} EML files")
    for i, (message, eml) in enumerate(zip(messages, emls)):
        expected = eml.read_bytes()
        if not expected.endswith(b"\n"):
            expected += b"\n"
        got = ESCAPED.sub(rb"\1", message)
        if got != expected:
            problems.append(f"message {i} differs from {eml.name}: {len(got)} / {len(expected)} bytes")
    for p in problems:
        print(p)
    print(f"{len(messages)} messages read")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
