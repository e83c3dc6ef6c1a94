"""Throwaway certificates for the local stand-in, made with the openssl tool.

Nothing here is kept: every key lives in a temporary directory that goes away
with the run, so no key is ever part of the source tree.
"""

import os
import subprocess
from dataclasses import dataclass

OPENSSL_TIMEOUT_SECONDS = 30


@dataclass(frozen=True)
class ServerIdentity:
    certificate: str  # PEM path: the server's certificate
    key: str  # PEM path: its private key


@dataclass(frozen=True)
class TestAuthority:
    """A CA made for one run, and server identities it signed."""

    ca_certificate: str  # the file that stands in for the system bundle
    for_loopback: ServerIdentity  # names localhost and 127.0.0.1
    for_other_host: ServerIdentity  # signed by the same CA, for a name the client never asks for
    self_signed: ServerIdentity  # names localhost and 127.0.0.1, signed by no known CA


def _openssl(*arguments, directory):
    completed = subprocess.run(
        ["openssl", *arguments],
        cwd=directory,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=OPENSSL_TIMEOUT_SECONDS,
        check=False,
    )
    if completed.returncode != 0:
        raise RuntimeError(
            "openssl %s failed: %s" % (arguments[0], completed.stderr.decode(errors="replace"))
        )


def _new_key(name, directory):
    path = os.path.join(directory, name + ".key")
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-out", path, directory=directory)
    return path


def _self_signed(name, subject, extensions, directory):
    key = _new_key(name, directory)
    certificate = os.path.join(directory, name + ".pem")
    arguments = ["req", "-x509", "-new", "-key", key, "-out", certificate, "-days", "2",
                 "-subj", subject]
    for extension in extensions:
        arguments += ["-addext", extension]
    _openssl(*arguments, directory=directory)
    return ServerIdentity(certificate, key)


def _signed_by(ca, name, alt_names, directory):
    key = _new_key(name, directory)
    request = os.path.join(directory, name + ".csr")
    certificate = os.path.join(directory, name + ".pem")
    extensions = os.path.join(directory, name + ".ext")
    with open(extensions, "w", encoding="ascii") as out:
        out.write("basicConstraints = critical, CA:FALSE\n")
        out.write("keyUsage = critical, digitalSignature\n")
        out.write("extendedKeyUsage = serverAuth\n")
        out.write("subjectAltName = %s\n" % alt_names)
    _openssl("req", "-new", "-key", key, "-out", request, "-subj", "/CN=" + name,
             directory=directory)
    _openssl("x509", "-req", "-in", request, "-CA", ca.certificate, "-CAkey", ca.key,
             "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", certificate,
             directory=directory)
    return ServerIdentity(certificate, key)


LOOPBACK_NAMES = "DNS:localhost, IP:127.0.0.1"


def identity_for(directory, name, alt_names):
    """Another server identity signed by the CA make_test_authority made in
    `directory`; `alt_names` as "DNS:db.test, IP:…"."""
    ca = ServerIdentity(os.path.join(directory, "test-ca.pem"), os.path.join(directory, "test-ca.key"))
    return _signed_by(ca, name, alt_names, directory)


def make_test_authority(directory, ca_name="orv-plate throwaway test CA"):
    """Makes a CA and the server identities the tests need, all under `directory`.

    A second authority needs a `ca_name` of its own: a verifier looks a CA up
    by its name, so one of the same name would stand in for the other."""
    ca = _self_signed("test-ca", "/CN=" + ca_name,
                      ["basicConstraints=critical,CA:TRUE",
                       "keyUsage=critical,keyCertSign,cRLSign"], directory)
    return TestAuthority(
        ca_certificate=ca.certificate,
        for_loopback=_signed_by(ca, "loopback", LOOPBACK_NAMES, directory),
        for_other_host=_signed_by(ca, "other-host", "DNS:other-host.invalid", directory),
        self_signed=_self_signed("untrusted", "/CN=localhost",
                                 ["subjectAltName=" + LOOPBACK_NAMES], directory),
    )
