"""Fails each of libcurl's allocations in turn over one whole request.

    python3 run_alloc_rounds.py --round-program PATH/alloc_round

Round 0 fails nothing and counts the allocations; round N runs a fresh
process in which allocation N fails. Every round must end with one of the
client's exit statuses (0, 1 or 2), with no crash, no sanitizer report and no
leak, and must never claim success for an image that did not arrive whole.
The rounds stop at the first one whose failing allocation never came up, or
at the round or time limit.
"""

import argparse
import base64
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of caches
E2E_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support", "python")
sys.path.insert(0, E2E_DIRECTORY)

import certificates  # noqa: E402  (needs the path above)
import client_runner  # noqa: E402
from stand_in import Answer, StandIn  # noqa: E402

# Distinct from every status of the client, so that a sanitizer's report
# cannot pass for the client's own failure status 1.
SANITIZER_STATUS = 86
CLIENT_STATUSES = (0, 1, 2)
ROUND_TIMEOUT_SECONDS = 30
ANSWER_BODY = b'{"plate":"A12345","seq":7}'
SANITIZER_MARKS = (b"Sanitizer", b"runtime error:", b"LeakSanitizer")


def image_bytes(round_number):
    """A small image with zero and 0xFF bytes, so a text-minded step would
    show, and the round's number, so the stand-in's records tell rounds apart
    even when a request lost its query and with it the round's token."""
    rng = random.Random(4)
    return b"\xff\xd8\xff\xe0\0\0" + rng.randbytes(3000) + b"\0\xffround %d" % round_number


def image_parts(request):
    return [part.content for part in request.parts or [] if part.name == "image"]


def with_exit_status(options, status):
    return (options + ":" if options else "") + "exitcode=%d" % status


