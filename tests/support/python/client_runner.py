"""Runs the built orv-plate the way a user would, with a bounded time.

The client trusts the throwaway test CA through ORV_CA_BUNDLE, as a user with a
private CA would. Only what is about the system itself (its CA bundle with
ORV_CA_BUNDLE unset, its host lookup) runs in a private mount namespace, where
a file is bound over the system's; nothing outside that one process sees the
change. ORV_E2E_NO_NAMESPACE=1 makes the namespace unavailable, as it is in a
container without the privilege, to try how the suites report that.
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

CLIENT_TIMEOUT_SECONDS = 60
VALGRIND_TIMEOUT_SECONDS = 120
VALGRIND_ERROR_STATUS = 99


def new_token():
    """A made-up token of the bytes tokens use (letters, digits, dots,
    hyphens), fresh each time, so that no output can hold it by chance."""
    return "tok-%s.ef-%s" % (secrets.token_hex(12), secrets.token_hex(4))


@dataclass(frozen=True)
class Run:
    command: list
    status: int
    stdout: bytes
    stderr: bytes

    def body_and_code(self):
        """Splits standard output into the answer's bytes and the code line.

        The client writes the body, one line end if there was a body, then the
        code and a line end; returns (body, code) with code as an int, or
        raises AssertionError if the output does not have that shape."""
        match = re.fullmatch(rb"(?s)(?:(.*)\n)?(-?[0-9]+)\n", self.stdout)
        if match is None:
            raise AssertionError("standard output does not end in a code line: %r"
                                 % self.stdout[-200:])
        return (match.group(1), int(match.group(2)))

    def describe(self):
        return "command %s\nstatus %s\nstdout %r\nstderr %r" % (
            self.command, self.status, self.stdout[:2000], self.stderr[:4000])


def curl_ca_bundle():
    """Where the system keeps the CA bundle libcurl reads by default."""
    override = os.environ.get("ORV_E2E_CA_BUNDLE")
    if override:
        return override
    if shutil.which("curl-config") is None:
        return None
    completed = subprocess.run(["curl-config", "--ca"], capture_output=True, timeout=10,
                               check=False)
    bundle = completed.stdout.decode().strip()
    return bundle or None


def curl_ca_directory():
    """The CA directory libcurl was built to read beside its bundle, or None."""
    if shutil.which("curl-config") is None:
        return None
    completed = subprocess.run(["curl-config", "--configure"], capture_output=True, timeout=10,
                               check=False)
    match = re.search(r"--with-ca-path=([^' ]+)", completed.stdout.decode())
    return match.group(1) if match and os.path.isdir(match.group(1)) else None


NO_NAMESPACE_VARIABLE = "ORV_E2E_NO_NAMESPACE"
_BIND_AND_EXEC = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


def bind_prefix(source, target):
    """Inside a private mount namespace, runs the command with `source` bound over `target`."""
    return ["sh", "-c", _BIND_AND_EXEC, "sh", source, target]


def find_namespace_prefix():
    """The command prefix that runs a program in a private mount namespace in
    which it may bind files: (prefix, None), or (None, reason) where none can
    be made here."""
    if os.environ.get(NO_NAMESPACE_VARIABLE):
        return None, "%s is set: no private mount namespace" % NO_NAMESPACE_VARIABLE
    if shutil.which("unshare") is None:
        return None, "the unshare tool is not installed"
    reasons = []
    for flags in ([["-m"]] if os.geteuid() == 0 else []) + [["-rm"]]:
        prefix = ["unshare"] + flags
        probe = subprocess.run(prefix + bind_prefix("/dev/null", "/dev/null") + ["true"],
                               capture_output=True, timeout=10, check=False)
        if probe.returncode == 0:
            return prefix, None
        reasons.append("unshare %s: %s" % (" ".join(flags),
                                           probe.stderr.decode(errors="replace").strip()))
    return None, ("no private mount namespace can be made here (needs root or unprivileged "
                  "user namespaces, and a root that is a mount point); " + "; ".join(reasons))


def _subject_hash(certificate):
    completed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", certificate],
                               capture_output=True, timeout=10, check=True)
    return completed.stdout.decode().strip()


def find_system_trust_prefix(ca_file, scratch):
    """The command prefix under which the system's CA bundle, and the CA
    directory libcurl reads beside it, hold `ca_file` alone: (prefix, None),
    or (None, reason) where no namespace can be made here."""
    bundle = curl_ca_bundle()
    if bundle is None:
        return None, "cannot tell where libcurl's CA bundle is (curl-config --ca gave nothing)"
    if not os.path.isfile(bundle):
        return None, "libcurl's CA bundle %s does not exist" % bundle
    namespace, reason = find_namespace_prefix()
    if namespace is None:
        return None, reason
    prefix = list(namespace)
    directory = curl_ca_directory()
    if directory is not None:
        # A directory of its own, with the bundle's name in it too, so that
        # binding the bundle afterwards finds its target wherever it lies.
        replacement = os.path.join(scratch, "system-ca-directory")
        os.makedirs(replacement, exist_ok=True)
        for name in ("%s.0" % _subject_hash(ca_file), os.path.basename(bundle)):
            shutil.copyfile(ca_file, os.path.join(replacement, name))
        prefix += bind_prefix(replacement, directory)
    prefix += bind_prefix(ca_file, bundle)
    with open(ca_file, "rb") as ca:
        wanted = ca.read()
    probe = subprocess.run(prefix + ["cat", bundle], capture_output=True, timeout=10, check=False)
    if probe.returncode != 0 or probe.stdout != wanted:
        return None, "cannot bind the test CA over %s: %s" % (
            bundle, probe.stderr.decode(errors="replace").strip())
    return prefix, None


def hosts_from_files_only_prefix(scratch):
    """A wrapper for a run inside a private mount namespace under which host
    names are looked up in /etc/hosts alone, so that a name that is not there
    fails at once and no query leaves the machine. None where the system has
    no /etc/nsswitch.conf to bind over."""
    system_file = "/etc/nsswitch.conf"
    if not os.path.isfile(system_file):
        return None
    with open(system_file, encoding="utf-8") as system:
        lines = [line for line in system.read().splitlines() if not line.startswith("hosts:")]
    path = os.path.join(scratch, "nsswitch-files-only.conf")
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines + ["hosts: files"]) + "\n")
    return bind_prefix(path, system_file)


def valgrind_prefix(log_file):
    return ["valgrind", "--quiet", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
            "--error-exitcode=%d" % VALGRIND_ERROR_STATUS, "--log-file=" + log_file]


# Started fresh, so the program it forks starts small: a peak resident size
# read in the test process itself would include the test process's own pages,
# which a forked child carries until it executes the program.
_MEASURING_LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as report:
    report.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def peak_memory_prefix(report_file):
    """A wrapper that writes the program's peak resident size in KiB to `report_file`."""
    return [sys.executable, "-c", _MEASURING_LAUNCHER, report_file]


