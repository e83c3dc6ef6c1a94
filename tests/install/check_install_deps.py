"""scripts/install-deps says in one line what it installs, and shows what
apt-get said only when a step fails.

    check_install_deps.py SOURCE_DIR

It runs the script with stand-ins for dpkg-query (every package missing),
id (not root), sudo (which runs apt-get and nothing else, so that the
system's policy-rc.d is never touched) and apt-get (many lines, then the
status the test asks for), all on a PATH of their own: nothing is
installed.
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

APT_LINES = 300

FAKES = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "id": "#!/bin/sh\necho 1000\n",
    # Only apt-get, directly or through env, is run; the policy file's
    # tee, chmod and rm are swallowed.
    "sudo": "#!/bin/sh\ncase $1 in apt-get|env) exec \"$@\" ;; *) cat >/dev/null 2>&1; exit 0 ;; esac\n",
    "apt-get": ("#!/bin/sh\ni=0\nwhile [ $i -lt %d ]; do echo \"apt says line $i of $*\"; i=$((i+1)); done\n"
                "case \" $* \" in *\" install \"*) exit ${FAKE_APT_INSTALL_STATUS:-0} ;; esac\nexit 0\n"
                % APT_LINES),
}


class InstallDeps(unittest.TestCase):
    source = None

    def run_script(self, **variables):
        with tempfile.TemporaryDirectory(prefix="orv-install-deps-") as fakes:
            for name, text in FAKES.items():
                path = os.path.join(fakes, name)
                with open(path, "w", encoding="utf-8") as file:
                    file.write(text)
                os.chmod(path, stat.S_IRWXU)
            environment = {"PATH": fakes + os.pathsep + "/usr/bin:/bin", "LANG": "C"}
            environment.update(variables)
            return subprocess.run(["bash", os.path.join(self.source, "scripts", "install-deps"), "release"],
                                  env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60, check=False)

    def test_one_line_when_every_step_works(self):
        run = self.run_script()
        output = run.stdout.decode()
        self.assertEqual(run.returncode, 0, output)
        self.assertEqual(len(output.splitlines()), 1, output)
        self.assertRegex(output, r"\Ainstall-deps: installing \d+ Debian package\(s\): cmake ")

    def test_what_apt_get_said_when_a_step_fails(self):
        run = self.run_script(FAKE_APT_INSTALL_STATUS="100")
        output = run.stdout.decode()
        self.assertNotEqual(run.returncode, 0, output)
        self.assertIn("apt says line %d of install" % (APT_LINES - 1), output)
        self.assertRegex(output, r"install-deps: this failed: \S*apt-get|install-deps: this failed: .*apt-get install")

    def test_everything_as_it_comes_with_orv_verbose(self):
        run = self.run_script(ORV_VERBOSE="1")
        output = run.stdout.decode()
        self.assertEqual(run.returncode, 0, output)
        self.assertGreater(len(output.splitlines()), APT_LINES, output)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    InstallDeps.source = sys.argv.pop(1)
    unittest.main()
