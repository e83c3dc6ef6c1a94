"""orv-token against the token stand-in: reuse, renewal, the cache on disk,
both client authentication forms, refusals and unusable answers, settings."""

import os
import re
import stat
import subprocess
import threading
import time

import client_runner
import unprivileged
from e2e_support import skip_or_fail
from stand_in import Answer
from token_stand_in import TokenAnswer
from token_support import CLIENT_ID, CLIENT_SECRET, TokenTestCase, tool_path


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True

class TokenToolTests(TokenTestCase):
    def test_printed_then_reused_from_the_cache(self):
        with self.serve() as server:
            environment = self.environment(server.host)
            first = self.token([], environment)
            second = self.token([], environment)
            info = self.token(["--info"], environment)
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual(first.stderr, b"", first.describe())
        self.assertEqual(first.stdout, server.issued[0].encode() + b"\n")
        self.assertEqual(second.stdout, first.stdout)
        self.assertEqual(len(server.token_requests), 1)
        self.assertRegex(info.stdout, rb"\Afrom: cache\nexpires: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                                      rb"\(in 3[56]\d\d s\)\n\Z")
        self.assert_cache_holds_no_secret()

    def test_renew_forces_a_new_request(self):
        with self.serve(TokenAnswer(expires_in=600)) as server:
            environment = self.environment(server.host)
            self.token([], environment)
            renewed = self.token(["--renew", "--info"], environment)
            printed = self.token([], environment)
        self.assertEqual(len(server.token_requests), 2)
        self.assertRegex(renewed.stdout, rb"\Afrom: new request\nexpires: \S+ \(in (599|600) s\)\n\Z")
        self.assertEqual(printed.stdout, server.issued[1].encode() + b"\n")

    def test_forget_removes_the_cached_token(self):
        with self.serve() as server:
            environment = self.environment(server.host)
            self.token([], environment)
            self.assertEqual(len(os.listdir(self.cache)), 2)  # the token and its lock file
            forgotten = self.token(["--forget"], environment)
            self.assertEqual((forgotten.status, forgotten.stdout, forgotten.stderr), (0, b"", b""))
            self.assertEqual([name for name in os.listdir(self.cache) if name.endswith(".token")], [])
            self.token([], environment)
        self.assertEqual(len(server.token_requests), 2)

    def test_short_lifetime_renewed_after_half(self):
        # Long enough that two runs on a loaded machine stay inside the first
        # half, with the cache's whole seconds rounded against them.
        with self.serve(TokenAnswer(expires_in=6)) as server:
            environment = self.environment(server.host)
            self.token([], environment)
            self.token([], environment)
            self.assertEqual(len(server.token_requests), 1)
            time.sleep(3.5)
            self.token([], environment)
        self.assertEqual(len(server.token_requests), 2)

    def test_cache_off_asks_every_time(self):
        with self.serve() as server:
            environment = self.environment(server.host, ORV_TOKEN_CACHE="off")
            self.token([], environment)
            self.token([], environment)
        self.assertEqual(len(server.token_requests), 2)
        self.assertFalse(os.path.exists(self.cache))

    def test_default_cache_under_xdg_cache_home(self):
        xdg = os.path.join(self.home, "xdg")
        with self.serve() as server:
            self.token([], self.environment(server.host, ORV_TOKEN_CACHE=None, XDG_CACHE_HOME=xdg))
            self.token([], self.environment(server.host, ORV_TOKEN_CACHE=os.path.join(xdg, "orv")))
        self.assertEqual(len(server.token_requests), 1)

    def test_loose_cache_file_replaced_with_a_warning(self):
        with self.serve() as server:
            environment = self.environment(server.host)
            self.token([], environment)
            [cached] = [name for name in os.listdir(self.cache) if name.endswith(".token")]
            os.chmod(os.path.join(self.cache, cached), 0o644)
            again = self.token([], environment)
        self.assertEqual(again.status, 0, again.describe())
        self.assertRegex(again.stderr, rb"\Aorv-token: warning: the token cache file \S+ is open to other "
                                       rb"users; it was not read and is replaced\n\Z")
        self.assertEqual(len(server.token_requests), 2)
        self.assert_cache_holds_no_secret()

    def test_cache_file_that_is_a_directory_warns_once(self):
        with self.serve() as server:
            environment = self.environment(server.host)
            self.token([], environment)
            [cached] = [name for name in os.listdir(self.cache) if name.endswith(".token")]
            path = os.path.join(self.cache, cached)
            os.unlink(path)
            os.mkdir(path)
            os.mkdir(os.path.join(path, "inside"))  # so that no removal takes it away
            run = self.token([], environment)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr, b"orv-token: warning: the token cache file %s is not a regular file; it was not "
                                     b"read and cannot be removed: Is a directory\n" % path.encode())

    def test_lock_file_not_ours_replaced_with_a_warning(self):
        target = os.path.join(self.home, "elsewhere")

        def another_users(path):
            with open(path, "wb"):
                pass
            os.chown(path, unprivileged.NOBODY, unprivileged.NOBODY)

        makers = {"is a symbolic link": lambda path: os.symlink(target, path), "is a FIFO": os.mkfifo,
                  "belongs to another user": another_users}
        for kind, make in makers.items():
            with self.subTest(kind=kind), self.serve() as server:
                if kind == "belongs to another user" and not unprivileged.as_root():
                    skip_or_fail(self, "only root can give a file to another user")
                self.cache = os.path.join(self.home, kind.replace(" ", "-"))
                environment = self.environment(server.host)
                self.token([], environment)
                [lock] = [name for name in os.listdir(self.cache) if name.endswith(".lock")]
                path = os.path.join(self.cache, lock)
                os.unlink(path)
                make(path)
                renewed = self.token(["--renew"], environment)
                again = self.token(["--renew"], environment)
                self.assertEqual(renewed.status, 0, renewed.describe())
                self.assertEqual(renewed.stderr, b"orv-token: warning: the token cache lock file %s %s; it "
                                                 b"was not used and is replaced\n" % (path.encode(), kind.encode()))
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
                self.assertEqual(os.lstat(path).st_uid, os.geteuid())
                self.assertFalse(os.path.lexists(target))
                self.assertEqual((again.status, again.stderr), (0, b""), again.describe())

    def test_eight_processes_started_together_make_one_request(self):
        with self.serve(TokenAnswer(delay=0.5)) as server:
            environment = self.environment(server.host)
            command = [self.orv_token]
            processes = [subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                         for _ in range(8)]
            outputs = [process.communicate(timeout=client_runner.CLIENT_TIMEOUT_SECONDS)
                       for process in processes]
        self.assertEqual([process.returncode for process in processes], [0] * 8, outputs)
        self.assertEqual({out for out, _ in outputs}, {server.issued[0].encode() + b"\n"})
        self.assertEqual({err for _, err in outputs}, {b""})
        self.assertEqual(len(server.token_requests), 1)

    def together(self, command, environment, count=3):
        """Runs `count` processes at once; (process, stdout, stderr, seconds
        from its own start to its end) each."""
        started = []
        processes = []
        for _ in range(count):
            started.append(time.monotonic())
            processes.append(subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL))
        ended = [None] * count

        def collect(index):
            out, err = processes[index].communicate(timeout=client_runner.CLIENT_TIMEOUT_SECONDS)
            ended[index] = (processes[index], out, err, time.monotonic() - started[index])

        collectors = [threading.Thread(target=collect, args=(index,)) for index in range(count)]
        for collector in collectors:
            collector.start()
        for collector in collectors:
            collector.join()
        return ended

    def test_waiting_for_the_lock_counts_against_the_time_out(self):
        # Behind a hung endpoint each process gives up when its own time-out
        # is over, not one time-out after the process before it. The holder
        # is seen asking before the others start: processes started apart
        # would each have time left when the one before released the lock,
        # and rightly ask themselves.
        timeout = 1.5
        holder_timeout = 8
        with self.serve(TokenAnswer(delay=30)) as server:
            environment = self.environment(server.host)
            holder = subprocess.Popen([self.orv_token, "--timeout", str(holder_timeout)], env=environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            self.assertTrue(wait_until(lambda: server.token_requests, holder_timeout / 2), "the holder never asked")
            ended = self.together([self.orv_token, "--timeout", str(timeout)], environment)
            holder_out, holder_err = holder.communicate(timeout=client_runner.CLIENT_TIMEOUT_SECONDS)
            self.assertEqual(len(server.token_requests), 1)
        self.assertEqual((holder.returncode, holder_out), (1, b""), holder_err)
        self.assertRegex(holder_err, rb"\Aorv-token: cannot obtain a token from \S+: .*\(code 28\)\n\Z")
        for process, out, err, seconds in ended:
            self.assertEqual((process.returncode, out), (1, b""), err)
            self.assertEqual(err, b"orv-token: no token within the time-out of 1.5 s: another process's token "
                                  b"request held the token cache's lock all that time\n")
            # Its own time-out and its start and end; a wait that did not
            # count against the time-out would take a second one.
            self.assertLess(seconds, 2 * timeout, err)

    def test_waiting_processes_take_what_the_holder_wrote(self):
        with self.serve(TokenAnswer(delay=0.5)) as server:
            ended = self.together([self.orv_token, "--timeout", "20"], self.environment(server.host))
        self.assertEqual([process.returncode for process, _, _, _ in ended], [0] * 3, ended)
        self.assertEqual({out for _, out, _, _ in ended}, {server.issued[0].encode() + b"\n"})
        self.assertEqual(len(server.token_requests), 1)

    def test_token_refused_by_the_service_is_forgotten_by_orv_plate(self):
        photo = os.path.join(self.home, "car.jpg")
        with open(photo, "wb") as out:
            out.write(b"\xff\xd8 made-up photo bytes")
        body = b'{"error":"invalid_token"}'
        with self.serve(answer=Answer(status=401, body=body)) as server:
            environment = self.environment(server.host)
            self.token([], environment)
            refused = self.plate([photo], environment)
            info = self.token(["--info"], environment)
        # orv-plate's own output and status stay those of any answer.
        self.assertEqual((refused.status, refused.body_and_code(), refused.stderr), (0, (body, 0), b""),
                         refused.describe())
        self.assertEqual(len(server.token_requests), 2)
        self.assertTrue(info.stdout.startswith(b"from: new request\n"), info.describe())

    def test_both_client_authentication_forms(self):
        for form, variables in (("basic", {}), ("basic", {"ORV_CLIENT_AUTH": "basic"}),
                                ("body", {"ORV_CLIENT_AUTH": "body"})):
            with self.subTest(form=form, variables=variables):
                with self.serve(accepted_authentication=(form,)) as server:
                    run = self.token([], self.environment(server.host, ORV_TOKEN_CACHE="off", **variables))
                self.assertEqual(run.status, 0, run.describe())
                [request] = server.token_requests
                self.assertEqual(request.authentication, form)
                self.assertEqual((request.client_id, request.client_secret), (CLIENT_ID, CLIENT_SECRET))
                self.assertEqual(request.grant_type, "client_credentials")
                self.assertEqual(request.method, "POST")
                if form == "body":
                    self.assertIsNone(request.header("Authorization"))

    def test_secret_from_a_file(self):
        path = os.path.join(self.home, "secret")
        with open(path, "w", encoding="utf-8") as out:
            out.write(CLIENT_SECRET + "\nignored\n")
        with self.serve() as server:
            run = self.token([], self.environment(server.host, ORV_CLIENT_SECRET=None,
                                                  ORV_CLIENT_SECRET_FILE=path))
        self.assertEqual(run.status, 0, run.describe())

    def test_help_and_version(self):
        help_run = client_runner.run_command([self.orv_token, "--help"], {"PATH": "/usr/bin:/bin"})
        self.assertEqual(help_run.status, 0)
        self.assertTrue(help_run.stdout.startswith(b"usage: orv-token "), help_run.describe())
        version = client_runner.run_command([self.orv_token, "--version"], {"PATH": "/usr/bin:/bin"})
        self.assertRegex(version.stdout, rb"\Aorv-token \d+\.\d+\.\d+\n\Z")
        self.assertIn(b"\n  -h, --help ", help_run.stdout)
        cases = [(["--bogus"], b"unknown option --bogus"),
                 (["--ren"], b"unknown option --ren; options are not abbreviated: did you mean --renew?"),
                 (["--timeout"], b"option --timeout needs a value"),
                 (["--timeout", "1000001"], b"invalid value '1000001' for --timeout: seconds, a decimal number "
                                            b"above 0 and at most 1000000"),
                 (["--forget", "--info"], b"--forget goes alone: it removes the cached token and obtains none"),
                 (["extra"], b"unexpected argument 'extra': orv-token takes options only")]
        for arguments, says in cases:
            with self.subTest(arguments=arguments):
                wrong = client_runner.run_command([self.orv_token] + arguments, {"PATH": "/usr/bin:/bin"})
                self.assertEqual((wrong.status, wrong.stdout), (1, b""), wrong.describe())
                self.assertEqual(wrong.stderr, b"orv-token: " + says + b" (see --help)\n")


class AnswerTests(TokenTestCase):
    """Every failure is one line, exit 1, and holds neither secret."""

    def check_failure(self, answer, says, **options):
        with self.serve(answer, **options) as server:
            for arguments in ([], ["--info"]):
                run = self.token(arguments, self.environment(server.host))
                self.assert_one_line_failure(run, "orv-token", says)
        self.assertEqual(server.recognition_requests, [])
        return run

    def test_refusal(self):
        run = self.check_failure(TokenAnswer(kind="refuse", error="invalid_client", status=401,
                                             description="no such client\nsecret was " + CLIENT_SECRET),
                                 "the token endpoint refused the client credentials: invalid_client: "
                                 "no such client secret was *****")
        self.assertRegex(run.stderr, rb"\Aorv-token: the token endpoint refused")

    def test_RedirectNotFollowed(self):
        """A 307 keeps the POST and its credentials: followed, it would hand
        the secret to whoever the Location names."""
        with self.serve() as elsewhere:
            redirect = TokenAnswer(kind="raw", status=307, body=b"",
                                   location="https://%s/oauth/2.0/token" % elsewhere.host)
            self.check_failure(redirect, "the token endpoint's answer (HTTP 307) is unusable")
            self.assertEqual(elsewhere.token_requests, [])
            self.assertEqual(elsewhere.connections, 0)

    def test_wrong_form_of_client_authentication(self):
        self.check_failure(TokenAnswer(), "refused the client credentials: invalid_client: client "
                                          "authentication failed", accepted_authentication=("body",))

    def test_unusable_answers(self):
        cases = [
            (TokenAnswer(kind="raw", status=500, body=b"<html>down</html>"),
             "the token endpoint's answer (HTTP 500) is unusable: it is not a JSON object"),
            (TokenAnswer(kind="raw", status=503, body=b'{"error":"temporarily_unavailable"}'),
             "refused the client credentials: temporarily_unavailable"),
            (TokenAnswer(token_type="mac"), "(HTTP 200) is unusable: token_type is \"mac\", not bearer"),
            (TokenAnswer(expires_in=0), "expires_in is not a positive number"),
            (TokenAnswer(expires_in="3600"), "expires_in is not a number"),
            (TokenAnswer(expires_in=10 ** 20), "(HTTP 200) is unusable: expires_in is more than a year"),
        ]
        for answer, says in cases:
            with self.subTest(says=says):
                self.check_failure(answer, says)

    def test_answer_without_expires_in_lasts_an_hour(self):
        # Said of the token whether it was just asked for or read back from
        # the cache, where another process may have put it.
        with self.serve(TokenAnswer(expires_in=None)) as server:
            environment = self.environment(server.host)
            runs = {"new request": self.token(["--info"], environment),
                    "cache": self.token(["--info"], environment)}
        self.assertEqual(len(server.token_requests), 1)
        for origin, run in runs.items():
            with self.subTest(origin=origin):
                self.assertEqual((run.status, run.stderr), (0, b""), run.describe())
                self.assertRegex(run.stdout, rb"\Afrom: " + origin.encode() +
                                 rb"\nexpires: \S+ \(in 3[56]\d\d s\)\n"
                                 rb"lifetime: 1 hour assumed: the token endpoint's answer gave no expires_in\n\Z")

    def test_unreachable_endpoint(self):
        run = self.token([], self.environment("127.0.0.1:1"))
        self.assert_one_line_failure(run, "orv-token", "cannot obtain a token from "
                                                       "https://127.0.0.1:1/oauth/2.0/token: ")
        self.assertRegex(run.stderr, rb"\(code 7\)\n\Z")


class SettingsTests(TokenTestCase):
    def test_missing_or_malformed_settings(self):
        cases = [
            ({"ORV_CLIENT_ID": None, "ORV_CLIENT_SECRET": None}, "ORV_CLIENT_ID and ORV_CLIENT_SECRET"),
            ({"ORV_CLIENT_SECRET": None}, "ORV_CLIENT_SECRET is not set"),
            ({"ORV_CLIENT_ID": None}, "ORV_CLIENT_ID is not set"),
            ({"ORV_CLIENT_SECRET_FILE": "/nonexistent"}, "ORV_CLIENT_SECRET and ORV_CLIENT_SECRET_FILE"),
            ({"ORV_CLIENT_SECRET": None, "ORV_CLIENT_SECRET_FILE": "/"}, "ORV_CLIENT_SECRET_FILE: / is not"),
            ({"ORV_CLIENT_AUTH": "digest"}, "ORV_CLIENT_AUTH"),
            ({"ORV_TOKEN_CACHE": "relative/dir"}, "ORV_TOKEN_CACHE"),
            ({"ORV_HOST": None}, "ORV_HOST is not set"),
            ({"ORV_HOST": "bad host"}, "ORV_HOST must be"),
            ({"ORV_HOST": "https://api.example.com"},
             "but it starts with a scheme (https://): give the host without a scheme, such as api.example.com"),
            ({"ORV_CLIENT_ID": None, "ORV_CLIENT_SECRET": None, "ORV_ACCESS_TOKEN": "tok-given.ef-1"},
             "orv-token: ORV_CLIENT_ID and ORV_CLIENT_SECRET are not set: orv-token obtains a token from the client "
             "credentials (ORV_CLIENT_ID, and ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE); ORV_ACCESS_TOKEN, "
             "which is set, is a token already and is not read"),
        ]
        with self.serve() as server:
            for variables, says in cases:
                with self.subTest(says=says):
                    run = self.token([], self.environment(server.host, **variables))
                    self.assert_one_line_failure(run, "orv-token", says)
                    self.assertNotIn(b"tok-given", run.stderr)
            self.assertEqual(server.connections, 0)
        self.assertFalse(os.path.exists(self.cache))


class CacheWithoutHomeTests(TokenTestCase):
    """A service started with an empty environment has no HOME: its tools
    would ask for a token on every run, so each says so once."""

    WARNING = rb"^(orv-token|orv-plate|orv-plate-batch): warning: no token cache: [^\n]*ORV_TOKEN_CACHE[^\n]*$"

    def test_each_tool_warns_once_when_the_cache_has_no_place(self):
        photo = os.path.join(self.home, "photo.jpg")
        with open(photo, "wb") as file:
            file.write(b"\xff\xd8 photo bytes")
        tools = [("orv-token", self.orv_token, []), ("orv-plate", self.orv_plate, [photo]),
                 ("orv-plate-batch", tool_path("ORV_BATCH_CLIENT"), ["--quiet", photo])]
        no_home = dict(ORV_TOKEN_CACHE=None, HOME=None, XDG_CACHE_HOME=None)
        cases = [("no HOME", no_home, 1),
                 ("a relative HOME", dict(no_home, HOME="relative/home"), 1),
                 ("the cache turned off", dict(no_home, ORV_TOKEN_CACHE="off"), 0),
                 ("HOME", dict(no_home, HOME=self.home), 0),
                 ("ORV_TOKEN_CACHE", dict(no_home, ORV_TOKEN_CACHE=self.cache), 0)]
        with self.serve() as server:
            for name, tool, arguments in tools:
                for case, variables, warnings in cases:
                    with self.subTest(tool=name, case=case):
                        run = self.run_tool(tool, arguments, self.environment(server.host, **variables),
                                            tokens_allowed_on_stdout=name == "orv-token")
                        self.assertEqual(run.status, 0, run.describe())
                        found = re.findall(self.WARNING, run.stderr, re.MULTILINE)
                        self.assertEqual(len(found), warnings, run.describe())
                        self.assertTrue(all(tool_name.decode() == name for tool_name in found), run.describe())
