"""How a run carries its requests: one connection per host for the whole run
(the fakes count the connections they accept), over HTTP and over HTTPS; and
the identity service's key set, kept between runs as far as its caching
headers allow, with a rotated key picked up at once."""

import json
import os
import subprocess
import time

import pytest

from conftest import assert_owner_only, err, out
from fakes.identity import FakeIdentity, new_rsa_key
from fakes.platform import FakePlatform
from fakes.tasks import ScriptedTask
from fakes.tls import TestAuthority, serve_tls

MANIFEST = {"name": "bp", "version": "1.0.0", "description": "demo",
            "native": {"type": "terraform", "path": "./src/terraform/"}}
PACKAGE = {"name": "bp", "version": "1.0.0", "url": "", "created": "", "verified_at": "", "downloads": 0}
GATE_REFUSED = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"


@pytest.fixture(params=["http", "https"])
def hosts(request, kestro, tmp_path):
    """The fake platform and identity service, both over plain HTTP or both
    over HTTPS (trusted through SSL_CERT_FILE), and a signed-in user."""
    platform, idp = FakePlatform(), FakeIdentity()
    if request.param == "https":
        ca = TestAuthority(tmp_path)
        cert, key = ca.issue(tmp_path, ["127.0.0.1", "localhost"])
        serve_tls(platform, cert, key)
        serve_tls(idp, cert, key)
        kestro.env["SSL_CERT_FILE"] = str(ca.cert_path)
        kestro.env.pop("SSL_CERT_DIR", None)
    with platform, idp:
        kestro.env["KESTRO_BACKEND_API_URL"] = platform.url
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\n")
        yield platform, idp


def publish_project(folder):
    (folder / "kestro.json").write_text(json.dumps(MANIFEST))
    (folder / "src" / "terraform").mkdir(parents=True)
    (folder / "src" / "terraform" / "main.tf").write_text('resource "null_resource" "x" {}\n')


COMMANDS = [
    pytest.param(["whoami"], 0, id="whoami"),
    pytest.param(["env", "ls"], 1, id="env-ls"),
    pytest.param(["bprint", "search", "-q", "pg"], 1, id="bprint-search"),
    pytest.param(["bprint", "publish"], 1, id="bprint-publish"),
    pytest.param(["install", "@velakestro/postgres"], 4, id="install-to-its-third-poll"),
]


@pytest.mark.parametrize("args,platform_requests", COMMANDS)
def test_one_connection_per_host_for_the_whole_run(kestro, hosts, tmp_path, args, platform_requests):
    platform, idp = hosts
    platform.script("GET", "/environments", 200, [])
    platform.script("POST", "/package/search", 200, {"packages": [PACKAGE], "results": 1, "total": 1})
    platform.script("POST", "/package", 200, PACKAGE)
    ScriptedTask(platform, ["pending", "installing", "completed"])
    work = tmp_path / "work"
    work.mkdir()
    publish_project(work)
    r = kestro.run(*args, cwd=work)
    assert r.returncode == 0, out(r) + err(r)
    assert len(platform.snapshot()) == platform_requests
    # The key set and every platform request (the install's request and its
    # three polls among them) each ride on the one connection to their host;
    # the platform's is opened while the key set is fetched, and only when the
    # command goes on to the platform.
    assert idp.connections == 1
    assert platform.connections == (1 if platform_requests else 0)
    assert {rec.connection for rec in platform.snapshot()} <= {1}


def test_the_platform_connection_opens_while_the_key_set_is_on_its_way(kestro, platform, identity):
    identity.delay = 1.0
    platform.script("GET", "/environments", 200, [])
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    r = kestro.run("env", "ls")
    assert r.returncode == 0, err(r)
    (request,) = platform.snapshot()
    # Open before the key set's second of delay was over; the request came
    # after it, on that connection.
    assert platform.connections == 1
    assert request.time - platform.connection_times[0] > 0.5


def test_nobody_signed_in_no_connection_to_the_platform(kestro, platform, identity):
    kestro.write_settings("telemetry: false\n")
    r = kestro.run("env", "ls")
    assert (r.returncode, out(r)) == (1, GATE_REFUSED)
    assert platform.connections == 0


# ---- the kept key set ------------------------------------------------------

