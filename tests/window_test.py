#!/usr/bin/python3
"""Drives the real desktop window under Xvfb through WebKitWebDriver.

Checks the navigation, a bridge round trip and a failing call, real
drag-and-drop of 5,001 files onto each drop target and onto no target, a
second launch with a photo link handing it to the running window, another
data folder running side by side, and writes a screenshot.

Run it inside an X server and a D-Bus session (see desktop/CMakeLists.txt):
window_test.py PROGRAM SCREENSHOT
"""
import base64
import json
import math
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Session  # noqa: E402

PROGRAM, SCREENSHOT = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))

BRIDGE_CALL = """
const [method, args] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.vellora.postMessage({id: Date.now(), method, args})
  .then(v => done(['ok', JSON.parse(v)]), e => done(['error', String(e && e.message || e)]));
"""

NOTICES = "return [...document.querySelectorAll('.notice.error .text')].map(e => e.textContent)"

# Every wait below is on an event or a condition, never on a clock: ctest's
# time limit for the whole test is the only bound, so a slow machine (the
# sanitizer build beside Chromium) is not a failure. The last "ok:" line
# says how far a test that ran out of time got.


def wait_for(session, script, *args):
    """The script's first truthy value, polled until it comes; says what it
    waits for when that is not there at once."""
    value = session.execute(script, *args)
    if not value:
        print("waiting for:", script, flush=True)
        value = session.wait_for(script, math.inf, *args)
    return value


def check(cond, what):
    if not cond:
        # Keep what the screen showed, dialogs included, beside the screenshot.
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "grab_screen.py"),
                        SCREENSHOT.replace(".png", "-failure.png")])
        raise AssertionError(what)
    print("ok:", what, flush=True)


class DragSource:
    """drag_source.py's window at (1300, 100), offering COUNT files of FOLDER
    (or the folder itself for 0), and what it says of the drags it starts."""

    XY = (1380, 180)  # inside the window

    def __init__(self, count, folder):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), "1300", "100",
                                         str(count), folder], stdout=subprocess.PIPE, text=True)
        self.news = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready", None)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^drag source$"],
                       capture_output=True, check=True)

    def _read(self):
        for line in self.process.stdout:
            self.news.put(line.strip())

    def expect(self, what, timeout):
        """Waits for the line; False when the timeout (None: none) passes first."""
        while True:
            try:
                if self.news.get(timeout=timeout) == what:
                    return True
            except queue.Empty:
                return False

    def forget(self):
        """Drops what it said of earlier drags (a lost one may speak late)."""
        while not self.news.empty():
            self.news.get_nowait()

    def close(self):
        self.process.terminate()
        self.process.wait()


# Where the page last saw a drag pass over it, recorded from the first drag on.
DRAG_OVER = """
if (!window.__dragWatch) {
  window.__dragWatch = true;
  document.addEventListener('dragover', (e) => { window.__dragAt = [e.clientX, e.clientY]; }, true);
}
window.__dragAt = null;
"""
DRAG_OVER_TARGET = """
const at = window.__dragAt;
const e = at && document.elementFromPoint(at[0], at[1]);
return !!(e && e.closest(arguments[0]));
"""


def drag(session, source, target, patience=60):
    """Drags from the source onto the element `target` and drops there. Each
    step waits for its event: the source's word that GTK began the drag,
    then the page's dragover on the target. A simulated drag can be lost
    before GTK sees it start (the sanitizer build beside Chromium is slow to
    map and to answer): one whose step brings no event within `patience`
    seconds is let go, and False returned."""
    sx, sy = DragSource.XY
    tx, ty = centre(session, target)
    session.execute(DRAG_OVER)
    source.forget()
    xdo = ["xdotool"]
    subprocess.run(xdo + ["mousemove", "--sync", str(sx), str(sy)], check=True)
    subprocess.run(xdo + ["mousedown", "1"], check=True)
    # Past GTK's drag threshold, a step at a time.
    for step in range(1, 5):
        subprocess.run(xdo + ["mousemove", "--sync", str(sx + 4 * step), str(sy + 4 * step)], check=True)
    began = source.expect("drag-begin", patience)
    over = False
    if began:
        for i in range(1, 21):
            x = sx + (tx - sx) * i // 20
            y = sy + (ty - sy) * i // 20
            subprocess.run(xdo + ["mousemove", "--sync", str(x), str(y)], check=True)
        # The page hears of the pointer when the source tells the window
        # where it is; a one-pixel move over the target makes it tell again.
        nudge = 0
        deadline = time.monotonic() + patience
        while not (over := session.execute(DRAG_OVER_TARGET, target)) and time.monotonic() < deadline:
            nudge = 1 - nudge
            subprocess.run(xdo + ["mousemove", "--sync", str(tx + nudge), str(ty)], check=True)
    subprocess.run(xdo + ["mouseup", "1"], check=True)
    if began:
        source.expect("drag-end", None)
    return began and over


