"""The answer minifier against Python's json module, a parser written apart
from it: on a table of tricky texts both must take or refuse the same ones,
and on random changes of them whatever the minifier takes Python takes too.
What it takes must mean to Python what the text meant, and minify to itself."""

import json
import os
import random
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))

from json_oracle import without_whitespace_between_tokens  # noqa: E402  (needs the path above)

minified = None  # the Minifier, once main has started it

TEXTS = [
    b'{"plate":"A12345","ok":true}',
    b' \t\r\n{ "a" : [ 1 , 2 ] }\r\n',
    b'[1e2, -0.0, 1E+10, 0.50, 123456789012345678901234567890, 1e400, -1e-400]',
    b'["\\u00e9\\/\\b\\f\\n\\r\\t\\"\\\\", "\\ud800", "\\uDBFF\\uDFFF", "\\u0000"]',
    '{"plate":"京A12345 🚗"}'.encode(),
    b'{"b":1,"a":2,"b":3}',
    b'"a b  c"', b'null', b'true', b'false', b'0', b'-0', b'[]', b'{}', b'[[[[[]]]]]',
    b'{"":""}', b'"\x7f"',
    # Refused by both.
    b'', b' ', b'[1,]', b'{"a":1,}', b'[1 2]', b'{"a" 1}', b'{"a":}', b'{1:2}', b"{'a':1}",
    b'01', b'-', b'1.', b'.5', b'1e', b'1e+', b'+1', b'0x10', b'1_000', b'--1',
    b'NaN', b'Infinity', b'-Infinity', b'nul', b'True', b'tru', b'nulll',
    b'"a\tb"', b'"a\x1fb"', b'"a\x00b"', b'"\\u123"', b'"\\u12"', b'"\\u123g"', b'"\\x41"', b'"\\\'"',
    b'"abc', b'[1,2', b'[1}', b'{"a":1}]', b'{} {}', b'{}\x00', b'\v1', b'\x0c1', b'\xef\xbb\xbf{}',
    b'"caf\xe9"', b'"\xc0\xaf"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe8\xbd\xff"',
    b'"\xe8\xbd"', b'\xe4\xba\xac', b'[1,\xc2\xa0 2]',
]


class Minifier:
    """The filter, started once: each text goes in as its length and bytes."""

    def __init__(self, program):
        self._process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __call__(self, text):
        """The minifier's output, or None when it refuses the text."""
        self._process.stdin.write(b"%d\n" % len(text) + text)
        self._process.stdin.flush()
        verdict = self._process.stdout.readline()
        if verdict == b"refused\n":
            return None
        assert verdict.startswith(b"taken "), (text, verdict, self._process.poll())
        return self._process.stdout.read(int(verdict[len(b"taken "):]))

    def close(self):
        self._process.stdin.close()
        assert self._process.wait(timeout=10) == 0, self._process.returncode


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def python_reading(text):
    """What Python's json makes of the text as RFC 8259 JSON, or None. Its
    NaN and Infinity are extensions, refused here."""
    try:
        return (json.loads(text.decode("utf-8"), parse_constant=refuse_constant),)
    except (UnicodeDecodeError, ValueError):
        return None


def same_value(a, b):
    return repr(a) == repr(b)


def check(text, must_agree):
    out = minified(text)
    reading = python_reading(text)
    if out is None:
        assert not must_agree or reading is None, ("refused, but Python takes it", text)
        return False
    assert reading is not None, ("taken, but Python refuses it", text, out)
    again = python_reading(out)
    assert again is not None and same_value(again[0], reading[0]), ("its meaning changed", text, out)
    assert minified(out) == out, ("minifying twice changed it", text, out)
    assert out == without_whitespace_between_tokens(text), ("not the tokens as written", text, out)
    return True


def mutations(rng, text):
    pieces = b' \t\n"\\{}[]:,-.e0123456789uabcdefnrtl\x1f\x00\x7f\xc3\xa9\xed\xff'
    data = bytearray(text)
    for _ in range(rng.randint(1, 3)):
        choice = rng.randrange(3)
        position = rng.randint(0, len(data))
        if choice == 0 or not data:
            data[position:position] = bytes([rng.choice(pieces)])
        elif choice == 1:
            del data[min(position, len(data) - 1)]
        else:
            data[min(position, len(data) - 1)] = rng.choice(pieces)
    return bytes(data)


def main():
    global minified  # pylint: disable=global-statement
    minified = Minifier(sys.argv[1])
    taken = sum(check(text, must_agree=True) for text in TEXTS)
    rng = random.Random(8259)
    seeds = [text for text in TEXTS if python_reading(text) is not None]
    changed = [mutations(rng, rng.choice(seeds)) for _ in range(1500)]
    taken_changed = sum(check(text, must_agree=False) for text in changed)
    minified.close()
    print("%d of %d texts taken by both, %d of %d changed ones taken and read alike"
          % (taken, len(TEXTS), taken_changed, len(changed)))


if __name__ == "__main__":
    main()
