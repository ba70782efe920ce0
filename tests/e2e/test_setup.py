"""`kestro setup aws` against local fakes of AWS (STS, CloudFormation, with
signature checks), the platform API and the identity service."""

import json
import os
import stat
import sys
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
import yaml

from conftest import (NO_ANSWER_PIPE, NO_ANSWER_SIGN_IN, WINDOWS, assert_owner_only, err, free_port,
                      no_answer_flag, out, sign_in_address, windows_program)
from fakes.aws import FakeAWS
from fakes.identity import FakeIdentity
from fakes.platform import platform_error

ACCOUNT = "111122223333"
USER_ARN = f"arn:aws:iam::{ACCOUNT}:user/dev"
PLATFORM_ROLE = "arn:aws:iam::999988887777:role/velakestro-access"
TEMPLATE = "https://templates.example/onboarding.yaml"
PREFLIGHT = {"cloud_provider": "aws", "arn": PLATFORM_ROLE, "template_url": TEMPLATE, "external_id": "ext-42",
             "organization": "Acme"}
CLOUD = {"id": "c1", "name": "aws", "slug": "aws-1", "is_active": True, "created": "2026-01-01",
         "cloud_account": ACCOUNT, "assume_role_arn": PLATFORM_ROLE}
PENDING = {"rolearnid": PLATFORM_ROLE, "accountid": "444455556666",
           "cloudformationstackid": "arn:aws:cloudformation:eu-west-1:444455556666:stack/AcmeSetup/abc"}
PROCEED = f"`Acme` is ready to be installed on an AWS account #{ACCOUNT}, proceed? [Yn] "
SUCCESS = f"🎊 `Acme` installed successfully on an AWS account #{ACCOUNT}\n"
SAVED = "✅ `Velakestro` saved successfully\n"
NO_CREDS = "Unable to locate AWS credentials.\n"


def no_creds(kestro, cause):
    """What a run that finds no usable credentials says: the Part's line, then
    what was looked for ({aws}: the user's AWS folder)."""
    aws = kestro.shown(kestro.home / ".aws")
    return NO_CREDS + "  " + cause.replace("{aws}/", aws + ("\\" if WINDOWS else "/")).replace("{aws}", aws) + "\n"


@pytest.fixture
def idp(kestro):
    with FakeIdentity() as i:
        kestro.env["KESTRO_JWKS_URL"] = i.jwks_url
        yield i


@pytest.fixture
def aws(kestro):
    with FakeAWS() as a:
        a.add_key("AKIDENV", "env/secret+key", USER_ARN)
        kestro.env["AWS_ENDPOINT_URL"] = a.url
        kestro.env["AWS_REGION"] = "eu-west-1"
        yield a


@pytest.fixture
def ready(kestro, idp, aws, platform):
    """Signed in, keys in the environment, a platform that accepts."""
    sign_in(kestro, idp)
    kestro.env.update(AWS_ACCESS_KEY_ID="AKIDENV", AWS_SECRET_ACCESS_KEY="env/secret+key")
    platform.script("GET", "/setup/preflight", 200, PREFLIGHT)
    platform.script("POST", "/cloud", 200, CLOUD)
    platform.script("POST", "/vendor/setup", 200, CLOUD)
    return kestro


def sign_in(kestro, idp, **extra):
    settings = {"token": idp.bearer(), "userid": "user-1", **extra}
    kestro.write_settings(yaml.safe_dump(settings))


def settings(kestro):
    return yaml.safe_load(kestro.settings_file.read_text()) or {}


def pending(kestro):
    s = settings(kestro)
    return {k: s.get(k, "") for k in ("rolearnid", "accountid", "cloudformationstackid")}


def query(req):
    return {k: v[-1] for k, v in parse_qs(urlsplit(req.path).query, keep_blank_values=True).items()}


def write(path, text, mode=0o600):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)
    return path


def stack_params(stack_name="AcmeSetup"):
    return [("Action", "CreateStack"), ("Version", "2010-05-15"), ("StackName", stack_name),
            ("TemplateURL", TEMPLATE),
            ("Parameters.member.1.ParameterKey", "VelakestroRoleARN"),
            ("Parameters.member.1.ParameterValue", PLATFORM_ROLE),
            ("Parameters.member.2.ParameterKey", "ExternalId"),
            ("Parameters.member.2.ParameterValue", "ext-42"),
            ("Capabilities.member.1", "CAPABILITY_IAM"),
            ("Capabilities.member.2", "CAPABILITY_NAMED_IAM"),
            ("Capabilities.member.3", "CAPABILITY_AUTO_EXPAND")]


