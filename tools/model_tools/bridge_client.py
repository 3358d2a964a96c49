"""The real program in browser mode, driven through its bridge as the page drives it."""
import json
import os
import re
import subprocess
import time
import urllib.request


class Program:
    """`PROGRAM --serve` on a data folder, with scripted file dialogs and, when a key is given,
    trusting packs signed with it. `started` and `announced` are monotonic times of the spawn
    and of the printed address; `wall_started_ms` the spawn in Unix milliseconds."""

    def __init__(self, program: str, data_dir: str, dialogs: list, public_key: str | None):
        self.dialogs = os.path.join(os.path.dirname(data_dir), "dialogs.json")
        with open(self.dialogs, "w") as f:
            json.dump(dialogs, f)
        env = dict(os.environ, VELLORA_DATA_DIR=data_dir, VELLORA_TEST_DIALOGS=self.dialogs,
                   DISPLAY="", WAYLAND_DISPLAY="")
        if public_key:
            env["VELLORA_TEST_PACK_KEY"] = public_key
        self.started = time.monotonic()
        self.wall_started_ms = time.time() * 1e3
        self.child = subprocess.Popen([program, "--serve"], env=env, stdout=subprocess.PIPE)
        line = self.child.stdout.readline().decode()
        self.announced = time.monotonic()
        m = re.match(r"Vellora is serving (http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32})", line)
        if not m:
            self.child.kill()
            raise RuntimeError(f"the program announced no address: {line!r}")
        self.origin, self.token = m.group(1), m.group(2)

    def since_start(self) -> float:
        return time.monotonic() - self.started

    def page(self) -> bool:
        with urllib.request.urlopen(f"{self.origin}/?token={self.token}", timeout=60) as answer:
            return answer.status == 200 and len(answer.read()) > 0

    def ask(self, method: str, *args):
        """The command's result and its error text (None when it succeeded)."""
        body = json.dumps({"method": method, "args": list(args)}).encode()
        request = urllib.request.Request(
            f"{self.origin}/bridge/call?token={self.token}", data=body, method="POST",
            headers={"Origin": self.origin, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=600) as answer:
            reply = json.loads(answer.read())
        return reply.get("result"), reply.get("error")

    def call(self, method: str, *args):
        """The command's result; its error raises."""
        result, error = self.ask(method, *args)
        if error is not None:
            raise RuntimeError(f"{method}: {error}")
        return result

    def wait_for_jobs(self, limit_s: float = 1800):
        """Waits until no job runs; the limit only guards against a hang."""
        until = time.monotonic() + limit_s
        while time.monotonic() < until:
            jobs = self.call("Jobs") or []
            if not any(j["state"] == "running" for j in jobs):
                return jobs
            time.sleep(0.05)
        raise RuntimeError("the program's jobs did not end")

    def stop(self):
        self.child.terminate()
        try:
            self.child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
