#!/usr/bin/env python3
"""Writes a corpus of varied Internet messages, one .eml file each, into a folder: charsets,
folded and split encoded words, encoded display names, attachments named in RFC 2047 and
RFC 2231 form, attached e-mails, bounces, every form of Date zone, and malformed MIME.
Deterministic: the same seed writes the same files.

    make_corpus.py OUT_DIR [COUNT]
"""

import base64
import os
import random
import sys

CRLF = "\r\n"

NAMES = ["Jürgen Müller", "Zoë Ångström", "Дмитрий Петров", "山田 太郎", "Ann Smith",
         "Łukasz Żółć", "محمد علي", "François Dupré", "Smith, John", "Bob"]
SUBJECTS = ["Grüße aus München", "Thanks مرحبا had مرحبا €uro テスト €uro 中文 Привет",
            "Quarterly figures", "Re: Lunch on Friday?", "Fwd: Résumé — final",
            "Привет из Москвы", "日本語のテスト件名です。長い件名を折り返します", "Crème brûlée 5 €",
            "Zażółć gęślą jaźń", "Plain old subject that is rather long and folded over lines"]
ZONES = ["+0000", "+0100", "-0500", "+0530", "EST", "edt", "cst", "Pdt", "GMT", "UT", ""]
CHARSETS = ["utf-8", "iso-8859-1", "iso-8859-2", "koi8-r", "windows-1251", "windows-1252",
            "iso-8859-15"]


def b64(data):
    return base64.b64encode(data).decode()


def words(text, charset, kind, size):
    """Encoded words of `text`, each at most `size` characters of text."""
    out = []
    raw = text.encode(charset, "replace")
    step = max(3, size)
    for i in range(0, len(raw), step):
        chunk = raw[i:i + step]
        if kind == "B":
            out.append("=?%s?B?%s?=" % (charset, b64(chunk)))
        else:
            q = "".join(chr(c) if (48 <= c < 58 or 65 <= c < 91 or 97 <= c < 123)
                        else "_" if c == 32 else "=%02X" % c for c in chunk)
            out.append("=?%s?Q?%s?=" % (charset, q))
    return out


def encoded(text, rng, fold=True):
    if all(ord(c) < 128 for c in text) and rng.random() < 0.5:
        if fold and len(text) > 40:
            cut = text.rfind(" ", 0, 40)
            return text[:cut] + CRLF + text[cut:]
        return text
    charset = "utf-8"
    for cs in CHARSETS:
        try:
            text.encode(cs)
            if rng.random() < 0.4:
                charset = cs
                break
        except UnicodeEncodeError:
            pass
    kind = rng.choice("BQ")
    parts = words(text, charset, kind, rng.choice([5, 7, 9, 12, 30, 45]))
    sep = (CRLF + " ") if fold else " "
    return sep.join(parts)


def address(rng, name, addr):
    if rng.random() < 0.2:
        return addr
    if "," in name or rng.random() < 0.3:
        if all(ord(c) < 128 for c in name):
            return '"%s" <%s>' % (name, addr)
    return "%s <%s>" % (encoded(name, rng, fold=rng.random() < 0.3), addr)


def date(rng, i):
    zone = rng.choice(ZONES)
    day = 1 + i % 28
    text = "Tue, %d Mar 2006 %02d:%02d:%02d" % (day, i % 24, (i * 7) % 60, (i * 13) % 60)
    return text + (" " + zone if zone else "")


def headers(rng, i, subject=None):
    name = rng.choice(NAMES)
    to = [address(rng, rng.choice(NAMES), "to%d@example.org" % k) for k in range(rng.randint(1, 3))]
    h = ["From: " + address(rng, name, "sender%d@example.com" % i),
         "To: " + ("," + CRLF + " ").join(to),
         "Date: " + date(rng, i),
         "Message-ID: <corpus%d@example.com>" % i,
         "Subject: " + encoded(subject or rng.choice(SUBJECTS), rng)]
    if rng.random() < 0.3:
        h.append("Cc: " + address(rng, rng.choice(NAMES), "cc%d@example.net" % i))
    return CRLF.join(h) + CRLF