# --- no provider ------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["gcp"], ["AWS"]])
def test_help_without_a_known_provider_creates_nothing(kestro, aws, platform, args):
    r = kestro.run("setup", *args, "-y")
    assert r.returncode == 1
    text = out(r)
    assert text.startswith("Register customer cloud on Velakestro.\n\t\t\nYou need to provide provider as an argument "
                           "- for now available: aws.\n")
    assert "Usage:\n  kestro setup [provider] [flags]" in text
    for flag in ("-v, --vendor string", "-s, --slug string", "-e, --env string", "-y, --yes",
                 "-p, --profile string", "Auto-proceed installation", "AWS profile"):
        assert flag in text
    assert aws.snapshot() == [] and platform.snapshot() == []
    assert not kestro.settings_file.exists() or pending(kestro) == {"rolearnid": "", "accountid": "",
                                                                     "cloudformationstackid": ""}


# --- new set-up -------------------------------------------------------------

def test_new_setup_creates_the_stack_and_registers_the_account(ready, aws, platform):
    r = ready.run("setup", "aws", "--slug", "team-a", "-e", "prod", input="\n")
    text = out(r)
    assert r.returncode == 0
    assert text.startswith(PROCEED)
    assert "Installing `Acme`...\n" in text
    assert text.endswith(SUCCESS + SAVED)

    # The identity, then the stack, both signed with the environment's keys in its region.
    sts, = aws.calls("GetCallerIdentity")
    create, = aws.calls("CreateStack")
    assert (sts.access_key, sts.region, sts.service) == ("AKIDENV", "eu-west-1", "sts")
    assert (create.access_key, create.region, create.service) == ("AKIDENV", "eu-west-1", "cloudformation")
    assert create.params == stack_params()
    assert aws.rejected == []

    pre = platform.last("GET", "/setup/preflight")
    assert query(pre) == {"provider": "aws"}
    reg = platform.last("POST", "/cloud")
    assert list(reg.json().items()) == [("roleArnId", PLATFORM_ROLE),
                                        ("cloudFormationStackId", aws.stacks["AcmeSetup"]),
                                        ("accountId", ACCOUNT), ("accountSlug", "team-a"),
                                        ("provider", "aws"), ("environment", "prod")]
    assert platform.calls("POST", "/vendor/setup") == []
    # Registered: nothing pending, the sign-in kept.
    s = settings(ready)
    assert pending(ready) == {"rolearnid": "", "accountid": "", "cloudformationstackid": ""}
    assert s["token"].startswith("Bearer ") and s["userid"] == "user-1"
    assert_owner_only(ready.settings_file, 0o600)


@pytest.mark.parametrize("answer", ["n\n", "yes\n", "N\n", None])
def test_declining_the_installation_creates_nothing(ready, aws, platform, answer):
    # None: standard input closed. No stack that nobody approved; -y would.
    r = ready.run("setup", "aws", input=answer)
    assert (r.returncode, out(r)) == (1, PROCEED)
    assert err(r) == ("" if answer else no_answer_flag("--yes"))
    assert aws.calls("CreateStack") == [] and platform.calls("POST", "/cloud") == []


def test_vendor_registration_uses_the_vendor_route(ready, aws, platform):
    r = ready.run("setup", "aws", "--vendor", "acme-vendor", "-y")
    text = out(r)
    assert "proceed?" not in text
    assert text.endswith(SUCCESS + SAVED)
    assert query(platform.last("GET", "/setup/preflight")) == {"vendor": "acme-vendor", "provider": "aws"}
    assert platform.calls("POST", "/cloud") == []
    body = platform.last("POST", "/vendor/setup").json()
    assert list(body) == ["vendor", "cloud"] and body["vendor"] == "acme-vendor"
    assert body["cloud"] == {"roleArnId": PLATFORM_ROLE, "cloudFormationStackId": aws.stacks["AcmeSetup"],
                             "accountId": ACCOUNT, "provider": "aws"}
    assert pending(ready)["accountid"] == ""


def test_empty_organization_and_short_arn(ready, aws, platform):
    aws.add_key("AKIDSHORT", "short-secret", "arn:aws:iam")
    ready.env.update(AWS_ACCESS_KEY_ID="AKIDSHORT", AWS_SECRET_ACCESS_KEY="short-secret")
    platform.script("GET", "/setup/preflight", 200, {**PREFLIGHT, "organization": ""})
    r = ready.run("setup", "aws", input="\n")
    text = out(r)
    assert text.startswith("`Velakestro` is ready to be installed on an AWS account #, proceed? [Yn] ")
    assert "Installing ``...\n" in text
    assert "🎊 `` installed successfully on an AWS account #\n" in text
    assert aws.calls("CreateStack")[0].param("StackName") == "Setup"
    # An empty account ID never counts as a pending set-up; the platform refuses it here.
    assert platform.last("POST", "/cloud").json()["accountId"] == ""


# --- pending set-up ---------------------------------------------------------

def unfinished(account):
    return f"Unfinished setup, `Velakestro` on AWS `{account}`\", found. \n\nProceed to complete setup? [Yn] "


