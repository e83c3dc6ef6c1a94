"""CSV rows read back by Python's csv module: every field comes back as
written (foreign bytes as U+FFFD, an error made one line), one row per read,
one row with empty plate columns for a photo without reads."""

import csv
import datetime
import io
import os
import random
import subprocess
import sys

FILTER = sys.argv[1]
HEADER = ["at", "camera", "path", "status", "http_status", "plate", "normalized", "watch_label", "event", "error"]
AT = datetime.datetime.fromtimestamp(1798165267.123, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.123Z")
TRICKY = ['a,b', 'say "hi"', 'two\nlines', 'cr\rhere', '""', ',', ' lead and trail ', '京A12345', '=SUM(A1)', '']


def rows_of(path, error, camera, reads):
    arguments = [FILTER, path, error, camera]
    for plate, label in reads:
        arguments += [plate, label]
    completed = subprocess.run(arguments, capture_output=True, timeout=10, check=True)
    text = completed.stdout.decode("utf-8")
    assert text.endswith("\r\n"), text
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows[0] == HEADER, rows[0]
    return rows[1:]


def one_line(text):
    cleaned = "".join(" " if ord(c) < 0x20 or c == "\x7f" else c for c in text)
    return cleaned.rstrip(" ")


def check(path, error, camera, reads):
    rows = rows_of(os.fsencode(path) if isinstance(path, str) else path, error, camera, reads)
    shown_path = os.fsdecode(path) if isinstance(path, bytes) else path
    if isinstance(path, bytes):
        shown_path = path.decode("utf-8", errors="replace")
    assert len(rows) == max(1, len(reads)), rows
    for row, read in zip(rows, reads or [None]):
        assert len(row) == len(HEADER), row
        assert row[0] == AT, row
        assert row[1] == camera and row[2] == shown_path, (row, camera, shown_path)
        assert row[3] == ("ok" if not error else "http_error") and row[4] == ("200" if not error else "503"), row
        if read is None:
            assert row[5:9] == ["", "", "", ""], row
        else:
            assert row[5] == read[0] and row[6] == read[0] + "!", (row, read)
            assert row[7] == ("" if read[1] == "-" else read[1]), (row, read)
            assert row[8] == "", row
        assert row[9] == one_line(error), (row, error)


def main():
    check("cam/plain.jpg", "", "gate", [])
    check("cam/a,b.jpg", "", "north, east", [("AB 123", "staff"), ("XY", "-")])
    check(b"cam/caf\xe9.jpg", "the service said \"no\",\nthen\tstopped  ", "gate", [])
    check("cam/q.jpg", "", "gate", [(value, value or "-") for value in TRICKY if value])
    generator = random.Random(4180)
    alphabet = 'ab,"\n\r \t=京é'
    for _ in range(200):
        word = lambda: "".join(generator.choice(alphabet) for _ in range(generator.randint(1, 8)))
        reads = [(word(), generator.choice(["-", word()])) for _ in range(generator.randint(0, 3))]
        check("cam/" + word().replace("\n", "").replace("\r", "") + ".jpg", generator.choice(["", word()]),
              word().replace("\n", "").replace("\r", "") or "cam", reads)
    print("csv rows agree with Python's csv module")


if __name__ == "__main__":
    main()