@pytest.fixture
def keyed(kestro, platform, identity):
    """A signed-in user whose commands reach the platform; the identity
    service's answers allow keeping the key set for an hour."""
    identity.cache_control = "max-age=3600"
    platform.script("GET", "/environments", 200, [])
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    return kestro


def kept_file(kestro):
    return kestro.settings_dir / "jwks-cache.json"


def env_ls(kestro):
    r = kestro.run("env", "ls")
    assert r.returncode == 0, out(r) + err(r)


def test_a_kept_key_set_spares_the_fetch_within_its_age(keyed, identity):
    env_ls(keyed)
    assert len(identity.jwks_requests()) == 1
    assert_owner_only(kept_file(keyed), 0o600)
    env_ls(keyed)
    env_ls(keyed)
    assert len(identity.jwks_requests()) == 1
    # The runs that use the kept set do not connect to the service at all.
    assert identity.connections == 1


@pytest.mark.parametrize("kid", ["kestro-test-2", "kestro-test-1"], ids=["new-kid", "same-kid-new-key"])
def test_a_rotated_key_is_picked_up_at_once(keyed, identity, kid):
    env_ls(keyed)
    # The service rotates: a new key, the old one withdrawn, within the kept
    # set's age; the user signs in again with a token of the new key.
    rotated = new_rsa_key()
    identity.keys = [identity.jwk(rotated, kid=kid)]
    keyed.write_settings(f"token: {identity.bearer(key=rotated, kid=kid)}\nuserid: user-1\n")
    env_ls(keyed)
    assert len(identity.jwks_requests()) == 2
    # The new set is kept in turn.
    env_ls(keyed)
    assert len(identity.jwks_requests()) == 2
    assert identity.jwk(rotated, kid=kid)["n"] in kept_file(keyed).read_text()


def test_a_token_of_no_known_key_is_refused_after_one_fetch(keyed, identity):
    env_ls(keyed)
    keyed.write_settings(f"token: {identity.bearer(key=identity.other_key)}\nuserid: user-1\n")
    r = keyed.run("env", "ls")
    assert (r.returncode, out(r)) == (1, GATE_REFUSED)
    assert len(identity.jwks_requests()) == 2


def test_a_stale_key_set_is_revalidated_by_its_etag(keyed, identity):
    identity.cache_control = "no-cache"
    identity.etag = '"set-1"'
    env_ls(keyed)
    env_ls(keyed)
    first, second = identity.jwks_requests()
    assert "If-None-Match" not in first.headers
    assert second.headers["If-None-Match"] == '"set-1"'
    assert kept_file(keyed).exists()
    # A key set that changed comes whole, and replaces the kept one.
    identity.etag = '"set-2"'
    rotated = new_rsa_key()
    identity.keys = [identity.jwk(rotated)]
    keyed.write_settings(f"token: {identity.bearer(key=rotated)}\nuserid: user-1\n")
    env_ls(keyed)
    assert json.loads(kept_file(keyed).read_text())["etag"] == '"set-2"'


@pytest.mark.parametrize("cache_control", [None, "no-store", "max-age=0", "max-age=soon", "no-store, max-age=60"])
def test_without_leave_to_keep_it_the_key_set_is_fetched_every_run(keyed, identity, cache_control):
    identity.cache_control = cache_control
    env_ls(keyed)
    env_ls(keyed)
    assert not kept_file(keyed).exists()
    assert len(identity.jwks_requests()) == 2


def test_a_kept_key_set_goes_when_the_service_stops_allowing_it(keyed, identity):
    identity.cache_control = "max-age=1"
    env_ls(keyed)
    assert kept_file(keyed).exists()
    time.sleep(1.1)
    identity.cache_control = None
    env_ls(keyed)
    assert not kept_file(keyed).exists()
    assert len(identity.jwks_requests()) == 2


def test_only_public_members_of_the_keys_are_kept(keyed, identity):
    private = {"d": "cHJpdmF0ZS1leHBvbmVudA", "p": "cHJpbWUtMQ", "q": "cHJpbWUtMg", "dp": "ZHA", "dq": "ZHE",
               "qi": "cWk", "k": "c3ltbWV0cmlj"}
    identity.keys = [{**identity.jwk(), **private}, {"kty": "oct", "kid": "mac", "k": "c2VjcmV0"}]
    env_ls(keyed)
    kept = json.loads(kept_file(keyed).read_text())
    assert kept["keySet"] == {"keys": [identity.jwk(), {"kty": "oct", "kid": "mac"}]}


