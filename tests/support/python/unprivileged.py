"""Running a built tool as a user whom file modes bind.

Root passes every permission check, so a test of what a mode forbids runs
the tool as nobody when the suite runs as root. The build itself may sit
below a directory closed to others (a project cloned under /root): nobody
then runs a copy placed in a directory it can reach, never the build's own
file."""

import os
import shutil
import subprocess

from e2e_support import skip_or_fail

NOBODY = 65534
AS_NOBODY = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups")


def as_root():
    return os.geteuid() == 0


def nobody_can_run(program):
    probe = subprocess.run(list(AS_NOBODY) + ["test", "-x", program],
                           capture_output=True, timeout=10, check=False)
    return probe.returncode == 0


def open_to_others(directory):
    """Lets others search `directory`; False when they still cannot reach
    it (a directory above it is closed to them)."""
    os.chmod(directory, os.stat(directory).st_mode | 0o711)
    return nobody_can_run(directory)


def tools_for_nobody(test, programs, directory):
    """(wrapper, paths) that run `programs` (a list of built tools) as a user
    whom file modes bind: as root, AS_NOBODY and copies of them in
    `directory` (a directory of the test's, opened to others for this);
    otherwise no wrapper and the programs as they are. Skips the test, or
    fails it under CI, when that cannot be done."""
    if not as_root():
        return (), list(programs)
    if shutil.which("setpriv") is None:
        skip_or_fail(test, "running as root, and setpriv (to run as nobody) is missing")
    if not open_to_others(directory):
        skip_or_fail(test, "nobody cannot reach %s" % directory)
    copies = []
    for program in programs:
        copy = os.path.join(directory, os.path.basename(program))
        if not os.path.exists(copy):
            shutil.copy2(program, copy)
        os.chmod(copy, 0o755)
        if not nobody_can_run(copy):
            skip_or_fail(test, "nobody cannot run a copy of %s" % program)
        copies.append(copy)
    return AS_NOBODY, copies


def tool_for_nobody(test, program, directory):
    """tools_for_nobody for one program: (wrapper, path)."""
    wrapper, (path,) = tools_for_nobody(test, [program], directory)
    return wrapper, path


def drop_to_nobody():
    """A preexec_fn that makes the child nobody (the caller is root)."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
