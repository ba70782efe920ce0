"""A scripted installation task on the fake platform.

A test gives the statuses the task goes through, one per status request,
optionally with the deployment counts of that answer:

    task = ScriptedTask(platform, ["pending", "pending",
                                   ("processing", {"total": 3, "states": {"planned": 2, "queued": 1}}),
                                   "waiting_for_input", "installing", "completed"])

The fake then answers
  POST /api/v1/package/install            with the task and deployment IDs,
  GET  /api/v1/task/<task>/status         walking the script, one step per request,
  POST /api/v1/deployment/<bp>/approve    recording the approval.

The task holds at "waiting_for_input" (answering it again without moving on)
until the approval of the blueprint deployment arrives; once approved it
walks on, so further "waiting_for_input" steps right after it are served as
repeats. Leaving that status and coming back to it needs a new approval. The
last step repeats for ever. A step may also be `Fail(status)`, answered
with the platform's error body, to make one status request fail.

`TaskWalk` is that walk for one task alone; the emulator starts one for every
installation.
"""

import threading

from .platform import platform_error

WAITING = "waiting_for_input"


class Fail:
    """A step answered with a platform error instead of a status."""

    def __init__(self, status=500, error="Internal Server Error", message="task store unavailable"):
        self.status = status
        self.error = error
        self.message = message

    def answer(self):
        return self.status, platform_error(self.status, self.error, self.message)


def task_step(s):
    """A step as a test writes it: a status, (status, deployments) or Fail."""
    if isinstance(s, Fail):
        return s
    if isinstance(s, tuple):
        status, deployments = s
        return {"status": status, "deployments": deployments}
    return {"status": s, "deployments": {"total": 0, "states": {}}}


class TaskWalk:
    """One task's way through its steps, one step per status request: it holds
    at "waiting_for_input" until approved, and its last step repeats."""

    def __init__(self, steps):
        if not steps:
            raise ValueError("a task needs at least one status")
        self.steps = [task_step(s) for s in steps]
        self._lock = threading.Lock()
        self._pos = 0
        self._approved = False  # approval received for the current stretch of waiting

    def next(self):
        """The step this status request is answered with."""
        with self._lock:
            step = self.steps[self._pos]
            if isinstance(step, Fail):
                self._advance()
                return step
            if step["status"] == WAITING and not self._approved:
                return step  # holds here until approved
            if step["status"] != WAITING:
                self._approved = False
            self._advance()
            return step

    def waiting(self):
        """Whether the task waits for an approval it has not had."""
        with self._lock:
            step = self.steps[self._pos]
            return not isinstance(step, Fail) and step["status"] == WAITING and not self._approved

    def approve(self):
        with self._lock:
            self._approved = True

    def _advance(self):
        if self._pos < len(self.steps) - 1:
            self._pos += 1


class ScriptedTask:
    def __init__(self, platform, steps, task="task-1", blueprint="bp-1", artifact="art-1",
                 install_answer=None, install_status=200, approve_status=200):
        self.platform = platform
        self.walk = TaskWalk(steps)
        self.steps = self.walk.steps
        self.task = task
        self.blueprint = blueprint
        self.artifact = artifact
        self.install_status = install_status
        self.approve_status = approve_status
        self.install_answer = install_answer if install_answer is not None else {
            "plan": "", "acknowledgeUrl": "", "completed": False, "actionRequired": False,
            "task": task, "blueprintDeployment": blueprint, "artifactDeployment": artifact, "error": None,
        }
        self._lock = threading.Lock()
        self.served = []  # the statuses answered, in order (errors as Fail)
        platform.script("POST", "/package/install", handler=self._install)
        platform.script("GET", "/task/{task}/status", handler=self._status)
        platform.script("POST", "/deployment/{deployment}/approve", handler=self._approve)

    # ---- handlers -------------------------------------------------------

    def _install(self, req):
        if self.install_status >= 400:
            return self.install_status, platform_error(self.install_status, "Bad Request", "cannot install")
        return 200, self.install_answer

    def _status(self, req):
        if req.params["task"] != self.task:
            return 404, platform_error(404, "Not Found", "no such task")
        with self._lock:
            step = self.walk.next()
            self.served.append(step if isinstance(step, Fail) else step["status"])
        if isinstance(step, Fail):
            return step.answer()
        return 200, {"task": self.task, **step}

    def _approve(self, req):
        if req.params["deployment"] != self.blueprint:
            return 404, platform_error(404, "Not Found", "no such deployment")
        if self.approve_status >= 400:
            return self.approve_status, platform_error(self.approve_status, "Forbidden", "approval refused")
        self.walk.approve()
        return 200, {"deployment": self.blueprint, "parent": "", "type": "blueprint", "stage": "approved"}

    # ---- what happened --------------------------------------------------

    def install_requests(self):
        return self.platform.calls("POST", "/package/install")

    def status_requests(self):
        return self.platform.calls("GET", f"/task/{self.task}/status")

    def status_times(self):
        """Arrival times (monotonic seconds) of the status requests."""
        return [r.time for r in self.status_requests()]

    def approvals(self):
        return self.platform.calls("POST", f"/deployment/{self.blueprint}/approve")