# ---- the trust store ---------------------------------------------------------

def _chain(folder):
    """A root, an intermediate it signs and a server certificate for 127.0.0.1
    the intermediate signs; the PEM file of each."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def make(name, issuer_name, issuer_key, ca, key=None):
        key = key or ec.generate_private_key(ec.SECP256R1())
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
             .public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(minutes=5))
             .not_valid_after(now + datetime.timedelta(days=1))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                critical=False)
        return key, b.sign(issuer_key or key, hashes.SHA256())

    root_key, root = make("kestro test root", "kestro test root", None, True)
    mid_key, mid = make("kestro test intermediate", "kestro test root", root_key, True)
    leaf_key, leaf = make("127.0.0.1", "kestro test intermediate", mid_key, False)
    files = {}
    for name, cert in (("root", root), ("mid", mid), ("leaf", leaf)):
        files[name] = folder / f"{name}.pem"
        files[name].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    files["key"] = folder / "leaf-key.pem"
    files["key"].write_bytes(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption()))
    return files


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _bundle(path, *parts):
    """The system's authorities with the given PEM files among them."""
    system = open(SYSTEM_BUNDLE, "rb").read() if os.path.exists(SYSTEM_BUNDLE) else b""
    half = system.find(b"-----BEGIN", len(system) // 2)
    half = len(system) if half < 0 else half
    path.write_bytes(system[:half] + b"".join(p.read_bytes() for p in parts) + system[half:])
    return str(path)


UNTRUSTED = "the server's TLS certificate is not trusted: unable to get local issuer certificate"


@pytest.mark.parametrize("sent,trust,fails", [
    pytest.param(("leaf", "mid"), ("file", "root"), None, id="root-in-the-bundle"),
    pytest.param(("leaf",), ("file", "root", "mid"), None, id="intermediate-from-the-bundle"),
    pytest.param(("leaf", "mid"), ("dir", "root"), None, id="root-in-the-folder"),
    pytest.param(("leaf", "mid"), ("file",), UNTRUSTED, id="unknown-root"),
    pytest.param(("leaf", "mid"), ("garbage",), "cannot read the trusted certificates (SSL_CERT_FILE, SSL_CERT_DIR)",
                 id="unreadable-bundle"),
])
def test_certificates_are_checked_against_the_whole_trust_store(kestro, tmp_path, sent, trust, fails):
    files = _chain(tmp_path)
    chain = tmp_path / "chain.pem"
    chain.write_bytes(b"".join(files[n].read_bytes() for n in sent))
    idp = FakeIdentity()
    serve_tls(idp, chain, files["key"])
    kind, *anchors = trust
    kestro.env.pop("SSL_CERT_DIR", None)
    kestro.env.pop("SSL_CERT_FILE", None)
    if kind == "file":
        kestro.env["SSL_CERT_FILE"] = _bundle(tmp_path / "bundle.pem", *[files[a] for a in anchors])
    elif kind == "dir":
        # Named by the subject's hash, as `openssl rehash` names its links.
        folder = tmp_path / "certs"
        folder.mkdir()
        for a in anchors:
            hashed = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(files[a])], check=True,
                                    capture_output=True, text=True).stdout.strip()
            (folder / f"{hashed}.0").write_bytes(files[a].read_bytes())
        kestro.env["SSL_CERT_DIR"] = str(folder)
    else:
        (tmp_path / "garbage.pem").write_text("no certificates here\n")
        kestro.env["SSL_CERT_FILE"] = str(tmp_path / "garbage.pem")
    with idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\n")
        r = kestro.run("whoami")
    if fails is None:
        assert (r.returncode, out(r)) == (0, "You're identified as user-1.\n"), err(r)
    else:
        assert r.returncode == 1
        assert err(r) == (f"☓ Can't reach the identity service to check your sign-in: "
                          f"Get \"{idp.jwks_url}\": {fails}\n")
