"""What ships for deployment runs least-privileged, and still works.

The systemd units score at most 2.5 under `systemd-analyze security` and
pass `systemd-analyze verify` (on copies naming the built tool). Without
systemd as PID 1, the follow unit's run is emulated: the built tool runs
with the unit's command line, as a user of its own in the folder's group,
with the unit's umask, no capabilities and no new privileges (setpriv), on
folders another account owns as an FTP upload folder is, and a photo is
sent, recorded and moved. The namespaces, the system call filter and the
read-only file system of the sandbox are not emulated; systemd-analyze
reads them. Docker cannot run here: the Dockerfile is read for its stages,
its user and what it installs; the Kubernetes example for its security
context and resources."""

import json
import os
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import time

import yaml

from e2e_support import ClientTestCase, skip_or_fail, SLOW_ENVIRONMENT_VARIABLE, VERSION_ENVIRONMENT_VARIABLE
from stand_in import Reply, StandIn, photo

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
UNITS = ["orv-plate-batch-follow.service", "orv-plate-batch-fleet.service"]
PACKAGED_TOOL = "/usr/bin/orv-plate-batch"
MOST_EXPOSURE = 2.5
# The database-away ending the fleet's unit restarts on.
DATABASE_AWAY_STATUS = "75"
# Made up for the emulated run: the upload account, the service's own user,
# the folders' group.
UPLOADER_ID = 61901
SERVICE_ID = 61902
UPLOAD_GROUP_ID = 61903


def wait_limit():
    return 180 if os.environ.get(SLOW_ENVIRONMENT_VARIABLE) else 60


def unit_settings(path):
    """[(section, key, value)] of a unit file, continued lines joined, in
    their order (a key may come more than once)."""
    settings = []
    section = None
    pending = ""
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.startswith("["):
                section = stripped.strip("[]")
                continue
            key, _, value = stripped.partition("=")
            settings.append((section, key.strip(), value.strip()))
    return settings


def service_values(path, key):
    return [value for section, name, value in unit_settings(path) if section == "Service" and name == key]


def service_value(path, key):
    values = service_values(path, key)
    return values[-1] if values else None