def drop_until(session, source, target, script):
    """Drags onto the target element until the page shows what the script
    waits for (with no script: until a drop there is made); a drag that was
    lost, or left no trace after a long while, is made again, a few times at
    most, and said so."""
    for attempt in range(4):
        if drag(session, source, target):
            if script is None:
                return None
            try:
                return session.wait_for(script, 60)
            except AssertionError:
                if attempt == 3:
                    raise
        elif attempt == 3:
            raise AssertionError("no drag onto %s reached the page" % target)
        print("the drag onto %s left no trace; dragging again" % target, flush=True)


def focus_window(title):
    # Without a window manager the dialog needs the keyboard focus given, and
    # only once it is mapped: focus asked for earlier goes nowhere and the
    # keys would land in the page. Asked again until the dialog has it.
    while True:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["xdotool", "windowfocus", found[0]], capture_output=True)
        focused = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
        if focused == found[0]:
            print("ok: the dialog %r is shown and takes the keyboard" % title, flush=True)
            return
        time.sleep(0.1)


def fill_save_dialog(path):
    focus_window("Save software notices")
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)


def saved_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def centre(session, selector):
    r = session.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]", selector)
    # Without a window manager the window sits at the screen's origin and
    # widget coordinates equal CSS pixels.
    return r[0], r[1]


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "30"] + list(names), check=True)


def review_queue_keys(session):
    """Arrow keys only look through a card's "Other category…" choices, Enter
    files the photo under the one chosen, and Enter on a card opens that
    card's photo, all with key presses the window receives from X."""
    session.execute("document.querySelector('[data-view=triage]').click()")
    wait_for(session, "return document.querySelectorAll('.triage-card .triage-choose').length === 3")
    focus_window("^Vellora$")
    card = session.execute("return document.querySelector('.triage-card').dataset.id")
    session.execute("document.querySelector('.triage-card .triage-choose').focus()")
    keys("Right", "Down", "Down", "Down", "Up", "Escape", "Down", "Down")
    chosen = wait_for(session, "const o = document.activeElement;"
                               "return o.getAttribute('role') === 'option' && o.parentElement.children[1] === o"
                               " && o.textContent")
    check(session.execute_async(BRIDGE_CALL, "Detail", [card])[1]["photo"]["category"] == "",
          "arrow keys on \"Other category…\" file nothing")
    keys("Return")
    filed = wait_for(session, "const u = document.getElementById('triage-undo'); return !u.hidden && u.textContent")
    detail = session.execute_async(BRIDGE_CALL, "Detail", [card])[1]["photo"]
    check(("in %s." % chosen) in filed and detail["categoryName"] == chosen and detail["manual"],
          "Enter files the photo under the category chosen with the arrows: %s" % filed)
    session.execute("document.getElementById('triage-undo-button').click()")
    wait_for(session, "return document.querySelectorAll('.triage-card').length === 3")

    name = session.execute("const b = document.querySelectorAll('.triage-card .triage-open')[1];"
                           "b.focus(); return b.querySelector('.triage-name').textContent")
    keys("Return")
    shown = wait_for(session, "const d = document.querySelector('.photo-dialog[open]');"
                              "return d && d.querySelector('.photo-position').textContent"
                              " && [d.querySelector('h2').textContent, d.querySelector('.photo-position').textContent]")
    check(shown == [name, "2 of 3"], "Enter on the second card opens its own photo: %s" % shown)
    keys("Left")
    wait_for(session, "return document.querySelector('.photo-dialog .photo-position').textContent === '1 of 3'")
    keys("Escape")
    wait_for(session, "return !document.querySelector('.photo-dialog')")
    check(True, "←/→ step through the queue in the dialog at once, and Escape closes it")