def run_command(command, environment, stdout_target=None, timeout=CLIENT_TIMEOUT_SECONDS,
                close_stdout=False, executable=None):
    """Runs `command` with exactly `environment` and no standard input.

    Standard output is captured unless `stdout_target` (an open file) is given
    or `close_stdout` asks for the program to start with descriptor 1 closed.
    The whole process group is killed if it outlives `timeout`."""

    def close_descriptor_one():
        os.close(1)

    if close_stdout:
        stdout = None
    elif stdout_target is not None:
        stdout = stdout_target
    else:
        stdout = subprocess.PIPE
    with subprocess.Popen(
        command,
        executable=executable,
        env=environment,
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=subprocess.PIPE,
        start_new_session=True,
        preexec_fn=close_descriptor_one if close_stdout else None,
    ) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
    return Run(command, process.returncode, out or b"", err or b"")


def client_environment(token, host, ca_bundle=None):
    """A small, fixed environment: only what the client and its loader need,
    and ORV_CA_BUNDLE when `ca_bundle` names the CA to trust."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            environment[name] = os.environ[name]
    if token is not None:
        environment["ORV_ACCESS_TOKEN"] = token
    if host is not None:
        environment["ORV_HOST"] = host
    if ca_bundle is not None:
        environment["ORV_CA_BUNDLE"] = ca_bundle
    return environment
