"""The desktop search provider on a real session bus of its own: the bus
starts it by activation from its service file, and `gdbus call` asks it as
the shell does. It reads the catalog while another process holds the
library's writer lock, finds nothing while desktop search is switched off,
and with it on finds photos by name, tag and recognised text, with their
names, paths and thumbnails. In an indexed library with an active pack it
also finds photos by meaning, after the text matches, and activating a
result starts the program with the photo's link.

Usage: /usr/bin/python3 search_provider_test.py PROGRAM PROVIDER TEST_LIBRARY
"""

import contextlib
import fcntl
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

PROGRAM, PROVIDER, TEST_LIBRARY = sys.argv[1], sys.argv[2], sys.argv[3]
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


@contextlib.contextmanager
def session(name, env):
    """A session bus of its own that starts the provider with env; yields
    a function that calls one of its methods as the shell does."""
    services = os.path.join(work, name + "-services")
    os.mkdir(services)
    with open(os.path.join(services, "app.vellora.Vellora.SearchProvider.service"), "w") as f:
        f.write(f"[D-BUS Service]\nName=app.vellora.Vellora.SearchProvider\nExec={PROVIDER}\n")
    config = os.path.join(work, name + "-bus.conf")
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
        call_env = dict(env, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip())

        def provider(method, *args):
            done = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "app.vellora.Vellora.SearchProvider",
                 "--object-path", "/app/vellora/Vellora/SearchProvider",
                 "--method", "org.gnome.Shell.SearchProvider2." + method, *args],
                env=call_env, capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            return done.stdout

        yield provider
    finally:
        bus.terminate()
        bus.wait()


def found_ids(answer):
    return re.findall(r"'([0-9a-f-]{36})'", answer)


with session("text", env) as provider:
    assert provider("GetInitialResultSet", "['harbour']").strip() == "(@as [],)"
    ok("switched off, the provider finds nothing")

    db.execute("INSERT INTO settings (key, value) VALUES ('desktop-search', 'enabled') "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
    db.commit()
    found = provider("GetInitialResultSet", "['harbour']")
    assert found_ids(found) == ids[:2], found
    found = provider("GetSubsearchResultSet", str(ids[:2]), "['harbour', 'dawn']")
    assert found_ids(found) == ids[:1], found
    ok("switched on, it finds photos by name and tag, and narrows a search")

    metas = provider("GetResultMetas", str(ids[:2]))
    assert "'name': <'Harbour at dawn.jpg'>" in metas, metas
    assert "'description': <'/photos/IMG_0001.jpg'>" in metas, metas
    icon = re.search(r"'gicon': <'([^']+)'>", metas).group(1)
    assert open(icon, "rb").read() == b"\xff\xd8thumb\xff\xd9"
    ok("its results carry names, paths and thumbnails, read while the writer lock is held")
lock.close()

# An indexed library with the colour pack active: "blue" is in no photo's
# name or tag, only in what the blue photo shows.
indexed = os.path.join(work, "indexed")
made = subprocess.run([TEST_LIBRARY, indexed, os.path.join(work, "indexed-photos"),
                       "IMG_0001.jpg=1414e6", "Harbour at dawn.jpg=e61414", "IMG_0002.jpg=14e614"],
                      capture_output=True, text=True)
assert made.returncode == 0, made.stderr
library = json.loads(made.stdout)
photo = library["photos"]
db = sqlite3.connect(os.path.join(indexed, "library.sqlite3"))
db.execute("INSERT INTO settings (key, value) VALUES ('desktop-search', 'enabled') "
           "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
db.commit()
db.close()
# The program that results open in: it hands its arguments to the test.
launched = os.path.join(work, "launched")
os.mkfifo(launched)
fake_program = os.path.join(work, "fake-vellora")
with open(fake_program, "w") as f:
    f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > {launched}\n')
os.chmod(fake_program, 0o755)
indexed_env = dict(env, VELLORA_DATA_DIR=indexed, VELLORA_TEST_PACK_KEY=library["key"],
                   VELLORA_TEST_PROGRAM=fake_program,
                   # However long the machine takes to open the model.
                   VELLORA_TEST_MODEL_WAIT_MS="-1")
with session("meaning", indexed_env) as provider:
    found = found_ids(provider("GetInitialResultSet", "['blue']"))
    assert found[:1] == [photo["IMG_0001.jpg"]], (found, photo)
    found = found_ids(provider("GetInitialResultSet", "['harbour']"))
    assert found[:1] == [photo["Harbour at dawn.jpg"]], (found, photo)
    assert found.count(photo["Harbour at dawn.jpg"]) == 1, found
    found = found_ids(provider("GetSubsearchResultSet", "[]", "['lime']"))
    assert found[:1] == [photo["IMG_0002.jpg"]], (found, photo)
    ok("with the pack active it finds a photo by meaning, after the text matches")

    metas = provider("GetResultMetas", str([photo["IMG_0001.jpg"]]))
    assert "'name': <'IMG_0001.jpg'>" in metas, metas
    ok("a photo found by meaning has its name")

    provider("ActivateResult", photo["IMG_0001.jpg"], "['blue']", "0")
    with open(launched) as f:
        assert f.read() == "vellora://asset/" + photo["IMG_0001.jpg"] + "\n"
    ok("activating a result starts the program with the photo's link")

# A pack that opens later than a search may wait: the search answers with
# the text matches at once, and later searches of the same provider find by
# meaning once the pack is open. The pack opens when the gate is written.
gate = os.path.join(work, "gate")
os.mkfifo(gate)
with session("later", dict(indexed_env, VELLORA_TEST_MODEL_WAIT_MS="0",
                           VELLORA_TEST_MODEL_GATE=gate)) as provider:
    found = found_ids(provider("GetInitialResultSet", "['harbour']"))
    assert found == [photo["Harbour at dawn.jpg"]], (found, photo)
    assert found_ids(provider("GetInitialResultSet", "['blue']")) == []
    with open(gate, "w") as f:
        f.write("open\n")
    # Waits for the pack to open; the test's time limit bounds it.
    while not found_ids(provider("GetInitialResultSet", "['blue']")):
        pass
    found = found_ids(provider("GetInitialResultSet", "['blue']"))
    assert found[:1] == [photo["IMG_0001.jpg"]], (found, photo)
    ok("while the pack opens it answers with the text matches, and by meaning once it is open")

# A pack that the trusted key did not sign is not opened: text matches only.
stranger = subprocess.run([TEST_LIBRARY, os.path.join(work, "stranger"),
                           os.path.join(work, "stranger-photos"), "IMG_0009.jpg=1414e6"],
                          capture_output=True, text=True)
assert stranger.returncode == 0, stranger.stderr
with session("untrusted", dict(indexed_env, VELLORA_TEST_PACK_KEY=json.loads(stranger.stdout)["key"])) \
        as provider:
    assert found_ids(provider("GetInitialResultSet", "['blue']")) == []
    found = found_ids(provider("GetInitialResultSet", "['harbour']"))
    assert found == [photo["Harbour at dawn.jpg"]], (found, photo)
    ok("a pack signed by another key finds nothing by meaning, the text matches still")
subprocess.run(["rm", "-rf", work])