def test_pending_setup_accepted_registers_the_stored_values(ready, aws, platform, idp):
    sign_in(ready, idp, **PENDING)
    r = ready.run("setup", "aws", "-s", "slug-1", input="Y\n")
    assert out(r) == unfinished("444455556666") + SAVED
    assert aws.snapshot() == []
    assert platform.calls("GET", "/setup/preflight") == []
    body = platform.last("POST", "/cloud").json()
    assert body == {"roleArnId": PENDING["rolearnid"], "cloudFormationStackId": PENDING["cloudformationstackid"],
                    "accountId": "444455556666", "accountSlug": "slug-1", "provider": "aws"}
    assert pending(ready) == {"rolearnid": "", "accountid": "", "cloudformationstackid": ""}
    assert settings(ready)["token"].startswith("Bearer ")


@pytest.mark.parametrize("answer,flags", [("\n", []), ("\n", ["-y"]), ("yes\n", []), ("n\n", ["--vendor", "v"]),
                                          (None, ["-y"])])
def test_pending_setup_declined_keeps_everything(ready, aws, platform, idp, answer, flags):
    # -y never answers this question, so a closed input points at the pipe.
    sign_in(ready, idp, **PENDING)
    before = ready.settings_file.read_text()
    r = ready.run("setup", "aws", *flags, input=answer)
    assert r.returncode == 1
    assert out(r) == unfinished("444455556666")
    assert err(r) == ("" if answer else NO_ANSWER_PIPE)
    assert aws.snapshot() == [] and platform.snapshot() == []
    assert ready.settings_file.read_text() == before


def test_pending_vendor_setup_needs_no_sign_in(kestro, aws, platform):
    kestro.write_settings(yaml.safe_dump(PENDING))
    platform.script("POST", "/vendor/setup", 200, CLOUD)
    r = kestro.run("setup", "aws", "-v", "acme-vendor", input="y\n")
    assert out(r) == unfinished("444455556666") + SAVED
    assert platform.last("POST", "/vendor/setup").json()["vendor"] == "acme-vendor"
    assert pending(kestro)["rolearnid"] == ""


def test_pending_setup_whose_sign_in_is_declined_stays_pending(kestro, aws, platform):
    kestro.write_settings(yaml.safe_dump(PENDING))
    r = kestro.run("setup", "aws", input="Y\nno\n")
    assert out(r) == unfinished("444455556666") + \
        "Connect AWS account `444455556666` to your Velakestro account? [Yn] "
    assert platform.snapshot() == []
    assert pending(kestro) == PENDING


def test_refused_registration_keeps_the_pending_state_for_the_next_run(ready, aws, platform):
    platform.script("POST", "/cloud", 500, platform_error(500, "Internal Server Error", "database down"))
    r = ready.run("setup", "aws", "-y")
    text = out(r)
    assert SUCCESS in text
    assert "Unable to save cloud details. Error:\n  StatusCode: 500" in text
    assert "database down" in text
    assert pending(ready) == {"rolearnid": PLATFORM_ROLE, "accountid": ACCOUNT,
                              "cloudformationstackid": aws.stacks["AcmeSetup"]}

    # The next run offers to complete it, without a second stack.
    platform.script("POST", "/cloud", 200, CLOUD)
    r = ready.run("setup", "aws", "-y", input="y\n")
    assert out(r) == unfinished(ACCOUNT) + SAVED
    assert len(aws.calls("CreateStack")) == 1
    assert pending(ready)["cloudformationstackid"] == ""


# --- failures before and at the stack ---------------------------------------

@pytest.mark.parametrize("status,body,expected", [
    (404, platform_error(404, "PREFLIGHT_SCRIPT_NOT_FOUND", "no script for vendor"),
     "Setup script not found for vendor"),
    (500, platform_error(500, "Internal Server Error", "boom"), "Error get setup preflight: StatusCode: 500"),
])
def test_refused_preflight(ready, aws, platform, status, body, expected):
    platform.script("GET", "/setup/preflight", status, body)
    r = ready.run("setup", "aws", "-v", "x", "-y")
    text = out(r)
    assert r.returncode == 1
    assert text.startswith(expected)
    if status == 404:
        assert text == expected
    else:
        assert text.endswith("\n") and "boom" in text
    assert aws.calls("CreateStack") == []
    assert len(aws.calls("GetCallerIdentity")) == 1


def test_existing_stack_gives_the_request_id_and_message(ready, aws, platform):
    aws.stacks["AcmeSetup"] = "arn:aws:cloudformation:eu-west-1:1:stack/AcmeSetup/old"
    r = ready.run("setup", "aws", "-y")
    text = out(r)
    assert "Installing `Acme`...\n" in text
    tail = text.split("Installing `Acme`...\n", 1)[1]
    assert tail.startswith(f"Couldn't install `Velakestro` on an AWS account `{ACCOUNT}`:\n  RequestID: ")
    rid = tail.split("RequestID: ")[1].split("\n")[0]
    assert len(rid) == 36
    assert tail.endswith("\n  Message: Stack [AcmeSetup] already exists\n")
    assert pending(ready)["accountid"] == ""
    assert platform.calls("POST", "/cloud") == []