def text_part(rng, body, charset=None, subtype="plain"):
    charset = charset or rng.choice(CHARSETS)
    data = body.encode(charset, "replace")
    if rng.random() < 0.5:
        cte, payload = "base64", "\r\n".join(b64(data)[k:k + 76] for k in range(0, len(b64(data)), 76))
    else:
        cte = "quoted-printable"
        payload = "".join(chr(c) if 32 <= c < 127 and c != 61 else "\r\n" if c == 10 else ""
                          if c == 13 else "=%02X" % c for c in data)
    return ("Content-Type: text/%s; charset=%s%sContent-Transfer-Encoding: %s%s%s%s"
            % (subtype, charset, CRLF, cte, CRLF, CRLF, payload))


def attachment(rng, i, k):
    name = rng.choice(["Übersicht März.pdf", "résumé.txt", "data.bin", "Отчёт.doc", "報告.xlsx",
                       "plain name.zip", "a very long attachment file name that goes on and on.pdf"])
    data = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 100, 3000, 70000])))
    form = rng.choice(["2231", "2047", "plain"])
    if form == "2231" or (form == "plain" and any(ord(c) > 127 for c in name)):
        enc = "".join(c if c.isalnum() and ord(c) < 128 else "%%%02X" % b
                      for c in name for b in ([ord(c)] if ord(c) < 128 and c.isalnum() else c.encode()))
        if len(enc) > 40 and rng.random() < 0.5:
            pieces = [enc[j:j + 30] for j in range(0, len(enc), 30)]
            disp = ";" + CRLF + " ".join("filename*%d*=%s%s" % (n, "utf-8''" if n == 0 else "", p)
                                          for n, p in enumerate(pieces))
            disp = "attachment" + disp
        else:
            disp = "attachment; filename*=utf-8''" + enc
        ctype = "application/octet-stream"
    elif form == "2047":
        disp = 'attachment; filename="%s"' % " ".join(words(name, "utf-8", "B", 9))
        ctype = 'application/octet-stream; name="%s"' % " ".join(words(name, "utf-8", "B", 9))
    else:
        disp = 'attachment; filename="%s"' % name
        ctype = "application/octet-stream"
    payload = CRLF.join(b64(data)[j:j + 76] for j in range(0, len(b64(data)), 76))
    return ("Content-Type: %s%sContent-Disposition: %s%sContent-Transfer-Encoding: base64%s%s%s"
            % (ctype, CRLF, disp, CRLF, CRLF, CRLF, payload))


def multipart(subtype, boundary, parts):
    out = "Content-Type: multipart/%s; boundary=\"%s\"%s%s" % (subtype, boundary, CRLF, CRLF)
    for p in parts:
        out += "--" + boundary + CRLF + p + CRLF
    return out + "--" + boundary + "--" + CRLF


BODIES = ["Hello,\r\nplease find the figures below.\r\n\r\nRegards\r\n",
          "Grüße aus München! Ça va? Größe: 5 m².\r\n",
          "Привет! Как дела? Это тестовое письмо.\r\n",
          "日本語の本文です。よろしくお願いします。\r\n",
          "Zażółć gęślą jaźń. Łódź.\r\n"]


