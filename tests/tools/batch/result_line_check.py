"""Result lines read back by Python's json module: each answer must come back
exactly (as JSON, text or bytes) and a path that is not UTF-8 through its
path_base64. Random answers add to the fixed table."""

import base64
import json
import os
import random
import subprocess
import sys

FILTER = sys.argv[1]

ANSWERS = [
    b'{"plate":"A12345","ok":true}',
    b'{\n  "plate" : "A12345",\n  "boxes" : [ 1 , 2.50 , -0.0, 1e2, 1E-7 ]\n}\n',
    b'[12345678901234567890123456789, 1e400, "\\ud800", "\\u00e9\\/"]',
    b'"just a string"',
    b'  42  ',
    b'plain text, not JSON\n',
    b'{"plate":"A1',
    '{"plate":"京A12345"}'.encode(),
    'upstream error: 京'.encode(),
    b'',
    b'\xff\xfe\x00binary',
    b'{"a":"caf\xe9"}',
    b'\x00',
]

PATHS = [b"cam/A12345.jpg", "cam/京A12345.jpg".encode(), b"cam/caf\xe9.jpg", b"\xff\xfe.png"]


def line_for(path, answer):
    completed = subprocess.run([FILTER, os.fsdecode(path)], input=answer, capture_output=True,
                               timeout=10, check=True)
    assert completed.stdout.endswith(b"\n") and completed.stdout.count(b"\n") == 1, completed.stdout
    return json.loads(completed.stdout.decode("utf-8"))


def check(path, answer):
    fields = line_for(path, answer)
    keys = list(fields)
    answer_keys = [k for k in keys if k.startswith("answer")]
    assert len(answer_keys) == 1, keys
    kind = answer_keys[0]
    try:
        expected_json = json.loads(answer.decode("utf-8"))
        is_json = True
    except (UnicodeDecodeError, ValueError):
        is_json = False
    if is_json:
        assert kind == "answer", (answer, keys)
        assert fields["answer"] == expected_json or repr(fields["answer"]) == repr(expected_json), answer
    elif kind == "answer_text":
        assert fields["answer_text"].encode("utf-8") == answer, answer
    else:
        assert kind == "answer_base64", keys
        assert base64.b64decode(fields["answer_base64"], validate=True) == answer, answer
        try:
            answer.decode("utf-8")
            raise AssertionError("UTF-8 text given as Base64: %r" % answer)
        except UnicodeDecodeError:
            pass
    try:
        path.decode("utf-8")
        assert fields["path"].encode("utf-8") == path, fields["path"]
        assert "path_base64" not in fields
    except UnicodeDecodeError:
        assert base64.b64decode(fields["path_base64"], validate=True) == path
        # The paths here have only lone bad bytes, where both ways of
        # replacing agree.
        assert fields["path"] == path.decode("utf-8", errors="replace"), fields["path"]
    order = ["path", "path_base64", "status", "http_status", "curl_code", "attempts", "ms", "at", "error",
             kind]
    assert keys == [k for k in order if k in fields], keys


def main():
    for path in PATHS:
        for answer in ANSWERS:
            check(path, answer)
    generator = random.Random(20261222)
    for _ in range(200):
        answer = bytes(generator.choice(b'{}[]",:.-+eE0129 \n\tab\\u\xc3\xa9\xff')
                       for _ in range(generator.randrange(0, 24)))
        check(PATHS[0], answer)
    print("result lines read back by Python's json: all answers and paths exact")


if __name__ == "__main__":
    main()
