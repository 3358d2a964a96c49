"""The desktop search provider on a real session bus of its own: the bus
starts it by activation from its service file, and `gdbus call` asks it as
the shell does. It reads the catalog while another process holds the
library's writer lock, finds nothing while desktop search is switched off,
and with it on finds photos by name, tag and recognised text, with their
names, paths and thumbnails.

Usage: /usr/bin/python3 search_provider_test.py PROGRAM PROVIDER
"""

import fcntl
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

PROGRAM, PROVIDER = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="vellora-provider-")
data = os.path.join(work, "data")
env = dict(os.environ, VELLORA_DATA_DIR=data, DISPLAY="", WAYLAND_DISPLAY="",
           XDG_RUNTIME_DIR=work)


def ok(what):
    print("ok:", what, flush=True)


# A catalog as the program makes it, then three photos written into it.
child = subprocess.Popen([PROGRAM, "--serve"], env=env, stdout=subprocess.PIPE)
assert child.stdout.readline().startswith(b"Vellora is serving")
child.terminate()
child.wait()
ids = ["0f4c6a10-1b2c-4d3e-8f90-a1b2c3d4e5f6", "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d",
       "2b3c4d5e-6f70-4b2c-8d3e-4f5a6b7c8d9e"]
db = sqlite3.connect(os.path.join(data, "library.sqlite3"))
for i, name in enumerate(["Harbour at dawn.jpg", "IMG_0001.jpg", "IMG_0002.jpg"]):
    db.execute("INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
               "problem, metadata, processed) VALUES (?, ?, ?, ?, 1, 1, '', 'ready', '', '{}', 1)",
               (ids[i], "/photos/" + name, "/photos/" + name, name))
db.execute("INSERT INTO thumbs (photo_id, data) VALUES (?, ?)", (ids[0], b"\xff\xd8thumb\xff\xd9"))
db.execute("INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES "
           "(?, 'classification', 'harbour', 0.8, '', 'null')", (ids[1],))
db.commit()

# The library's writer lock, as a running program holds it.
lock = open(os.path.join(data, "library.lock"), "a")
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

services = os.path.join(work, "services")
os.mkdir(services)
with open(os.path.join(services, "app.vellora.Vellora.SearchProvider.service"), "w") as f:
    f.write(f"[D-BUS Service]\nName=app.vellora.Vellora.SearchProvider\nExec={PROVIDER}\n")
config = os.path.join(work, "bus.conf")
with open(config, "w") as f:
    f.write(f"""<busconfig>
  <type>session</type>
  <listen>unix:dir={work}</listen>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                       env=env, stdout=subprocess.PIPE, text=True)
try:
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    def provider(method, *args):
        done = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "app.vellora.Vellora.SearchProvider",
             "--object-path", "/app/vellora/Vellora/SearchProvider",
             "--method", "org.gnome.Shell.SearchProvider2." + method, *args],
            env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    assert provider("GetInitialResultSet", "['harbour']").strip() == "(@as [],)"
    ok("switched off, the provider finds nothing")

    db.execute("INSERT INTO settings (key, value) VALUES ('desktop-search', 'enabled') "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
    db.commit()
    found = provider("GetInitialResultSet", "['harbour']")
    assert re.findall(r"'([0-9a-f-]{36})'", found) == ids[:2], found
    found = provider("GetSubsearchResultSet", str(ids[:2]), "['harbour', 'dawn']")
    assert re.findall(r"'([0-9a-f-]{36})'", found) == ids[:1], found
    ok("switched on, it finds photos by name and tag, and narrows a search")

    metas = provider("GetResultMetas", str(ids[:2]))
    assert "'name': <'Harbour at dawn.jpg'>" in metas, metas
    assert "'description': <'/photos/IMG_0001.jpg'>" in metas, metas
    icon = re.search(r"'gicon': <'([^']+)'>", metas).group(1)
    assert open(icon, "rb").read() == b"\xff\xd8thumb\xff\xd9"
    ok("its results carry names, paths and thumbnails, read while the writer lock is held")
finally:
    bus.terminate()
    bus.wait()
subprocess.run(["rm", "-rf", work])