def test_other_stack_errors_show_the_whole_text(ready, aws, platform):
    aws.fail("CreateStack", 403, "AccessDenied", "User is not authorized to perform: cloudformation:CreateStack")
    r = ready.run("setup", "aws", "-y")
    text = out(r)
    assert (f"Cloudn't install `Velakestro` on an AWS account `{ACCOUNT}`:\n  create stack: operation error "
            "CloudFormation: CreateStack, https response error StatusCode: 403, RequestID: ") in text
    assert text.endswith(", api error AccessDenied: User is not authorized to perform: cloudformation:CreateStack\n")


def test_settings_not_writable_after_the_stack_was_created(ready, aws, platform):
    # The fake turns the settings file into a folder while it creates the stack.
    original = ready.settings_file.read_text()

    def sabotage():
        ready.settings_file.unlink()
        ready.settings_file.mkdir()

    aws.before_answer["CreateStack"] = sabotage
    r = ready.run("setup", "aws", "-y")
    text = out(r)
    assert "Cloudn't install `Acme` on an AWS account `111122223333`:\n  " in text
    assert SUCCESS not in text and platform.calls("POST", "/cloud") == []
    assert "AcmeSetup" in aws.stacks

    # Nothing was stored: a later run creates the stack again and meets it.
    ready.settings_file.rmdir()
    ready.settings_file.write_text(original)
    del aws.before_answer["CreateStack"]
    r = ready.run("setup", "aws", "-y")
    assert "Couldn't install `Velakestro` on an AWS account `111122223333`:\n  RequestID: " in out(r)
    assert out(r).endswith("Message: Stack [AcmeSetup] already exists\n")


# --- credentials --------------------------------------------------------------

def aws_files(kestro, config="", credentials=""):
    home = kestro.home
    if config:
        write(home / ".aws" / "config", config)
    if credentials:
        write(home / ".aws" / "credentials", credentials)


def test_named_profile_wins_over_the_environment(ready, aws, platform):
    aws.add_key("AKIDDEV", "dev-secret", "arn:aws:iam::222233334444:user/dev")
    aws_files(ready, config="# comment\n[profile dev]\n  region = eu-central-1  \nunknown_key = 1\n",
              credentials="[dev]\naws_access_key_id=AKIDDEV\naws_secret_access_key = dev-secret\n")
    del ready.env["AWS_REGION"]
    r = ready.run("setup", "aws", "-p", "dev", "-y")
    assert out(r).endswith("🎊 `Acme` installed successfully on an AWS account #222233334444\n" + SAVED)
    for call in aws.calls():
        assert (call.access_key, call.region) == ("AKIDDEV", "eu-central-1")


def test_aws_profile_variable_and_own_files(ready, aws, platform):
    aws.add_key("AKIDOPS", "ops-secret", "arn:aws:iam::555566667777:user/ops")
    write(ready.home / "cfg" / "config", "[profile ops]\nregion=ap-south-1\n")
    write(ready.home / "cfg" / "creds", "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=ops-secret\n")
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"):
        del ready.env[k]
    ready.env.update(AWS_PROFILE="ops", AWS_CONFIG_FILE=str(ready.home / "cfg" / "config"),
                     AWS_SHARED_CREDENTIALS_FILE=str(ready.home / "cfg" / "creds"))
    r = ready.run("setup", "aws", "-y")
    assert "#555566667777" in out(r)
    assert {(c.access_key, c.region) for c in aws.calls()} == {("AKIDOPS", "ap-south-1")}


def test_assume_role_profile(ready, aws, platform):
    aws.add_key("AKIDBASE", "base-secret", "arn:aws:iam::123412341234:user/base")
    aws.add_role("arn:aws:iam::888877776666:role/deployer", external_id="ext-9")
    aws_files(ready,
              config="[profile deploy]\nrole_arn = arn:aws:iam::888877776666:role/deployer\nsource_profile = base\n"
                     "external_id = ext-9\nrole_session_name = kestro-test\n[profile base]\nregion = us-east-2\n",
              credentials="[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n")
    r = ready.run("setup", "aws", "--profile", "deploy", "-y")
    assert out(r).endswith("🎊 `Acme` installed successfully on an AWS account #888877776666\n" + SAVED)
    assumes = aws.calls("AssumeRole")
    # One assumption per service call: nothing is cached between calls.
    assert len(assumes) == 2
    for a in assumes:
        assert a.access_key == "AKIDBASE"
        assert a.params[2:] == [("RoleArn", "arn:aws:iam::888877776666:role/deployer"),
                                ("RoleSessionName", "kestro-test"), ("ExternalId", "ext-9")]
    ident, = aws.calls("GetCallerIdentity")
    create, = aws.calls("CreateStack")
    assert ident.access_key.startswith("ASIA") and ident.token
    assert create.access_key.startswith("ASIA") and create.token
    assert platform.last("POST", "/cloud").json()["accountId"] == "888877776666"