class Rounds:
    def __init__(self, program, ca_bundle, stand_in, scratch):
        self.program = program
        self.ca_bundle = ca_bundle
        self.stand_in = stand_in
        self.scratch = scratch

    def run(self, fail_at):
        """Runs round `fail_at`; returns (hit, allocations, outcome, problems, libcurl_faults)."""
        token = client_runner.new_token()
        image = image_bytes(fail_at)
        image_path = os.path.join(self.scratch, "round-%d.jpg" % fail_at)
        with open(image_path, "wb") as out:
            out.write(image)
        report = os.path.join(self.scratch, "round-%d.report" % fail_at)
        environment = client_runner.client_environment(token, self.stand_in.host, self.ca_bundle)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            environment[name] = with_exit_status(environment.get(name, ""), SANITIZER_STATUS)
        command = [self.program, str(fail_at), report, image_path]
        try:
            run = client_runner.run_command(command, environment, timeout=ROUND_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            return False, 0, "hung", ["did not end within %d s" % ROUND_TIMEOUT_SECONDS], []

        problems, libcurl_faults = self.check(run, token, image)
        hit, allocations = False, 0
        if os.path.exists(report):
            with open(report, encoding="ascii") as text:
                hit_text, allocations_text = text.read().split()
            hit, allocations = hit_text == "1", int(allocations_text)
        elif run.status in CLIENT_STATUSES:
            problems.append("wrote no report")
        return hit, allocations, self.outcome(run), problems, libcurl_faults

    @staticmethod
    def outcome(run):
        if run.status < 0:
            return "signal %d" % -run.status
        match = re.search(rb"(-?[0-9]+)\n\Z", run.stdout)
        code = " code %s" % match.group(1).decode() if match else ""
        return "exit %d%s" % (run.status, code)

    def check(self, run, token, image):
        """Returns (problems, libcurl faults that the client cannot help)."""
        problems, libcurl_faults = [], []
        if run.status < 0:
            problems.append("killed by signal %d: %r" % (-run.status, run.stderr[-600:]))
        elif run.status not in CLIENT_STATUSES:
            problems.append("exit status %d is none of the client's" % run.status)
        if any(mark in run.stderr for mark in SANITIZER_MARKS):
            problems.append("sanitizer report:\n" + run.stderr.decode(errors="replace")[:3000])
        if token.encode() in run.stdout or token.encode() in run.stderr:
            problems.append("the token reached the output")
        if run.status == 0:
            self.check_success(run, token, image, problems, libcurl_faults)
        elif run.status == 1:
            if run.stdout != b"":
                problems.append("status 1 (nothing sent) but standard output holds %r"
                                % run.stdout[:200])
            if not (run.stderr.endswith(b"\n") and run.stderr.count(b"\n") == 1):
                problems.append("status 1 without its one-line message: %r" % run.stderr[:300])
        elif run.status == 2:
            try:
                body, code = run.body_and_code()
            except AssertionError as error:
                problems.append(str(error))
            else:
                if code == 0:
                    problems.append("status 2 with code 0")
                if body is not None and not ANSWER_BODY.startswith(body):
                    problems.append("printed %r, which is not what the stand-in sent" % body[:200])
            if not problems and not re.fullmatch(rb"orv-plate: [^\n]+ \(code %d\)\n" % code,
                                                 run.stderr):
                problems.append("a failed transfer without its one line on standard error: %r"
                                % run.stderr[:300])
        return problems, libcurl_faults

    def check_success(self, run, token, image, problems, libcurl_faults):
        """Success is claimed only for the stand-in's answer to the whole image."""
        if run.stdout != ANSWER_BODY + b"\n0\n":
            problems.append("status 0 but standard output is %r" % run.stdout[:200])
        encoded = base64.b64encode(image)
        received = [request for request in self.stand_in.requests
                    if image_parts(request) == [encoded]]
        if len(received) != 1:
            problems.append("status 0 but the stand-in got this round's image %d times"
                            % len(received))
            return
        request = received[0]
        if len(request.parts) != 1:
            problems.append("status 0 but the form held %d parts" % len(request.parts))
        if request.raw_query is None:
            # libcurl 7.88 builds the request target without the query when
            # an allocation for it fails, and carries on; the answer printed
            # is still the one that came back, and the token stays unsent.
            libcurl_faults.append("sent the request without its query")
        elif request.raw_query != "access_token=" + token:
            problems.append("status 0 but the query was %r" % request.raw_query[:100])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-program", required=True, help="path of the built alloc_round")
    parser.add_argument("--max-rounds", type=int, default=5000)
    parser.add_argument("--time-limit", type=float, default=150, help="seconds for all rounds")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    arguments = parser.parse_args()
    started = time.monotonic()

    with tempfile.TemporaryDirectory(prefix="orv-alloc-") as scratch:
        authority = certificates.make_test_authority(scratch)
        lifetime = arguments.time_limit + 2 * ROUND_TIMEOUT_SECONDS
        program = os.path.abspath(arguments.round_program)
        with StandIn(Answer(body=ANSWER_BODY), authority.for_loopback,
                     lifetime=lifetime) as stand_in:
            rounds = Rounds(program, authority.ca_certificate, stand_in, scratch)
            return run_all(rounds, arguments, started)


def run_all(rounds, arguments, started):
    hit, allocations, outcome, problems, libcurl_faults = rounds.run(0)
    if problems or libcurl_faults or outcome != "exit 0 code 0" or hit:
        print("round 0, failing nothing: %s; %s" % (outcome, "; ".join(problems + libcurl_faults)
                                                    or "no problem"))
        return 1
    print("round 0: %d allocations through libcurl, %s" % (allocations, outcome))

    outcomes, failures, tolerated = {}, [], []
    last_round, finished = 0, False
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        while not finished:
            if last_round >= arguments.max_rounds:
                failures.append("stopped at the round limit %d with failures still hit"
                                % last_round)
                break
            if time.monotonic() - started > arguments.time_limit:
                failures.append("stopped at the time limit after round %d" % last_round)
                break
            batch_end = min(last_round + arguments.jobs, arguments.max_rounds)
            batch = range(last_round + 1, batch_end + 1)
            for fail_at, result in zip(batch, pool.map(rounds.run, batch)):
                hit, _, outcome, problems, libcurl_faults = result
                if not hit and not problems:
                    finished = True
                    continue
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                if problems:
                    failures.append("round %d (%s): %s" % (fail_at, outcome, "; ".join(problems)))
                for fault in libcurl_faults:
                    tolerated.append("round %d (%s): libcurl %s" % (fail_at, outcome, fault))
            last_round = batch[-1]

    failed_rounds = sum(outcomes.values())
    print("%d rounds with a failed allocation in %.0f s:"
          % (failed_rounds, time.monotonic() - started))
    for outcome, count in sorted(outcomes.items()):
        print("  %5d  %s" % (count, outcome))
    for fault in tolerated:
        print("known libcurl fault, not the client's: " + fault)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
