"""The installed program, as `cmake --install` lays it out and as the Debian
package ships it: every file in its standard place, the desktop entry and the
AppStream metainfo valid, the installed program finding its runtime and its
notices without the build folder (it installs and uses a signed pack), the
installed velloractl and its bash completion, and lintian on the .deb
reporting no errors.

Usage: /usr/bin/python3 install_test.py BUILD_DIR
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix="vellora-install-")
root = os.path.join(work, "root")
usr = os.path.join(root, "usr")


def ok(what):
    print("ok:", what, flush=True)


def run(*args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    assert done.returncode == 0, f"{args} exited with {done.returncode}:\n{done.stdout}{done.stderr}"
    return done.stdout


run("cmake", "--install", BUILD, "--prefix", "/usr", env=dict(os.environ, DESTDIR=root))
expected = [
    "bin/vellora", "bin/velloractl", "lib/vellora/vellora", "lib/vellora/THIRD_PARTY_NOTICES.txt",
    "lib/vellora/runtime/libonnxruntime.so.1",
    "share/applications/app.vellora.Vellora.desktop",
    "share/icons/hicolor/scalable/apps/app.vellora.Vellora.svg",
    "share/metainfo/app.vellora.Vellora.metainfo.xml",
    "share/bash-completion/completions/velloractl",
    "share/doc/vellora/copyright", "share/doc/vellora/changelog.gz",
] + [f"share/icons/hicolor/{s}x{s}/apps/app.vellora.Vellora.png" for s in (16, 32, 48, 128, 256)]
if os.path.exists(os.path.join(BUILD, "desktop", "vellora-search-provider")):
    expected += ["lib/vellora/vellora-search-provider",
                 "share/dbus-1/services/app.vellora.Vellora.SearchProvider.service",
                 "share/gnome-shell/search-providers/app.vellora.Vellora.search-provider.ini"]
missing = [p for p in expected if not os.path.exists(os.path.join(usr, p))]
assert not missing, f"not installed: {missing}"
assert os.readlink(os.path.join(usr, "bin/vellora")) == "../lib/vellora/vellora"
for service in glob.glob(os.path.join(usr, "share/dbus-1/services/*.service")):
    text = open(service).read()
    assert "Exec=/usr/lib/vellora/vellora-search-provider\n" in text, text
ok("every file is installed in its place")

run("desktop-file-validate", os.path.join(usr, "share/applications/app.vellora.Vellora.desktop"))
run("appstreamcli", "validate", "--no-net",
    os.path.join(usr, "share/metainfo/app.vellora.Vellora.metainfo.xml"))
ok("the desktop entry and the metainfo validate")

# The installed program, started through its link in bin, away from the build.
data = os.path.join(work, "data")
packs = json.loads(run(os.path.join(BUILD, "internal/vision/vellora_test_pack"),
                       os.path.join(work, "packs"), "clip"))
notices = os.path.join(work, "notices.txt")
dialogs = os.path.join(work, "dialogs.json")
with open(dialogs, "w") as f:
    json.dump([packs["packs"][0], notices], f)
env = dict(os.environ, VELLORA_DATA_DIR=data, VELLORA_TEST_DIALOGS=dialogs,
           VELLORA_TEST_PACK_KEY=packs["key"], DISPLAY="", WAYLAND_DISPLAY="")
child = subprocess.Popen([os.path.join(usr, "bin/vellora"), "--serve"], env=env,
                         stdout=subprocess.PIPE, cwd=work)
try:
    line = child.stdout.readline().decode()
    m = re.match(r"Vellora is serving (http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})\n", line)
    assert m, f"no address announced: {line!r}"
    base, token = m.group(1), m.group(3)

    def call(method, *args):
        request = urllib.request.Request(
            f"{base}/bridge/call?token={token}",
            data=json.dumps({"method": method, "args": list(args)}).encode(),
            headers={"Origin": base, "Content-Type": "application/json"})
        answer = json.loads(urllib.request.urlopen(request).read())
        assert "error" not in answer, f"{method}: {answer['error']}"
        return answer["result"]

    page = urllib.request.urlopen(f"{base}/?token={token}").read().decode()
    assert "<script" in page, page[:200]
    job = call("ImportModel")
    while call("Jobs")[0]["state"] == "running":
        time.sleep(0.05)  # polls the job record; the test's time limit bounds it
    final = call("Jobs")[0]
    assert final["id"] == job["id"] and final["state"] == "completed", final
    status = call("Models")
    assert status["active"] == "clip" and len(status["pack"]) == 64, status
    call("SaveNotices")
    assert os.path.getsize(notices) > 0
    ok("the installed program serves its page, installs and opens a pack with its runtime, "
       "and saves its notices")
finally:
    child.terminate()
    child.wait()

out = run(os.path.join(usr, "bin/velloractl"), "stats", "--json", env=env)
assert json.loads(out)["categories"] > 0, out
# Its search opens the active pack on the runtime under lib/vellora, or it
# would say on standard error that search by meaning is unavailable.
searched = subprocess.run([os.path.join(usr, "bin/velloractl"), "search", "harbour", "--json"],
                          env=env, capture_output=True, text=True)
assert searched.returncode == 0 and searched.stdout == "[]\n", searched
assert searched.stderr == "", searched.stderr
completion = os.path.join(usr, "share/bash-completion/completions/velloractl")
words = run("bash", "-c", f"source {completion}; COMP_WORDS=(velloractl s); COMP_CWORD=1; "
            "_velloractl; echo ${COMPREPLY[@]}")
assert words.split() == ["stats", "search"], words
words = run("bash", "-c", f"source {completion}; COMP_WORDS=(velloractl stats -); COMP_CWORD=2; "
            "_velloractl; echo ${COMPREPLY[@]}")
assert words.split() == ["--json"], words
ok("the installed velloractl reads the catalog, opens the active pack on the installed "
   "runtime, and its completion offers the commands")

packages = os.path.join(work, "package")
run("cpack", "-G", "DEB", "-B", packages, "--config", os.path.join(BUILD, "CPackConfig.cmake"))
deb, = glob.glob(os.path.join(packages, "vellora_*_amd64.deb"))
depends = run("dpkg-deb", "-f", deb, "Depends")
for package in ("libc6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libheif1"):
    assert re.search(rf"(^|, ){re.escape(package)}( |,|$)", depends), depends
listing = run("dpkg-deb", "-c", deb)
assert "./usr/lib/vellora/runtime/libonnxruntime.so.1" in listing
report = subprocess.run(["lintian", deb], capture_output=True, text=True)
errors = [l for l in report.stdout.splitlines() if l.startswith("E:")]
assert not errors and report.returncode in (0, 1), report.stdout + report.stderr
ok("the .deb depends on Debian packages and lintian reports no errors")

subprocess.run(["rm", "-rf", work])
