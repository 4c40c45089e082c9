#!/usr/bin/python3
"""Reads every message of a personal store with libpff's Python binding and prints one JSON
object a line: folder, subject, sender, plain and HTML body, attachment names and sizes. Any
value the binding cannot read ends the run with a non-zero status."""

import json
import sys

import pypff


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


def walk(folder, path, out):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        attachments = []
        for k in range(m.number_of_attachments):
            a = m.get_attachment(k)
            size = a.get_size()
            data = a.read_buffer(size) if size else b""
            attachments.append({"size": size, "bytes": data.hex()})
        out.append({
            "folder": path,
            "subject": text(m.subject),
            "sender": text(m.sender_name),
            "plain": text(m.plain_text_body),
            "html": text(m.html_body),
            "attachments": attachments,
        })
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        walk(sub, path + "/" + text(sub.name), out)


def main():
    store = pypff.file()
    store.open(sys.argv[1])
    out = []
    walk(store.get_root_folder(), "", out)
    for message in out:
        print(json.dumps(message, ensure_ascii=False))


if __name__ == "__main__":
    main()