class Units(ClientTestCase):

    def analyzer(self):
        analyzer = shutil.which("systemd-analyze")
        if analyzer is None:
            skip_or_fail(self, "systemd-analyze is missing (Debian's package systemd)")
        return analyzer

    def copy_running_built_tool(self, name):
        """A copy of the unit `name` whose ExecStart runs the built tool."""
        directory = os.path.join(self.scratch, "units")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(EXAMPLES, name), encoding="utf-8") as unit:
            text = unit.read()
        self.assertIn("ExecStart=" + PACKAGED_TOOL + " ", text)
        copy = os.path.join(directory, name)
        with open(copy, "w", encoding="utf-8") as out:
            out.write(text.replace("ExecStart=" + PACKAGED_TOOL, "ExecStart=" + self.client))
        return copy

    def test_each_unit_scores_at_most_2_5_and_verifies_without_a_word(self):
        analyzer = self.analyzer()
        for name in UNITS:
            with self.subTest(name):
                copy = self.copy_running_built_tool(name)
                scored = subprocess.run([analyzer, "security", "--offline=yes", "--no-pager", copy],
                                        capture_output=True, text=True, timeout=60, check=False)
                found = re.search(r"Overall exposure level for [^:]+: (\d+\.\d)", scored.stdout)
                self.assertIsNotNone(found, scored.stdout + scored.stderr)
                self.assertLessEqual(float(found.group(1)), MOST_EXPOSURE, scored.stdout)
                verified = subprocess.run([analyzer, "verify", "--man=no", copy], capture_output=True, text=True,
                                          timeout=60, check=False)
                self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_each_unit_runs_the_packaged_tool_as_a_user_of_its_own_with_closed_files(self):
        for name in UNITS:
            with self.subTest(name):
                unit = os.path.join(EXAMPLES, name)
                self.assertTrue(service_value(unit, "ExecStart").startswith(PACKAGED_TOOL + " "))
                self.assertTrue(service_value(unit, "DynamicUser") == "yes"
                                or service_value(unit, "User") not in (None, "", "root", "0"))
                self.assertEqual(service_value(unit, "UMask"), "0077")
                self.assertEqual(service_value(unit, "CapabilityBoundingSet"), "")
                self.assertEqual(service_value(unit, "NoNewPrivileges"), "yes")
                self.assertEqual(service_value(unit, "ProtectSystem"), "strict")
                cache = service_value(unit, "CacheDirectory")
                self.assertIn("ORV_TOKEN_CACHE=/var/cache/%s" % cache, service_values(unit, "Environment"))

    def test_the_fleet_unit_restarts_when_the_database_stayed_away_and_verifies_its_server(self):
        unit = os.path.join(EXAMPLES, "orv-plate-batch-fleet.service")
        self.assertIn(service_value(unit, "Restart"), ("on-failure", "always"))
        successes = " ".join(service_values(unit, "SuccessExitStatus")).split()
        self.assertNotIn(DATABASE_AWAY_STATUS, successes)
        self.assertIn(DATABASE_AWAY_STATUS, " ".join(service_values(unit, "RestartForceExitStatus")).split())
        self.assertIn("sslmode=verify-full", service_value(unit, "ExecStart"))

    def test_the_follow_units_settings_send_and_move_photos_from_a_folder_another_account_owns(self):
        if os.geteuid() != 0:
            skip_or_fail(self, "making folders of other accounts needs root")
        if shutil.which("setpriv") is None:
            skip_or_fail(self, "setpriv is missing (Debian's package util-linux)")
        unit = os.path.join(EXAMPLES, "orv-plate-batch-follow.service")
        base = os.path.join(self.scratch, "root")
        os.makedirs(base)
        for directory in (self.scratch, base):
            os.chmod(directory, 0o711)
        tool = os.path.join(base, "orv-plate-batch")
        shutil.copy2(self.client, tool)
        os.chmod(tool, 0o755)
        authority = os.path.join(base, "ca.pem")
        shutil.copy2(self.authority.ca_certificate, authority)
        os.chmod(authority, 0o644)

        def under_base(path):
            return base + path

        # The upload folders, as the FTP account left them (its umask 007).
        for folder in ("/srv/camera-drop", "/srv/camera-drop/cam1", "/srv/camera-done"):
            os.makedirs(under_base(folder))
            os.chown(under_base(folder), UPLOADER_ID, UPLOAD_GROUP_ID)
            os.chmod(under_base(folder), 0o2770)
        for name in ("/srv/camera-drop/p1.jpg", "/srv/camera-drop/cam1/p2.jpg"):
            self.write_photo(under_base(name), os.path.basename(name)[:-4])
        # What systemd makes for the unit's user.
        for setting in ("StateDirectory", "CacheDirectory"):
            root = {"StateDirectory": "/var/lib/", "CacheDirectory": "/var/cache/"}[setting]
            directory = under_base(root + service_value(unit, setting))
            os.makedirs(directory)
            os.chown(directory, SERVICE_ID, SERVICE_ID)
            os.chmod(directory, int(service_value(unit, setting + "Mode") or "0755", 8))

        arguments = shlex.split(service_value(unit, "ExecStart"))
        self.assertEqual(arguments[0], PACKAGED_TOOL)
        arguments = [tool] + [re.sub(r"^(/srv/|/var/)", lambda m: under_base(m.group(1)), a) for a in arguments[1:]]
        # The folders' group stands for the unit's orv-upload.
        groups = ["--groups=%d" % UPLOAD_GROUP_ID] if service_value(unit, "SupplementaryGroups") == "orv-upload" \
            else ["--clear-groups"]
        wrapper = ["setpriv", "--reuid=%d" % SERVICE_ID, "--regid=%d" % SERVICE_ID] + groups + [
                   "--inh-caps=-all", "--ambient-caps=-all",
                   "--bounding-set=-all", "--no-new-privs", "--",
                   "/bin/sh", "-c", 'umask "$0" && exec "$@"', service_value(unit, "UMask")]
        with StandIn(Reply(body=b'{"plate":"AB123CD"}'), self.authority.for_loopback) as stand_in:
            environment = {"PATH": "/usr/bin:/bin", "ORV_HOST": stand_in.host, "ORV_ACCESS_TOKEN": self.token,
                           "ORV_CA_BUNDLE": authority}
            for assignment in service_values(unit, "Environment"):
                name, _, value = assignment.partition("=")
                environment[name] = re.sub(r"^/var/", under_base("/var/"), value)
            with subprocess.Popen(wrapper + arguments, env=environment, cwd="/", stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
                moved = [under_base("/srv/camera-done/p1.jpg"), under_base("/srv/camera-done/cam1/p2.jpg")]
                deadline = time.monotonic() + wait_limit()
                while not all(os.path.exists(path) for path in moved) and time.monotonic() < deadline \
                        and process.poll() is None:
                    time.sleep(0.05)
                process.send_signal(signal.SIGTERM)
                out, err = process.communicate(timeout=wait_limit())
        self.assertEqual(process.returncode, 0, err)
        # The unit sends the lines nowhere (StandardOutput=null): the rows hold them.
        self.assertEqual(sorted(json.loads(line)["status"] for line in out.splitlines()), ["ok", "ok"])
        self.assertEqual(sorted(arrival.marker for arrival in stand_in.arrivals), ["p1", "p2"])
        for path in moved:
            self.assertTrue(os.path.exists(path), err)
        self.assertFalse(os.path.exists(under_base("/srv/camera-drop/p1.jpg")))
        database = arguments[arguments.index("--db") + 1]
        status = os.stat(database)
        self.assertEqual((status.st_uid, status.st_mode & 0o777), (SERVICE_ID, 0o600))
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as connection:
            rows = connection.execute("SELECT status FROM photos").fetchall()
        self.assertEqual(rows, [("ok",), ("ok",)])

    @staticmethod
    def write_photo(path, marker):
        with open(path, "wb") as out:
            out.write(photo(marker))
        os.chown(path, UPLOADER_ID, UPLOAD_GROUP_ID)
        os.chmod(path, 0o660)


class Containers(ClientTestCase):

    def test_the_kubernetes_workers_run_least_privileged_with_bounded_resources(self):
        with open(os.path.join(EXAMPLES, "orv-plate-batch-fleet.yaml"), encoding="utf-8") as example:
            deployment = yaml.safe_load(example)
        pod = deployment["spec"]["template"]["spec"]
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertNotEqual(pod["securityContext"]["runAsUser"], 0)
        self.assertEqual(pod["securityContext"]["seccompProfile"]["type"], "RuntimeDefault")
        for container in pod["containers"]:
            with self.subTest(container["name"]):
                context = container["securityContext"]
                self.assertTrue(context["runAsNonRoot"])
                self.assertTrue(context["readOnlyRootFilesystem"])
                self.assertFalse(context["allowPrivilegeEscalation"])
                self.assertEqual(context["capabilities"]["drop"], ["ALL"])
                self.assertNotIn("add", context["capabilities"])
                for kind in ("requests", "limits"):
                    self.assertEqual(sorted(container["resources"][kind]), ["cpu", "memory"])
                self.assertEqual(container["command"], [PACKAGED_TOOL])
                self.assertEqual(container["image"], "orv-plate:" + os.environ[VERSION_ENVIRONMENT_VARIABLE])
                database = [a for a in container["args"] if a.startswith("--db=")]
                self.assertEqual(len(database), 1)
                self.assertIn("sslmode=verify-full", database[0])
                # With the root file system read-only, the token cache lies
                # on a volume of the pod's.
                cache = {e["name"]: e["value"] for e in container["env"]}["ORV_TOKEN_CACHE"]
                mounts = [m["mountPath"] for m in container["volumeMounts"] if not m.get("readOnly")]
                self.assertTrue(any(cache.startswith(m.rstrip("/") + "/") for m in mounts), (cache, mounts))

    def test_the_dockerfile_builds_the_package_and_runs_it_as_no_root(self):
        stages = dockerfile_stages(os.path.join(SOURCE_DIR, "Dockerfile"))
        self.assertGreaterEqual(len(stages), 2)
        build, final = stages[0], stages[-1]
        self.assertIsNotNone(build["name"])
        self.assertNotEqual(final["from"], build["name"])
        self.assertTrue(all(not i.startswith("ADD ") for s in stages for i in s["instructions"]))
        workflow = re.search(r"cmake --workflow --preset (\S+)", " ".join(build["instructions"]))
        self.assertIsNotNone(workflow)
        with open(os.path.join(SOURCE_DIR, "CMakePresets.json"), encoding="utf-8") as presets:
            known = json.load(presets)
        self.assertIn(workflow.group(1), [p["name"] for p in known["workflowPresets"]])
        packages = [p["packageDirectory"] for p in known["packagePresets"]]
        copies = [i for i in final["instructions"] if i.startswith("COPY --from=%s " % build["name"])]
        self.assertEqual(len(copies), 1)
        self.assertIn(copies[0].split()[2], [p.replace("${sourceDir}", "/src") + "/" for p in packages])
        self.assertTrue(any(re.search(r"apt-get install .*/orv-plate_\*\.deb", i) for i in final["instructions"]))
        users = [i.split()[1] for i in final["instructions"] if i.startswith("USER ")]
        self.assertEqual(len(users), 1)
        uid, _, gid = users[0].partition(":")
        self.assertTrue(uid.isdigit() and int(uid) != 0 and (not gid or int(gid) != 0), users[0])
        entry = [i for i in final["instructions"] if i.startswith("ENTRYPOINT ")]
        self.assertEqual(json.loads(entry[-1][len("ENTRYPOINT "):]), [PACKAGED_TOOL])
        # Every file the build stage copies by name is in the tree.
        for instruction in build["instructions"]:
            words = instruction.split()
            if words[0] == "COPY" and words[1] != ".":
                self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, words[1])), instruction)
        with open(os.path.join(SOURCE_DIR, ".dockerignore"), encoding="utf-8") as ignored:
            self.assertIn("build/", ignored.read().split())


def dockerfile_stages(path):
    """[{from, name, instructions}] of a Dockerfile, continued lines joined."""
    stages = []
    pending = ""
    with open(path, encoding="utf-8") as dockerfile:
        for raw in dockerfile:
            line = pending + raw.strip()
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            if not line or line.startswith("#"):
                continue
            line = " ".join(line.split())
            if line.startswith("FROM "):
                words = line.split()
                name = words[3] if len(words) == 4 and words[2].upper() == "AS" else None
                stages.append({"from": words[1], "name": name, "instructions": []})
            else:
                stages[-1]["instructions"].append(line)
    return stages