def test_credential_process_profile(ready, aws, platform):
    aws.add_key("AKIDPROC", "proc-secret", "arn:aws:iam::777766665555:user/proc", token="proc-token")
    creds = ('{"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "proc-secret", "SessionToken": "proc-token", '
             '"Expiration": "2999-01-01T00:00:00Z"}')
    if WINDOWS:
        # A Windows program: wine hands a Windows parent no exit status of a Linux one.
        tool = windows_program(ready.home / "bin" / "creds tool.exe",
                               f"  if (argc != 2 || strcmp(argv[1], \"--arg with space\") != 0) return 9;\n"
                               f"  puts({json.dumps(creds)});\n  return 0;")
    else:
        tool = write(ready.home / "bin" / "creds tool", "#!/bin/sh\n[ \"$1\" = '--arg with space' ] || exit 9\n"
                     f"echo '{creds}'\n", mode=0o755)
    aws_files(ready, config=f"[profile proc]\nregion = eu-west-3\ncredential_process = \"{tool}\" "
                            f"'--arg with space'\n")
    del ready.env["AWS_REGION"]
    r = ready.run("setup", "aws", "-p", "proc", "-y")
    assert "#777766665555" in out(r)
    assert {(c.access_key, c.token, c.region) for c in aws.calls()} == {("AKIDPROC", "proc-token", "eu-west-3")}


EXPIRED_CREDS = ('{"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "s", '
                 '"Expiration": "2001-01-01T00:00:00Z"}')


@pytest.mark.parametrize("script, windows_body, why", [
    ("echo 'not json'\n", '  puts("not json");\n  return 0;', "printed something that is not a JSON object"),
    ("echo oops >&2; exit 2\n", '  fputs("oops\\n", stderr);\n  return 2;', "failed with exit status 2: oops"),
    (f"echo '{EXPIRED_CREDS}'\n", f"  puts({json.dumps(EXPIRED_CREDS)});\n  return 0;",
     "returned expired credentials (Expiration 2001-01-01T00:00:00Z)"),
])
def test_failing_credential_process(kestro, aws, platform, script, windows_body, why):
    if WINDOWS:
        # A Windows program: wine hands a Windows parent no exit status of a Linux one.
        tool = windows_program(kestro.home / "tool.exe", windows_body)
    else:
        tool = write(kestro.home / "tool", "#!/bin/sh\n" + script, mode=0o755)
    aws_files(kestro, config=f"[default]\nregion = eu-west-1\ncredential_process = {tool}\n")
    r = kestro.run("setup", "aws", "-y")
    assert out(r) == no_creds(kestro, f"CredentialProcessError: credential_process of profile [default] {why}")
    assert aws.snapshot() == [] and platform.snapshot() == []


def test_unknown_profile_falls_back_to_the_default(ready, aws, platform):
    r = ready.run("setup", "aws", "-p", "ghost", "-y")
    text = out(r)
    assert text.startswith("Unable to load [ghost] configuration, fallback to [default]\n")
    assert text.endswith(SUCCESS + SAVED)
    assert {c.access_key for c in aws.calls()} == {"AKIDENV"}


def test_unknown_profile_without_default_credentials(kestro, aws, platform):
    r = kestro.run("setup", "aws", "-p", "ghost")
    assert out(r) == "Unable to load [ghost] configuration, fallback to [default]\n" + no_creds(kestro, NOTHING)


NOTHING = ("NoCredentialProviders: no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
           "configure profile [default] in {aws}/credentials or {aws}/config")


@pytest.mark.parametrize("env,config,cause", [
    ({}, "", NOTHING),  # nothing at all
    ({"AWS_ACCESS_KEY_ID": "AKIDENV"}, "",  # half a key pair
     "NoCredentialProviders: partial credentials in the environment: AWS_SECRET_ACCESS_KEY is not set"),
    ({"AWS_PROFILE": "ghost", "AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"}, "",
     "SharedConfigLoadError: failed to get shared config profile, ghost"),
    ({"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"}, "[default\nbroken",
     "SharedConfigLoadError: failed to load shared config file, {aws}/config: line 1: section header without ']'"),
])
def test_no_usable_credentials(kestro, aws, platform, env, config, cause):
    # What was looked for and not found, so the user knows what to set.
    aws_files(kestro, config=config)
    r = kestro.run("setup", "aws", env=env)
    assert (r.returncode, out(r)) == (1, no_creds(kestro, cause))
    assert aws.snapshot() == [] and platform.snapshot() == []


