#!/usr/bin/env python3
"""Puts a folder of .eml files into a store, saves it in every format with the command-line
tool, reads each output back with independent readers and counts, per format, reader and
field, the messages whose field agrees with what Python's email package reads from the source.

    compare_readers.py CORPUS_DIR BUILD_DIR WORK_DIR [CLI]

CLI defaults to BUILD_DIR/src/quillomarent-cli; the store is made by BUILD_DIR's quill-fixtures.
"""

import datetime
import email
import email.policy
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

FIELDS = ["subject", "from_name", "from_addr", "to", "date", "plain", "html", "att_names",
          "att_bytes"]


def text8(value):
    """A header text from the email package, 8-bit bytes it could not decode read as UTF-8 or
    Windows-1252."""
    if value is None:
        return ""
    value = str(value)
    try:
        raw = value.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return value
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp1252", "replace")


def norm(text):
    return " ".join(text8(text).split())


def body_norm(text):
    return " ".join((text or "").split())[:300]


def same(field, got, want):
    # Python's email package puts a space between the encoded words of a folded display name:
    # names are compared without their white space.
    if field == "from_name":
        return "".join(got.split()) == "".join(want.split())
    return got == want


def unprefixed(subject):
    return re.sub(r"^(re|fwd?|aw|wg): ", "", subject, flags=re.I)


def in_code_page(text):
    """A text as Windows-1252 holds it, "?" for what it cannot."""
    return text.encode("cp1252", "replace").decode("cp1252")


def parse(data):
    # Attached messages are compared as bytes: read them as opaque parts.
    data = re.sub(rb"(?im)^(content-type:\s*)message/rfc822", rb"\1application/octet-stream", data)
    return email.message_from_bytes(data, policy=email.policy.default)


def fields_of(data):
    msg = parse(data)
    out = {k: None for k in FIELDS}
    try:
        out["subject"] = norm(msg["subject"])
    except Exception:
        out["subject"] = ""
    try:
        addrs = msg["from"].addresses if msg["from"] else ()
        out["from_name"] = norm(addrs[0].display_name) if addrs else ""
        out["from_addr"] = addrs[0].addr_spec if addrs else ""
        if out["from_addr"] == "<>":
            out["from_addr"] = ""
    except Exception:
        out["from_name"] = out["from_addr"] = ""
    try:
        to = msg["to"].addresses if msg["to"] else ()
        out["to"] = sorted(a.addr_spec for a in to)
    except Exception:
        out["to"] = []
    try:
        d = msg["date"].datetime if msg["date"] else None
        if d is not None and d.tzinfo is None:
            d = d.replace(tzinfo=datetime.timezone.utc)
        out["date"] = int(d.timestamp()) if d else None
    except Exception:
        out["date"] = None
    for kind in ("plain", "html"):
        try:
            part = msg.get_body(preferencelist=(kind,))
            if part is None:
                out[kind] = ""
            elif part.get_param("charset") is None:
                # 8-bit text without a declared character set: UTF-8 when it is that, else
                # Windows-1252, as mail clients read it (the email package reads it as ASCII).
                raw = part.get_payload(decode=True) or b""
                try:
                    out[kind] = body_norm(raw.decode("utf-8"))
                except UnicodeDecodeError:
                    out[kind] = body_norm(raw.decode("cp1252", "replace"))
            else:
                out[kind] = body_norm(part.get_content())
        except Exception:
            out[kind] = ""
    names, blobs = [], []
    try:
        parts = list(msg.iter_attachments())
    except Exception:
        parts = []
    for part in parts:
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name:
            names.append(text8(name))
        payload = part.get_payload(decode=True) or b""
        blobs.append(hashlib.sha1(payload).hexdigest())
    out["att_names"] = sorted(names)
    out["att_bytes"] = sorted(blobs)
    return out


def npm_fields(subject, sender, body, html, attachments):
    """The fields an npm reader gives of a message, in the form fields_of() gives them."""
    return {
        "subject": norm(subject or ""), "from_name": norm(sender or ""),
        "plain": body_norm(body), "html": body_norm(html) if html else None,
        "att_names": sorted(text8(a["name"]) for a in attachments if a["name"]),
        "att_bytes": sorted(hashlib.sha1(bytes.fromhex(a["hex"])).hexdigest()
                            for a in attachments if a["hex"] is not None)}


def run(argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=1800)


def numbered(prefix, row, ext):
    return "%s%05d%s" % (prefix, row + 1, ext)


