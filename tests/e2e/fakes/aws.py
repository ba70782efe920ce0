"""A local stand-in for AWS STS and CloudFormation (Query protocol).

Every request must carry a valid Signature Version 4 made with keys the test
registered; the fake recomputes the signature with hmac/hashlib and answers
403 SignatureDoesNotMatch or InvalidClientTokenId otherwise, as AWS does.

    with FakeAWS() as aws:
        aws.add_key("AKIDENV", "envsecret", arn="arn:aws:iam::111122223333:user/dev")
        aws.add_role("arn:aws:iam::111122223333:role/admin", external_id=None)
        env["AWS_ENDPOINT_URL"] = aws.url
        ...
        aws.calls("CreateStack")[0].params     # [("Action", "CreateStack"), ...] in order
        aws.fail("CreateStack", 403, "AccessDenied", "not allowed")  # a scripted error answer
        aws.raw("GetCallerIdentity", 200, "<GetCallerIdentityResponse><Get")  # a raw answer

A stack name used twice is refused with AlreadyExistsException.
"""

import datetime
import hashlib
import hmac
import re
import secrets
import threading
import time
import uuid
from urllib.parse import parse_qsl, quote, urlsplit
from xml.sax.saxutils import escape

from .server import FakeServer

VERSIONS = {"sts": "2011-06-15", "cloudformation": "2010-05-15"}
ACTIONS = {"sts": {"GetCallerIdentity", "AssumeRole"}, "cloudformation": {"CreateStack"}}
NAMESPACES = {"sts": "https://sts.amazonaws.com/doc/2011-06-15/",
              "cloudformation": "http://cloudformation.amazonaws.com/doc/2010-05-15/"}
AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


def aws_quote(s):
    return quote(s, safe="-_.~")


def canonical_query(query):
    pairs = sorted((aws_quote(k), aws_quote(v)) for k, v in parse_qsl(query, keep_blank_values=True))
    return "&".join(f"{k}={v}" for k, v in pairs)


def remove_dot_segments(path):
    """RFC 3986 5.2.4, with runs of slashes taken as one, as AWS normalizes."""
    kept = []
    for seg in path.split("/"):
        if seg == "..":
            if kept:
                kept.pop()
        elif seg and seg != ".":
            kept.append(seg)
    lead = "/" if path.startswith("/") else ""
    trail = "/" if path.endswith("/") and kept else ""
    return lead + "/".join(kept) + trail


def canonical_request(method, path, query, headers, signed, body):
    """headers: lower-case name -> value; path as it came on the request line.
    Services other than S3 sign the encoding of the path's already encoded
    form: /base%20path/ signs as /base%2520path/."""
    block = "".join(f"{h}:{' '.join(headers.get(h, '').split())}\n" for h in signed)
    uri = quote(remove_dot_segments(path) or "/", safe="/-_.~")
    return "\n".join([method, uri, canonical_query(query), block, ";".join(signed),
                      hashlib.sha256(body).hexdigest()])


def signature(secret, amz_date, region, service, creq):
    scope = f"{amz_date[:8]}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (amz_date[:8], region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()


class Call:
    """One accepted (signed) request."""

    def __init__(self, service, region, action, params, access_key, token):
        self.service = service
        self.region = region
        self.action = action
        self.params = params  # list of (name, value) in the order sent
        self.access_key = access_key
        self.token = token

    def param(self, name):
        for k, v in self.params:
            if k == name:
                return v
        return None

    def __repr__(self):
        return f"<{self.service}:{self.action} by {self.access_key} {self.params}>"