UNUSABLE = {
    "credential-source": ("role_arn = arn:aws:iam::888877776666:role/deployer\ncredential_source = Ec2InstanceMetadata\n",
                          "profile [prod] uses credential_source Ec2InstanceMetadata, which is not supported; "
                          "use source_profile"),
    "role-without-source": ("role_arn = arn:aws:iam::888877776666:role/deployer\n",
                            "profile [prod] has role_arn but neither source_profile nor credential_source"),
    "missing-source-profile": ("role_arn = arn:aws:iam::888877776666:role/deployer\nsource_profile = nowhere\n",
                               "source_profile [nowhere] of profile [prod] does not exist"),
    "bad-duration": ("role_arn = arn:aws:iam::888877776666:role/deployer\nsource_profile = base\n"
                     "duration_seconds = 1h\n",
                     "profile [prod]: duration_seconds must be a number of seconds"),
    "source-loop": ("role_arn = arn:aws:iam::888877776666:role/deployer\nsource_profile = prod\n",
                    "infinite loop in credential configuration: source_profile prod -> prod"),
}


@pytest.mark.parametrize("how", ["--profile", "AWS_PROFILE"])
@pytest.mark.parametrize("case", list(UNUSABLE))
def test_unusable_profile_stops_before_any_request(ready, aws, platform, case, how):
    # With --profile the environment holds keys of another account: falling
    # back to them would create the stack there. AWS_PROFILE, as in the AWS
    # CLI, yields to keys in the environment, so there are none then.
    lines, why = UNUSABLE[case]
    if how == "AWS_PROFILE":
        del ready.env["AWS_ACCESS_KEY_ID"], ready.env["AWS_SECRET_ACCESS_KEY"]
    aws.add_key("AKIDBASE", "base-secret", "arn:aws:iam::123412341234:user/base")
    aws_files(ready, config=f"[profile prod]\nregion = eu-west-1\n{lines}[profile base]\nregion = eu-west-1\n",
              credentials="[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n")
    args = ["-p", "prod"] if how == "--profile" else []
    env = {"AWS_PROFILE": "prod"} if how == "AWS_PROFILE" else {}
    r = ready.run("setup", "aws", "-y", *args, env=env)
    # Nothing was connected: the run fails, with the reason on standard output.
    assert (r.returncode, r.stderr) == (1, b"")
    assert out(r) == f"{NO_CREDS}  InvalidConfigError: {why}\n"
    assert aws.snapshot() == [] and platform.snapshot() == []
    assert pending(ready)["accountid"] == ""


# Resolution where the AWS CLI differs from a plain reading of the files:
# (environment, config, credentials, arguments, the key that signs the
# identity lookup, the key that signs an AssumeRole or None).
CLI_CASES = {
    "secret-key-alone-is-ignored": (
        {"AWS_SECRET_ACCESS_KEY": "env/secret+key"}, "[default]\nregion = eu-west-1\n",
        "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n", [], "AKIDFILE", None),
    "quoted-profile-name": (
        {}, "[profile \"my dev\"]\nregion = eu-west-1\naws_access_key_id = AKIDQUOTED\n"
            "aws_secret_access_key = quoted-secret\n", "", ["-p", "my dev"], "AKIDQUOTED", None),
    "later-default-section-wins-whole": (
        {}, "[profile default]\nregion = us-east-1\naws_access_key_id = AKIDOLD\naws_secret_access_key = old\n"
            "[default]\nregion = eu-west-1\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n",
        "", [], "AKIDFILE", None),
    "aws-default-profile-before-aws-profile": (
        {"AWS_DEFAULT_PROFILE": "ops", "AWS_PROFILE": "other"},
        "[profile ops]\nregion = eu-west-1\n[profile other]\nregion = eu-west-1\n",
        "[ops]\naws_access_key_id = AKIDOPS\naws_secret_access_key = ops-secret\n"
        "[other]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n", [], "AKIDOPS", None),
    "source-profile-keys-before-its-role": (
        {}, "[profile deploy]\nregion = eu-west-1\nrole_arn = arn:aws:iam::888877776666:role/deployer\n"
            "source_profile = base\n[profile base]\nrole_arn = arn:aws:iam::123412341234:role/unused\n"
            "source_profile = nowhere\n",
        "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n", ["-p", "deploy"],
        "ASIA", "AKIDBASE"),
}


