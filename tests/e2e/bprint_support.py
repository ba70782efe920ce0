"""Shared set-up of the blueprint command tests: a signed-in user talking to
the fake platform, and manifest helpers."""

import json

import pytest

from fakes.identity import FakeIdentity
from fakes.platform import platform_error  # noqa: F401  (re-exported for the tests)


@pytest.fixture
def signed_in(kestro, platform):
    """The fake platform, with a valid token of the fake identity service
    stored in the user settings."""
    with FakeIdentity() as idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.write_settings(f"token: {idp.bearer(sub='user-1')}\nuserid: user-1\n")
        platform.identity = idp
        yield platform


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "bp"
    folder.mkdir()
    return folder


def write_manifest(folder, doc):
    text = doc if isinstance(doc, str) else json.dumps(doc, indent=2)
    (folder / "kestro.json").write_text(text)
    return text


def read_manifest(folder):
    return json.loads((folder / "kestro.json").read_text())


def versions_answer(current, *versions):
    return {
        "package_info": {"name": "x", "version": current, "url": "", "created": "", "verified_at": "",
                         "downloads": 0},
        "versions": [{"version": v, "downloads": 1, "created": "2024-01-01"} for v in versions],
    }