class FakeAWS(FakeServer):
    def __init__(self):
        super().__init__()
        self.keys = {}  # access key id -> {"secret", "token", "arn"}
        self.roles = {}  # role arn -> {"external_id"}
        self.stacks = {}  # name -> stack id
        self._calls = []
        self._errors = {}  # action -> (status, code, message)
        self._raw = {}  # action -> (status, body)
        self.rejected = []  # (reason, request) of requests refused before dispatch
        self.before_answer = {}  # action -> function run before the answer is sent
        self._mu = threading.Lock()

    # --- set-up -----------------------------------------------------------
    def add_key(self, key_id, secret, arn, token=None):
        self.keys[key_id] = {"secret": secret, "token": token, "arn": arn}

    def add_role(self, role_arn, external_id=None):
        self.roles[role_arn] = {"external_id": external_id}

    def fail(self, action, status, code, message):
        self._errors[action] = (status, code, message)

    def raw(self, action, status, body):
        self._raw[action] = (status, body)

    # --- inspection -------------------------------------------------------
    def calls(self, action=None):
        with self._mu:
            return [c for c in self._calls if action is None or c.action == action]

    # --- answers ----------------------------------------------------------
    def _error(self, status, code, message, rid, service="sts", kind="Sender"):
        body = (f'<ErrorResponse xmlns="{NAMESPACES.get(service, NAMESPACES["sts"])}">'
                f"<Error><Type>{kind}</Type><Code>{escape(code)}</Code><Message>{escape(message)}</Message></Error>"
                f"<RequestId>{rid}</RequestId></ErrorResponse>")
        return status, {"Content-Type": "text/xml", "x-amzn-RequestId": rid}, body

    def _ok(self, service, action, inner, rid):
        body = (f'<{action}Response xmlns="{NAMESPACES[service]}"><{action}Result>{inner}</{action}Result>'
                f"<ResponseMetadata><RequestId>{rid}</RequestId></ResponseMetadata></{action}Response>")
        return 200, {"Content-Type": "text/xml", "x-amzn-RequestId": rid}, body

    def _verify(self, req):
        """Returns (service, region, key_id, token) or an error answer."""
        rid = str(uuid.uuid4())
        headers = {k.lower(): v for k, v in req.headers.items()}
        m = AUTH_RE.match(headers.get("authorization", ""))
        if not m:
            self.rejected.append(("no signature", req))
            return self._error(403, "MissingAuthenticationToken", "Request is missing Authentication Token", rid)
        key_id, date, region, service, signed, sig = m.groups()
        signed = signed.split(";")
        amz_date = headers.get("x-amz-date", "")
        if service not in VERSIONS:
            self.rejected.append(("unknown service " + service, req))
            return self._error(400, "InvalidAction", "unknown service " + service, rid)
        if signed != sorted(signed) or not {"host", "x-amz-date"} <= set(signed) or \
                ("x-amz-security-token" in headers and "x-amz-security-token" not in signed):
            self.rejected.append(("headers not signed", req))
            return self._error(403, "SignatureDoesNotMatch", "required headers are not signed", rid, service)
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return self._error(400, "IncompleteSignature", "X-Amz-Date is missing or malformed", rid, service)
        if date != amz_date[:8] or abs(time.time() - when.timestamp()) > 900:
            self.rejected.append(("bad date", req))
            return self._error(403, "SignatureDoesNotMatch", "Signature expired or date out of scope", rid, service)
        key = self.keys.get(key_id)
        if key is None:
            self.rejected.append(("unknown key " + key_id, req))
            return self._error(403, "InvalidClientTokenId",
                               "The security token included in the request is invalid.", rid, service)
        token = headers.get("x-amz-security-token")
        if key["token"] != token:
            self.rejected.append(("token mismatch", req))
            return self._error(403, "InvalidClientTokenId",
                               "The security token included in the request is invalid.", rid, service)
        url = urlsplit(req.path)
        creq = canonical_request(req.method, url.path, url.query, headers, signed, req.body)
        want = signature(key["secret"], amz_date, region, service, creq)
        if not hmac.compare_digest(want, sig):
            self.rejected.append(("signature mismatch", req))
            return self._error(403, "SignatureDoesNotMatch",
                               "The request signature we calculated does not match the signature you provided.",
                               rid, service)
        return service, region, key_id, token

    def handle(self, req, handler):
        v = self._verify(req)
        if isinstance(v[0], int):
            return v
        service, region, key_id, token = v
        rid = str(uuid.uuid4())
        headers = {k.lower(): k for k in req.headers}
        ctype = req.headers.get(headers.get("content-type", "Content-Type"), "")
        if req.method != "POST" or not ctype.startswith("application/x-www-form-urlencoded"):
            return self._error(400, "InvalidRequest", "expected a form-encoded POST", rid, service)
        params = parse_qsl(req.body.decode("utf-8"), keep_blank_values=True, strict_parsing=True)
        form = dict(params)
        action = form.get("Action", "")
        if action not in ACTIONS[service]:
            return self._error(400, "InvalidAction", f"Could not find operation {action} for version "
                                                     f"{form.get('Version')}", rid, service)
        if form.get("Version") != VERSIONS[service]:
            return self._error(400, "InvalidParameterValue", "wrong Version", rid, service)
        with self._mu:
            self._calls.append(Call(service, region, action, params, key_id, token))
        if action in self.before_answer:
            self.before_answer[action]()
        if action in self._raw:
            status, body = self._raw[action]
            return status, {"Content-Type": "text/xml", "x-amzn-RequestId": rid}, body
        if action in self._errors:
            status, code, message = self._errors[action]
            return self._error(status, code, message, rid, service)
        caller = self.keys[key_id]["arn"]
        account = caller.split(":")[4] if caller.count(":") >= 5 else "000000000000"
        if action == "GetCallerIdentity":
            inner = (f"<Arn>{escape(caller)}</Arn><UserId>AIDA{key_id[-8:]}</UserId>"
                     f"<Account>{account}</Account>")
            return self._ok(service, action, inner, rid)
        if action == "AssumeRole":
            role = self.roles.get(form.get("RoleArn"))
            if role is None or (role["external_id"] is not None and role["external_id"] != form.get("ExternalId")):
                return self._error(403, "AccessDenied", f"User: {caller} is not authorized to perform: "
                                                        f"sts:AssumeRole on resource: {form.get('RoleArn')}",
                                   rid, service)
            session = form.get("RoleSessionName", "")
            role_arn = form["RoleArn"]
            role_account = role_arn.split(":")[4]
            role_name = role_arn.split("/")[-1]
            new_key = "ASIA" + secrets.token_hex(8).upper()
            new_secret = secrets.token_urlsafe(30)
            new_token = secrets.token_urlsafe(60)
            assumed = f"arn:aws:sts::{role_account}:assumed-role/{role_name}/{session}"
            self.add_key(new_key, new_secret, assumed, token=new_token)
            exp = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
                "%Y-%m-%dT%H:%M:%SZ")
            inner = (f"<Credentials><AccessKeyId>{new_key}</AccessKeyId><SecretAccessKey>{new_secret}"
                     f"</SecretAccessKey><SessionToken>{new_token}</SessionToken><Expiration>{exp}</Expiration>"
                     f"</Credentials><AssumedRoleUser><Arn>{assumed}</Arn><AssumedRoleId>AROA:{session}"
                     f"</AssumedRoleId></AssumedRoleUser>")
            return self._ok(service, action, inner, rid)
        # CreateStack
        name = form.get("StackName", "")
        if not name or not re.match(r"^[A-Za-z][A-Za-z0-9-]*$", name):
            return self._error(400, "ValidationError", f"1 validation error detected: Value '{name}' at "
                                                       f"'stackName' failed to satisfy constraint", rid, service)
        with self._mu:
            if name in self.stacks:
                return self._error(400, "AlreadyExistsException", f"Stack [{name}] already exists", rid, service)
            stack_id = f"arn:aws:cloudformation:{region}:{account}:stack/{name}/{uuid.uuid4()}"
            self.stacks[name] = stack_id
        return self._ok(service, action, f"<StackId>{stack_id}</StackId>", rid)