@pytest.mark.parametrize("case", list(CLI_CASES))
def test_credentials_resolve_as_the_aws_cli_does(ready, aws, platform, case):
    env, config, credentials, args, identity_key, assume_key = CLI_CASES[case]
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"):
        del ready.env[k]
    for key, secret in (("AKIDFILE", "file-secret"), ("AKIDQUOTED", "quoted-secret"), ("AKIDOPS", "ops-secret"),
                        ("AKIDBASE", "base-secret"), ("AKIDOLD", "old")):
        aws.add_key(key, secret, USER_ARN)
    aws.add_role("arn:aws:iam::888877776666:role/deployer")
    aws_files(ready, config=config, credentials=credentials)
    r = ready.run("setup", "aws", "-y", *args, env=env)
    assert SAVED in out(r), out(r)
    ident, = aws.calls("GetCallerIdentity")
    assert ident.access_key.startswith(identity_key) and ident.region == "eu-west-1"
    assumes = aws.calls("AssumeRole")
    if assume_key is None:
        assert assumes == []
    else:
        assert {a.access_key for a in assumes} == {assume_key}
        assert [a.param("RoleArn") for a in assumes] == ["arn:aws:iam::888877776666:role/deployer"] * 2
    assert aws.rejected == []


def test_wrong_or_expired_keys(kestro, aws, platform):
    # Credentials were found, and AWS said no: its code and message, not
    # "Unable to locate".
    refused = "AWS refused the credentials: STS answered "
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "wrong"})
    assert (r.returncode, out(r)) == (1, refused + "SignatureDoesNotMatch: The request signature we calculated does "
                                         "not match the signature you provided.\n")
    assert aws.rejected and aws.rejected[-1][0] == "signature mismatch"
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDNOBODY", "AWS_SECRET_ACCESS_KEY": "x"})
    assert (r.returncode, out(r)) == (1, refused + "InvalidClientTokenId: The security token included in the request "
                                         "is invalid.\n")
    aws.fail("GetCallerIdentity", 400, "ExpiredToken", "The security token included in the request is expired")
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"})
    assert (r.returncode, out(r)) == (1, refused + "ExpiredToken: The security token included in the request is "
                                         "expired\n")
    assert platform.snapshot() == [] and aws.calls("CreateStack") == []


def test_missing_region(kestro, aws):
    del kestro.env["AWS_REGION"]
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"})
    assert (r.returncode, out(r)) == (1, "Unable to determine the AWS region.\n  MissingRegion: no AWS region: set "
                                         "AWS_REGION or AWS_DEFAULT_REGION, or region in profile [default] of "
                                         f"{kestro.shown(kestro.home / '.aws' / 'config')}\n")
    assert aws.snapshot() == []


def test_unreachable_sts(kestro, aws):
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key",
                                        "AWS_ENDPOINT_URL": "http://127.0.0.1:9"})
    assert r.returncode == 1
    assert out(r).startswith("Unable to reach AWS STS.\n  operation error STS: GetCallerIdentity, "), out(r)


@pytest.mark.parametrize("body", ["<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws",
                                  "<html>not xml</html>", "{\"Arn\": \"x\"}"])
def test_broken_identity_answers(kestro, aws, platform, body):
    aws.raw("GetCallerIdentity", 200, body)
    r = kestro.run("setup", "aws", env={"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"})
    assert r.returncode == 1
    assert out(r).startswith("Unable to read the answer of AWS STS.\n  operation error STS: GetCallerIdentity, "
                             "https response error StatusCode: 200, "), out(r)
    assert platform.snapshot() == []


@pytest.mark.parametrize("path", ["/base%20path/", "/a+b/", "/%E1%88%B4/", "/x/./y/../z//"])
def test_endpoint_paths_are_signed_as_sent(ready, aws, platform, path):
    # AWS signs the path as it came, encoded once more; decoding it first
    # gives a signature that AWS refuses.
    ready.env["AWS_ENDPOINT_URL_STS"] = aws.url + path
    ready.env["AWS_ENDPOINT_URL_CLOUDFORMATION"] = aws.url + path
    r = ready.run("setup", "aws", "-y")
    assert out(r).endswith(SUCCESS + SAVED), out(r)
    assert aws.rejected == []
    sent = {req.path for req in aws.requests}
    assert len(sent) == 1 and sent.pop().startswith(path.split("/.")[0])


def test_separate_service_endpoints(ready, aws, platform):
    with FakeAWS() as cf_only:
        cf_only.add_key("AKIDENV", "env/secret+key", USER_ARN)
        ready.env["AWS_ENDPOINT_URL_CLOUDFORMATION"] = cf_only.url
        ready.env["AWS_ENDPOINT_URL_STS"] = aws.url
        ready.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9"
        r = ready.run("setup", "aws", "-y")
        assert SUCCESS in out(r)
        assert [c.action for c in aws.calls()] == ["GetCallerIdentity"]
        assert [c.action for c in cf_only.calls()] == ["CreateStack"]


