#!/usr/bin/env python3
"""Refreshes the seed corpora from the tests' own fixtures: the string literals of the named
test files that look like input of each target. Run from anywhere; it writes only new files
(named by their content's hash) under tests/fuzz/corpus/<target>/."""
import hashlib
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
GAP = re.compile(r'^(\s|//[^\n]*\n)*$')


def unescape(s):
    out = bytearray()
    i = 0
    simple = {'n': 10, 'r': 13, 't': 9, '\\': 92, '"': 34, "'": 39, '0': 0, 'a': 7, 'b': 8, 'f': 12, 'v': 11, '?': 63}
    while i < len(s):
        c = s[i]
        if c != '\\':
            out += c.encode()
            i += 1
            continue
        n = s[i + 1]
        if n == 'x':
            m = re.match(r'[0-9a-fA-F]+', s[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif n in '01234567':
            m = re.match(r'[0-7]{1,3}', s[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif n == 'u':
            out += chr(int(s[i + 2:i + 6], 16)).encode()
            i += 6
        else:
            out.append(simple.get(n, ord(n)))
            i += 2
    return bytes(out)


def literals(path):
    text = open(path, encoding="utf-8").read()
    pieces = []
    last_end = None
    for m in LITERAL.finditer(text):
        value = m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))
        if last_end is not None and GAP.match(text[last_end:m.start()]) and pieces:
            pieces[-1] += value  # adjacent literals are one
        else:
            pieces.append(value)
        last_end = m.end()
    return pieces


def write(target, data, prefix=b""):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    data = prefix + data
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def from_tests(target, files, keep, prefix=b""):
    n = 0
    for rel in files:
        for lit in literals(os.path.join(ROOT, "tests", rel)):
            if keep(lit):
                write(target, lit, prefix)
                n += 1
    print(f"{target}: {n} seeds", file=sys.stderr)


def main():
    from_tests("chat_line", ["unit/core/irc_parse_test.cpp", "unit/core/chat_html_test.cpp"],
               lambda s: any(w in s for w in (b"PRIVMSG", b"USERNOTICE", b"ROOMSTATE", b"USERSTATE", b"emotes=")))
    from_tests("playlist", ["unit/app/proxy_hls_test.cpp"], lambda s: s.startswith(b"#EXT") or b"#EXTINF" in s, b"\x00")
    from_tests("page_command", ["unit/app/bridge_test.cpp"], lambda s: s.startswith(b"qel://"))
    from_tests("settings", ["unit/core/config_test.cpp"], lambda s: s.lstrip().startswith(b"{"), b"\x00")
    from_tests("json_answers",
               ["unit/core/browse_test.cpp", "unit/core/chatters_test.cpp", "unit/core/badges_test.cpp",
                "unit/core/emotes_test.cpp", "unit/core/helix_chat_test.cpp", "unit/core/helix_helpers_test.cpp",
                "unit/core/points_test.cpp", "unit/core/redeem_test.cpp", "unit/core/device_auth_test.cpp"],
               lambda s: s.lstrip()[:1] in (b"{", b"["))


if __name__ == "__main__":
    main()
