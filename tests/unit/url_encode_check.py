#!/usr/bin/env python3
"""Compares orv::url_encode with urllib.parse.quote_from_bytes.

quote_from_bytes always keeps letters, digits and "_.-~" and keeps whatever
`safe` adds, so safe="" matches encoding "/" and safe="/" matches keeping it.
Usage: url_encode_check.py FILTER, where FILTER is the url_encode_filter binary.
"""
import random
import subprocess
import sys
from urllib.parse import quote_from_bytes

SEED = 3986
ROUNDS = 3000
MAX_LENGTH = 300


def inputs():
    rng = random.Random(SEED)
    # Every single byte first, then random strings, some drawn from the bytes
    # that matter most (unreserved neighbours, "/", "%", zero, high bytes).
    for value in range(256):
        yield bytes([value])
    yield b""
    interesting = b"/%+ \x00\x7f\x80\xff-._~@[`{AZaz09"
    for _ in range(ROUNDS):
        length = rng.randint(0, MAX_LENGTH)
        if rng.random() < 0.5:
            yield bytes(rng.randrange(256) for _ in range(length))
        else:
            yield bytes(rng.choice(interesting) for _ in range(length))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cases = [(encode_slash, data) for data in inputs() for encode_slash in (True, False)]
    request = "".join(f"{int(encode_slash)} {data.hex()}\n" for encode_slash, data in cases)
    run = subprocess.run([sys.argv[1]], input=request.encode(), capture_output=True, timeout=50, check=False)
    if run.returncode != 0:
        print(f"filter failed with {run.returncode}: {run.stderr.decode(errors='replace')}", file=sys.stderr)
        return 1
    answers = run.stdout.split(b"\n")
    if answers[-1] != b"" or len(answers) - 1 != len(cases):
        print(f"expected {len(cases)} lines, got {len(answers) - 1}", file=sys.stderr)
        return 1

    mismatches = 0
    for (encode_slash, data), answer in zip(cases, answers):
        expected = quote_from_bytes(data, safe="" if encode_slash else "/").encode()
        if answer != expected:
            mismatches += 1
            if mismatches <= 5:
                print(f"encode_slash={encode_slash} input={data.hex()}\n  got      {answer!r}\n"
                      f"  expected {expected!r}", file=sys.stderr)
    if mismatches:
        print(f"{mismatches} of {len(cases)} encodings differ", file=sys.stderr)
        return 1
    print(f"{len(cases)} encodings agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
