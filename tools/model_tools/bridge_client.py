"""The real program in browser mode, driven through its bridge as the page drives it."""
import json
import os
import re
import subprocess
import time
import urllib.request


class Program:
    def __init__(self, program: str, data_dir: str, dialogs: list, public_key: str):
        self.dialogs = os.path.join(os.path.dirname(data_dir), "dialogs.json")
        with open(self.dialogs, "w") as f:
            json.dump(dialogs, f)
        env = dict(os.environ, VELLORA_DATA_DIR=data_dir, VELLORA_TEST_DIALOGS=self.dialogs,
                   VELLORA_TEST_PACK_KEY=public_key, DISPLAY="", WAYLAND_DISPLAY="")
        self.child = subprocess.Popen([program, "--serve"], env=env, stdout=subprocess.PIPE)
        line = self.child.stdout.readline().decode()
        m = re.match(r"Vellora is serving (http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})", line)
        if not m:
            self.child.kill()
            raise RuntimeError(f"the program announced no address: {line!r}")
        self.origin, self.token = m.group(1), m.group(3)

    def call(self, method: str, *args):
        body = json.dumps({"method": method, "args": list(args)}).encode()
        request = urllib.request.Request(
            f"{self.origin}/bridge/call?token={self.token}", data=body, method="POST",
            headers={"Origin": self.origin, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=600) as answer:
            reply = json.loads(answer.read())
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result")

    def wait_for_jobs(self, limit_s: float = 1800):
        """Waits until no job runs; the limit only guards against a hang."""
        until = time.monotonic() + limit_s
        while time.monotonic() < until:
            jobs = self.call("Jobs") or []
            if not any(j["state"] == "running" for j in jobs):
                return jobs
            time.sleep(0.2)
        raise RuntimeError("the program's jobs did not end")

    def stop(self):
        self.child.terminate()
        try:
            self.child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.child.kill()