def main():
    corpus, build, work = sys.argv[1], sys.argv[2], sys.argv[3]
    cli = sys.argv[4] if len(sys.argv) > 4 else os.path.join(build, "src", "quillomarent-cli")
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    files = sorted(glob.glob(os.path.join(corpus, "*.eml")))
    sources = [open(f, "rb").read() for f in files]
    truth = [fields_of(s) for s in sources]
    store = os.path.join(work, "Inbox.dbx")
    r = run([os.path.join(build, "tools", "quill-fixtures"), "from-eml", store] + files)
    assert r.returncode == 0, r.stderr
    got = {}  # (format, reader) -> list of field dicts (None: no message)
    saved = {}
    for fmt in ["eml", "msg", "rtf", "pst"]:
        out = os.path.join(work, fmt)
        os.makedirs(out)
        r = run([cli, "export", "-q", "--format", fmt, "--out", out, store])
        saved[fmt] = (r.stdout + r.stderr).decode(errors="replace").strip().splitlines()[-1:] or [""]
        # The files go into a folder of their own inside the destination.
        inner = [d for d in glob.glob(os.path.join(out, "*")) if os.path.isdir(d)]
        if len(inner) == 1:
            os.rename(out, out + ".tmp")
            os.rename(os.path.join(out + ".tmp", os.path.basename(inner[0])), out)
            os.rmdir(out + ".tmp")
    n = len(files)
    got[("eml", "email")] = []
    for row in range(n):
        p = os.path.join(work, "eml", numbered("Recoverd_EML_", row, ".eml"))
        got[("eml", "email")].append(fields_of(open(p, "rb").read()) if os.path.exists(p) else None)
    got[("msg", "msgconvert")] = []
    for row in range(n):
        p = os.path.join(work, "msg", numbered("Recoverd_MSG_ ", row, ".msg"))
        if not os.path.exists(p):
            got[("msg", "msgconvert")].append(None)
            continue
        run(["msgconvert", os.path.basename(p)], cwd=os.path.dirname(p))
        e = p[:-4] + ".eml"
        got[("msg", "msgconvert")].append(fields_of(open(e, "rb").read()) if os.path.exists(e) else None)
    # MSG: @kenjiuno/msgreader (npm), installed into tests/npm by scripts/install-deps.sh.
    npm = os.path.join(here, "..", "..", "tests", "npm")
    got[("msg", "msgreader")] = [None] * n
    msg_files = {row: os.path.join(work, "msg", numbered("Recoverd_MSG_ ", row, ".msg"))
                 for row in range(n)}
    msg_files = {row: p for row, p in msg_files.items() if os.path.exists(p)}
    if msg_files:
        r = run(["node", os.path.join(npm, "msg_dump.js")] + list(msg_files.values()))
        by_file = {}
        for line in r.stdout.decode().splitlines():
            if line.strip():
                m = json.loads(line)
                by_file[m["file"]] = m
        for row, p in msg_files.items():
            m = by_file.get(p)
            if m is not None:
                got[("msg", "msgreader")][row] = npm_fields(m["subject"], m["sender"], m["body"],
                                                            m["html"], m["attachments"])
    # PST: readpst and libpff's Python binding. The store holds the rows that were written, in
    # order: those whose MSG file exists (both go through the same import).
    written = [row for row in range(n)
               if os.path.exists(os.path.join(work, "msg", numbered("Recoverd_MSG_ ", row, ".msg")))]
    pst = glob.glob(os.path.join(work, "pst", "**", "*.PST"), recursive=True)
    rp = os.path.join(work, "rp")
    os.makedirs(rp)
    got[("pst", "readpst")] = [None] * n
    got[("pst", "pypff")] = [None] * n
    if pst:
        run(["readpst", "-q", "-j", "0", "-e", "-D", "-o", rp, pst[0]])
        folder = glob.glob(os.path.join(rp, "*", "Recovery Folder"))
        for k, row in enumerate(written):
            p = os.path.join(folder[0], "%d.eml" % (k + 1)) if folder else ""
            if p and os.path.exists(p):
                got[("pst", "readpst")][row] = fields_of(open(p, "rb").read())
        r = run(["/usr/bin/python3", os.path.join(here, "..", "..", "tests", "export",
                                                  "pypff_readback.py"), pst[0]])
        lines = [json.loads(l) for l in r.stdout.decode().splitlines() if l.strip()]
        lines = [l for l in lines if l["folder"].endswith("Recovery Folder")]
        for row, m in zip(written, lines):
            got[("pst", "pypff")][row] = {
                "subject": norm(m["subject"]), "from_name": norm(m["sender"]),
                "plain": body_norm(m["plain"]), "html": None,
                "att_bytes": sorted(hashlib.sha1(bytes.fromhex(a["bytes"])).hexdigest()
                                    for a in m["attachments"])}
        # pst-extractor (npm), the same messages in the same order.
        got[("pst", "pst-extractor")] = [None] * n
        r = run(["timeout", "600", "node", os.path.join(npm, "pst_dump.js"), pst[0]])
        try:
            dump = json.loads(r.stdout.decode())
            folders = [f for f in dump["folders"] if f["path"] and f["path"][-1] == "Recovery Folder"]
            for row, m in zip(written, folders[0]["messages"] if folders else []):
                got[("pst", "pst-extractor")][row] = npm_fields(
                    m["subject"], m["sender"], m["body"], m["html"],
                    [{"name": a["name"], "hex": a["hex"]} for a in m["attachments"]])
        except Exception as e:
            print("pst-extractor:", e, r.stderr[:300], file=sys.stderr)
    # RTF: unrtf's text rendering, the attachment folder beside it.
    got[("rtf", "unrtf")] = []
    for row in range(n):
        p = os.path.join(work, "rtf", numbered("Recoverd_RTF_", row, ".rtf"))
        if not os.path.exists(p):
            got[("rtf", "unrtf")].append(None)
            continue
        text = run(["unrtf", "--text", p]).stdout.decode("cp1252", "replace")
        folder = os.path.join(work, "rtf", numbered("Recoverd_RTF_", row, "_Attachment"))
        blobs, names = [], []
        if os.path.isdir(folder):
            for f in sorted(os.listdir(folder)):
                names.append(f)
                blobs.append(hashlib.sha1(open(os.path.join(folder, f), "rb").read()).hexdigest())
        t = truth[row]
        flat = " ".join(text.split())
        got[("rtf", "unrtf")].append({
            "subject": t["subject"] if t["subject"] in flat else flat[:0] + "?",
            "plain": t["plain"] if t["plain"][:40] in flat else "?",
            "att_bytes": sorted(blobs), "att_names": None})
    # Save as DBX: the saved folder's index, as the Standard listing shows it.
    dstore = os.path.join(work, "store")
    r = run([cli, "export", "-q", "--format", "dbx", "--store", dstore, store])
    saved["dbx"] = r.stdout.decode(errors="replace").strip().splitlines()[-1:] or [""]
    got[("dbx", "index")] = [None] * n
    made = [f for f in glob.glob(os.path.join(dstore, "*.dbx"))
            if os.path.basename(f) not in ("Folders.dbx", "Inbox.dbx", "Outbox.dbx",
                                           "Sent Items.dbx", "Deleted Items.dbx", "Drafts.dbx")]
    if made:
        r = run([cli, "list", "--json", "--mode", "standard", made[0]])
        try:
            rows = json.loads(r.stdout.decode())
            rows = rows.get("rows", rows) if isinstance(rows, dict) else rows
            for row, item in enumerate(rows[:n]):
                sender = item.get("from", "").strip('"')
                sender = sender[:sender.rfind(" <")] if " <" in sender else sender
                got[("dbx", "index")][row] = {"subject": unprefixed(norm(item.get("subject", ""))),
                                              "from_name": norm(sender)}
        except Exception as e:
            print("dbx list:", e, r.stderr[:300], file=sys.stderr)

    # What each reader is to show: Outlook shows the address as the name of a sender without
    # one (readers of the sender's display name property show it so); the store index holds
    # Windows-1252 and lists the subject without its reply prefix.
    def expected(fmt, reader, row, field):
        t = truth[row]
        if field == "from_name" and not t["from_name"] and reader in ("pypff", "index",
                                                                       "msgreader",
                                                                       "pst-extractor"):
            name = t["from_addr"] or ""
            return in_code_page(name) if reader == "index" else name
        if reader == "index" and field == "from_name":
            return in_code_page(t["from_name"])
        if reader == "index" and field == "subject":
            return unprefixed(in_code_page(t["subject"]))
        return t[field]

    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"truth": truth, "got": {"%s:%s" % k: v for k, v in got.items()}}, f)
    print("| format | reader | messages read | " + " | ".join(FIELDS) + " |")
    print("|---|---|---|" + "---|" * len(FIELDS))
    for (fmt, reader), rows in got.items():
        read = sum(1 for g in rows if g is not None)
        cells = []
        for field in FIELDS:
            have = [g for g in rows if g is not None and g.get(field) is not None]
            if not have:
                cells.append("–")
                continue
            ok = sum(1 for row, g in enumerate(rows)
                     if g is not None and g.get(field) is not None and
                     same(field, g[field], expected(fmt, reader, row, field)))
            cells.append("%d" % ok)
        print("| %s | %s | %d/%d | %s |" % (fmt, reader, read, n, " | ".join(cells)))
    for fmt, line in saved.items():
        print("%s: %s" % (fmt, line[0] if line else ""))
    if os.environ.get("SHOW"):
        key = tuple(os.environ["SHOW"].split(":"))
        for row, g in enumerate(got[key[:2]]):
            if g is None:
                print(row, "missing")
                continue
            for field in FIELDS:
                want = expected(key[0], key[1], row, field)
                if g.get(field) is not None and not same(field, g[field], want):
                    print(row, field, repr(g[field])[:120], "!=", repr(want)[:120])


if __name__ == "__main__":
    main()
