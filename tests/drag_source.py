#!/usr/bin/python3
"""A small GTK window that offers file URIs for dragging: the stand-in for a
file manager in window tests. Usage: drag_source.py X Y COUNT FOLDER: COUNT
files of FOLDER, or with a COUNT of 0 the folder itself. Prints "ready" once
shown, then "drag-begin" and "drag-end" as each drag starts and ends."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

x, y, count, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
uris = ["file://%s/photo-%05d.jpg" % (folder, i) for i in range(count)] if count else ["file://" + folder]

window = Gtk.Window(title="drag source")
window.set_default_size(160, 160)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda w, ctx, data, info, t: data.set_uris(uris))
box.connect("drag-begin", lambda w, ctx: print("drag-begin", flush=True))
box.connect("drag-end", lambda w, ctx: print("drag-end", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