def main():
    data = tempfile.mkdtemp(prefix="vellora-window-")
    env = dict(os.environ, VELLORA_DATA_DIR=data)
    session = Session("WebKitWebDriver", {
        "webkitgtk:browserOptions": {"binary": PROGRAM, "args": ["--automation"]},
    }, env=env)
    source = None
    try:
        session.navigate("vellora-app://main/")
        wait_for(session, "return document.querySelectorAll('nav .nav-item').length > 0")
        labels = session.execute("return [...document.querySelectorAll('nav .nav-item')].map(e => e.textContent)")
        check(labels == ["All Photos", "Categorize", "Categories", "Semantic Search", "Uncategorized",
                         "Duplicates", "Visualize", "Statistics", "Edit Rules", "Tags & OCR", "Settings"],
              "navigation labels in order: %s" % labels)
        check(session.execute("return document.title") == "Vellora", "page title")

        check(session.execute_async(BRIDGE_CALL, "LaunchPhoto", []) == ["ok", ""], "bridge round trip")
        check(session.execute_async(BRIDGE_CALL, "Nope", []) == ["error", "unknown command Nope"],
              "a failing call rejects with its message")
        check(session.execute_async(BRIDGE_CALL, "LaunchPhoto", [1]) ==
              ["error", "LaunchPhoto takes 0 arguments, not 1"], "a wrong argument count is refused")

        # Real drag-and-drop from another GTK program.
        source = DragSource(5001, data)

        drop_until(session, source, "#vellora-quick-add",
                   "return document.querySelectorAll('.notice.error').length > 0")
        check(session.execute(NOTICES) == ["select a folder to import more than 5,000 files"],
              "5,001 files dropped on the library workspace: import-error notice")

        session.execute("document.querySelector('[data-view=categorize]').click()")
        wait_for(session, "return !!document.getElementById('vellora-categorize-drop')")
        drop_until(session, source, "#vellora-categorize-drop",
                   "return document.querySelectorAll('.notice.error').length > 1")
        check(session.execute(NOTICES)[-1] == "choose a folder to categorize more than 5,000 files",
              "5,001 files dropped on the categorization target: import-error notice")

        # A drop on no target has nothing to wait for, so a drop on a target
        # follows it: drops are handled in order, and once the second one's
        # notice is there, a notice of the first would be too.
        before = session.execute(NOTICES)
        drop_until(session, source, ".view-header h1", None)
        drop_until(session, source, "#vellora-categorize-drop", None)
        wait_for(session, "return document.querySelectorAll('.notice.error').length > %d" % len(before))
        check(session.execute(NOTICES) == before + ["choose a folder to categorize more than 5,000 files"],
              "a drop on no target does nothing (the next drop on a target adds only its own notice)")
        check(session.execute("return location.href") == "vellora-app://main/",
              "the dropped file never replaces the page")

        # A folder dropped on the categorization target is staged as a pick.
        source.close()
        trip = os.path.join(data, "Trip photos")
        os.makedirs(trip)
        for name in ("Landscape_0.jpg", "Landscape_1.jpg", "Landscape_2.jpg"):
            shutil.copy(os.path.join(HERE, "corpus", "orientation", name), trip)
        source = DragSource(0, trip)
        drop_until(session, source, "#vellora-categorize-drop",
                   "return document.querySelectorAll('#categorize-picks li').length > 0")
        staged = session.execute("return document.querySelector('#categorize-picks li').textContent")
        check("Trip photos" in staged, "a folder dropped on the categorization target is staged: %s" % staged)

        # The same folder dropped on the library imports it; the review
        # queue then takes real key presses.
        session.execute("document.querySelector('[data-view=library]').click()")
        wait_for(session, "return !!document.getElementById('vellora-quick-add')")
        drop_until(session, source, "#vellora-quick-add",
                   "return document.getElementById('library-count')?.textContent === '3 photos'")
        while any(j["state"] == "running" for j in session.execute_async(BRIDGE_CALL, "Jobs", [])[1] or []):
            time.sleep(0.1)
        review_queue_keys(session)

        # A second launch with the same data folder hands its link over.
        photo = str(uuid.uuid4())
        second = subprocess.run([PROGRAM, "vellora://asset/" + photo], env=env,
                                capture_output=True, text=True)
        check(second.returncode == 0 and second.stdout == "", "second launch hands over and exits")
        # The page's one-second poll takes the link and opens the photo
        # dialog, which asks the service for that photo: an ID the library
        # does not hold is answered with the service's not-found message.
        shown = wait_for(session, "const p = document.querySelector('.photo-dialog[open] .photo-problem');"
                                  "return p && p.textContent")
        check(shown == "photo not found" and session.execute_async(BRIDGE_CALL, "LaunchPhoto", []) == ["ok", ""],
              "the running window took the link and opened the photo dialog on it")
        session.execute("document.querySelector('.photo-dialog .close').click()")

        # Another data folder runs side by side (here in browser mode, whose
        # dialogs are GTK's on this display).
        other = tempfile.mkdtemp(prefix="vellora-window-other-")
        side = subprocess.Popen([PROGRAM, "--serve"], env=dict(env, VELLORA_DATA_DIR=other),
                                stdout=subprocess.PIPE, text=True)
        try:
            line = side.stdout.readline()
            check(line.startswith("Vellora is serving http://127.0.0.1:"), "another data folder runs beside it")
            address = line.split()[-1]
            origin = address.split("/?")[0]
            result = {}

            def save_notices():
                req = urllib.request.Request(origin + "/bridge/call?" + address.split("?")[1],
                                             data=b'{"method":"SaveNotices","args":[]}', method="POST",
                                             headers={"Origin": origin, "Content-Type": "application/json"})
                with urllib.request.urlopen(req) as res:
                    result["answer"] = json.loads(res.read())

            caller = threading.Thread(target=save_notices)
            caller.start()
            saved = os.path.join(other, "browser-notices.txt")
            fill_save_dialog(saved)
            caller.join()
            check(result.get("answer") == {"result": None} and os.path.exists(saved),
                  "browser mode on a desktop saves through the GTK dialog")
        finally:
            side.terminate()
            check(side.wait() == 0, "browser mode ends cleanly on SIGTERM")

        # The notices through the native save dialog, typed into like a user would.
        session.execute("document.querySelector('[data-view=settings]').click()")
        wait_for(session, "return !!document.getElementById('settings-about')")
        saved = os.path.join(data, "notices.txt")
        # The button stays disabled while its command runs: enabled again, the
        # command has returned and the file is written whole.
        session.execute("document.getElementById('save-notices').click()")
        check(session.execute("return document.getElementById('save-notices').disabled"),
              "the save button waits for its command")
        fill_save_dialog(saved)
        wait_for(session, "return !document.getElementById('save-notices').disabled")
        with open(os.path.join(os.path.dirname(PROGRAM), "THIRD_PARTY_NOTICES.txt"), "rb") as f:
            expected = f.read()
        got = saved_bytes(saved)
        check(got == expected, "software notices saved through the GTK save dialog (%s; page notices %s)" %
              ("nothing saved" if got is None else "%d of %d bytes" % (len(got), len(expected)),
               session.execute(NOTICES)))
        with open(SCREENSHOT, "wb") as f:
            f.write(base64.b64decode(session.screenshot()))
        check(os.path.getsize(SCREENSHOT) > 1000, "screenshot written to " + SCREENSHOT)
    finally:
        if source:
            source.close()
        session.close()


if __name__ == "__main__":
    main()