def message(rng, i):
    kind = i % 16
    h = headers(rng, i)
    body = rng.choice(BODIES)
    if kind == 0:
        return h + "MIME-Version: 1.0" + CRLF + text_part(rng, body) + CRLF
    if kind == 1:
        return h + "MIME-Version: 1.0" + CRLF + text_part(rng, "<html><body><p>" + body +
                                                         "</p></body></html>", subtype="html") + CRLF
    if kind == 2:
        return h + "MIME-Version: 1.0" + CRLF + multipart("alternative", "alt%d" % i, [
            text_part(rng, body, "utf-8"),
            text_part(rng, "<p>" + body + "</p>", "utf-8", "html")])
    if kind in (3, 4):
        return h + "MIME-Version: 1.0" + CRLF + multipart("mixed", "mix%d" % i, [
            text_part(rng, body)] + [attachment(rng, i, k) for k in range(rng.randint(1, 3))])
    if kind == 5:
        inner = headers(rng, i + 1000) + "Content-Type: text/plain; charset=us-ascii" + CRLF + CRLF + \
            "The inner body.\r\nSecond line."
        return h + "MIME-Version: 1.0" + CRLF + multipart("mixed", "fw%d" % i, [
            text_part(rng, body, "utf-8"),
            "Content-Type: message/rfc822" + CRLF + "Content-Disposition: attachment" + CRLF + CRLF + inner])
    if kind == 6:
        return ("From: MAILER DAEMON <>" + CRLF + "To: someone@example.org" + CRLF +
                "Date: " + date(rng, i) + CRLF + "Subject: Undeliverable: " + rng.choice(SUBJECTS[2:4]) +
                CRLF + "MIME-Version: 1.0" + CRLF +
                "Content-Type: multipart/report; report-type=delivery-status" + CRLF + CRLF +
                "This is the mail system at host mx.example.org.\r\n\r\nI'm sorry to have to "
                "inform you that your message could\r\nnot be delivered.\r\n")
    if kind == 7:
        return "Just a text without any header, line one.\r\nLine two of it.\r\n"
    if kind == 8:
        return h + "Content-Type: text" + CRLF + CRLF + "A text part without a subtype.\r\n"
    if kind == 9:
        return "From sender%d@example.com Tue Mar  3 10:03:00 2009" % i + CRLF + h + \
            "Content-Type: text/plain; charset=us-ascii" + CRLF + CRLF + "After an envelope line.\r\n"
    if kind == 10:
        return h + "Content-Type: text/plain" + CRLF + CRLF + body.replace("Привет", "Privet")
    if kind == 11:
        # Raw 8-bit header and body in a charset nobody declares.
        raw = ("Subject: " + rng.choice(["Grüße", "Über alles", "Crème"]) + CRLF)
        return (h.split("Subject:")[0] + raw + "Content-Type: text/plain" + CRLF +
                "Content-Transfer-Encoding: 8bit" + CRLF + CRLF + "Straße und Größe.\r\n")
    if kind == 12:
        return h + "MIME-Version: 1.0" + CRLF + multipart("mixed", "nb%d" % i, [
            text_part(rng, body, "utf-8"),
            "Content-Type: application/octet-stream; name=\"x%d.bin\"" % i + CRLF +
            "Content-Transfer-Encoding: base64" + CRLF + b64(b"\x00\x01\x02binary") ]).replace(
                "Content-Transfer-Encoding: base64" + CRLF + CRLF + b64(b"\x00\x01\x02binary"),
                "Content-Transfer-Encoding: base64" + CRLF + b64(b"\x00\x01\x02binary"))
    if kind == 13:
        return h + "MIME-Version: 1.0" + CRLF + multipart("related", "rel%d" % i, [
            text_part(rng, '<p>Logo: <img src="cid:logo%d@x"></p>' % i, "utf-8", "html"),
            "Content-Type: image/png; name=\"logo.png\"" + CRLF + "Content-ID: <logo%d@x>" % i + CRLF +
            "Content-Transfer-Encoding: base64" + CRLF + CRLF + b64(b"\x89PNG\r\n\x1a\n" + bytes(20))])
    if kind == 14:
        return h + "MIME-Version: 1.0" + CRLF + "Content-Type: multipart/mixed" + CRLF + CRLF + body
    return h + "MIME-Version: 1.0" + CRLF + text_part(rng, body, "utf-8") + CRLF


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 240
    os.makedirs(out, exist_ok=True)
    rng = random.Random(25)
    for i in range(count):
        with open(os.path.join(out, "%04d.eml" % i), "wb") as f:
            f.write(message(rng, i).encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main()
