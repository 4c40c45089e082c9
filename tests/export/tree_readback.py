#!/usr/bin/env python3
"""Reads a converted folder tree with Python's own mailbox module and checks it against a
reference tree of EML files (one folder per mail folder, the single-file EML exports).

    tree_readback.py KIND TREE REFERENCE

KIND is one of
  eml      TREE holds a folder per mail folder with its .eml files
  mbox     TREE is a mail client's local folders: a mailbox file per folder, subfolders in
           "<name>.sbd"; each message, one '>' taken off its ^>+From lines, must equal its EML
           file (a missing final line break reads back added)
  maildir  TREE is a Maildir++ tree: ".A.B" is folder A/B; messages compared without regard
           to order
  readpst  TREE is what `readpst -r` wrote: a folder per mail folder with an "mbox"; only the
           number of messages and their subjects are compared (the store changes the text)

Folders of the reference without messages need not be in a readpst tree. Exits 0 when all
match, else prints what differs and exits 1.
"""
import email
import email.policy
import mailbox
import pathlib
import re
import sys

ESCAPED = re.compile(rb"^>(>*From )", re.M)


def reference_folders(reference):
    folders = {}
    for d in [reference] + sorted(p for p in reference.rglob("*") if p.is_dir()):
        key = d.relative_to(reference).as_posix()
        if key == ".":
            continue
        folders[key] = [e.read_bytes() for e in sorted(d.glob("*.eml"))]
    return folders


def with_line_end(data):
    return data if data.endswith(b"\n") else data + b"\n"


def read_eml(tree):
    return reference_folders(tree)


def read_mbox(tree):
    folders = {}
    for f in sorted(p for p in tree.rglob("*") if p.is_file()):
        parts = [part[:-4] if part.endswith(".sbd") else part
                 for part in f.relative_to(tree).parts]
        box = mailbox.mbox(str(f), create=False)
        folders["/".join(parts)] = [ESCAPED.sub(rb"\1", box.get_bytes(k)) for k in box.keys()]
    return folders


def read_maildir(tree):
    top = mailbox.Maildir(str(tree), factory=None, create=False)
    folders = {}
    for name in top.list_folders():
        box = top.get_folder(name)
        folders[name.replace(".", "/")] = sorted(box.get_bytes(k) for k in box.keys())
    if len(top):
        folders[""] = sorted(top.get_bytes(k) for k in top.keys())
    return folders


def subject(data):
    value = email.message_from_bytes(data, policy=email.policy.compat32)["Subject"]
    return str(value or "").strip()


def read_readpst(tree):
    folders = {}
    for f in sorted(tree.rglob("mbox")):
        key = f.parent.relative_to(tree).as_posix()
        box = mailbox.mbox(str(f), create=False)
        folders[key] = sorted(subject(box.get_bytes(k)) for k in box.keys())
    return folders


def main():
    kind, tree, reference = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
    expected = reference_folders(reference)
    got = {"eml": read_eml, "mbox": read_mbox, "maildir": read_maildir,
           "readpst": read_readpst}[kind](tree)
    problems = []
    if kind == "mbox":
        expected = {k: [with_line_end(m) for m in v] for k, v in expected.items()}
    if kind == "maildir":
        expected = {k: sorted(v) for k, v in expected.items()}
    if kind == "readpst":
        expected = {k: sorted(subject(m) for m in v) for k, v in expected.items() if v}
    if sorted(got) != sorted(expected):
        problems.append(f"folders {sorted(got)} != {sorted(expected)}")
    for key in sorted(set(got) & set(expected)):
        if len(got[key]) != len(expected[key]):
            problems.append(f"{key}: {len(got[key])} messages, {len(expected[key])} expected")
        for i, (a, b) in enumerate(zip(got[key], expected[key])):
            if a != b:
                problems.append(f"{key}: message {i} differs ({len(a)} / {len(b)} bytes)")
    for p in problems:
        print(p)
    print(f"{sum(len(v) for v in got.values())} messages in {len(got)} folders read")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