def test_secrets_stay_out_of_the_log_and_output(ready, aws, platform, idp):
    sign_in(ready, idp, log=True)
    aws.fail("CreateStack", 403, "SignatureDoesNotMatch", "canonical request had env/secret+key")
    r = ready.run("setup", "aws", "-y")
    log = ready.log_file.read_text()
    assert "kestro setup command" in log and "CreateStack" in log
    start = [json.loads(line) for line in log.splitlines() if "kestro setup command" in line][0]
    assert (start["args"], start["y"], start["profile"], start["vendor"]) == (["aws"], True, "", "")
    for text in (log, out(r), r.stderr.decode()):
        assert "env/secret+key" not in text


# --- sign-in ----------------------------------------------------------------

@pytest.fixture
def web(kestro, tmp_path):
    """The web sign-in page and a browser that follows it."""
    from fakes.webapp import FakeWebApp

    route = "3f0e9a52-6a1b-4c8e-9d7f-2b5c4e1a0d93"
    with FakeWebApp(route) as w:
        browser = write(tmp_path / "browser", "#!/bin/sh\nexec /usr/bin/python3 "
                        f"{Path(__file__).parent / 'fakes' / 'handoff_browser.py'} \"$1\"\n", mode=0o755)
        kestro.env.update(KESTRO_HANDOFF_ROUTE_ID=route, KESTRO_REDIRECT_URL_LOGIN=w.sign_in_url,
                          BROWSER=str(browser))
        yield w


def test_sign_in_needed_before_the_setup(kestro, idp, aws, platform, web):
    kestro.write_settings(yaml.safe_dump({"port": str(free_port())}))
    kestro.env.update(AWS_ACCESS_KEY_ID="AKIDENV", AWS_SECRET_ACCESS_KEY="env/secret+key")
    web.authorization = idp.bearer(sub="user-7")
    platform.script("GET", "/setup/preflight", 200, PREFLIGHT)
    platform.script("POST", "/cloud", 200, CLOUD)
    r = kestro.run("setup", "aws", input="\n\n", timeout=60)
    text = out(r)
    assert text.startswith(f"Connect AWS account `{ACCOUNT}` to your Velakestro account? [Yn] ")
    assert PROCEED in text
    assert text.endswith(SUCCESS + SAVED)
    assert web.wait_report(5)["status"] == 200
    s = settings(kestro)
    assert s["userid"] == "user-7" and s["accountid"] == ""
    # Only the signed-in run reached the platform, with the new token.
    assert platform.last("POST", "/cloud").headers.get("Authorization", "").startswith("Bearer ")


@pytest.mark.parametrize("answer", ["no\n", None])
def test_sign_in_declined_ends_quietly(kestro, idp, aws, platform, answer):
    kestro.env.update(AWS_ACCESS_KEY_ID="AKIDENV", AWS_SECRET_ACCESS_KEY="env/secret+key")
    r = kestro.run("setup", "aws", input=answer)
    assert (r.returncode, out(r)) == (1, f"Connect AWS account `{ACCOUNT}` to your Velakestro account? [Yn] ")
    # No answer starts no sign-in, so nothing waits for one.
    assert err(r) == ("" if answer else NO_ANSWER_SIGN_IN)
    assert platform.snapshot() == [] and aws.calls("CreateStack") == []


def test_sign_in_wait_ends_after_its_limit(kestro, idp, aws, platform):
    kestro.write_settings(yaml.safe_dump({"port": str(free_port())}))
    kestro.env.update(AWS_ACCESS_KEY_ID="AKIDENV", AWS_SECRET_ACCESS_KEY="env/secret+key")
    # The page opens (BROWSER does nothing), but nobody signs in there.
    r = kestro.run("setup", "aws", input="\n", env={"KESTRO_SIGNIN_TIMEOUT": "2"}, timeout=60)
    assert r.returncode == 1
    assert out(r) == f"Connect AWS account `{ACCOUNT}` to your Velakestro account? [Yn] "
    port = settings(kestro)["port"]
    assert r.stderr.decode() == (sign_in_address(f"http://127.0.0.1:9/cli-sign-in?port={port}") +
                                 "☓ The browser sign-in did not complete within 2 seconds. "
                                 "Run the command again to retry.\n")
    assert platform.snapshot() == [] and aws.calls("CreateStack") == []


def test_unreachable_identity_service_offers_no_sign_in(kestro, idp, aws, platform):
    kestro.write_settings(yaml.safe_dump({"token": idp.bearer(), "userid": "user-1"}))
    kestro.env.update(AWS_ACCESS_KEY_ID="AKIDENV", AWS_SECRET_ACCESS_KEY="env/secret+key",
                      KESTRO_JWKS_URL="http://127.0.0.1:9/.well-known/jwks.json")
    r = kestro.run("setup", "aws", input="\n")
    assert (r.returncode, out(r)) == (1, "")
    assert r.stderr.decode().startswith("☓ Can't reach the identity service to check your sign-in: ")
    assert platform.snapshot() == [] and aws.calls("CreateStack") == []
