#!/usr/bin/python3
"""Shows the GTK order form of the OCR comparison: labels beside entries, a
check button and two buttons, as written by ocr_compare_pages.py.

  ocr_compare_form.py FORM.json

The window's title becomes "ready-form" once its first frame is drawn.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

spec = json.load(open(sys.argv[1]))
win = Gtk.Window(title="loading")
win.set_default_size(*spec["size"])
win.set_resizable(False)
grid = Gtk.Grid(row_spacing=10, column_spacing=16, margin=24)
heading = Gtk.Label(xalign=0)
heading.set_markup(f"<b><big>{GLib.markup_escape_text(spec['heading'])}</big></b>")
grid.attach(heading, 0, 0, 2, 1)
for i, (name, value) in enumerate(spec["fields"], start=1):
    grid.attach(Gtk.Label(label=name, xalign=0), 0, i, 1, 1)
    entry = Gtk.Entry(text=value, hexpand=True, can_focus=False)
    grid.attach(entry, 1, i, 1, 1)
check = Gtk.CheckButton(label=spec["check"], active=True, can_focus=False)
grid.attach(check, 1, len(spec["fields"]) + 1, 1, 1)
buttons = Gtk.Box(spacing=8, halign=Gtk.Align.END)
for b in spec["buttons"]:
    buttons.pack_start(Gtk.Button(label=b, can_focus=False), False, False, 0)
grid.attach(buttons, 1, len(spec["fields"]) + 2, 1, 1)
win.add(grid)
win.connect("destroy", Gtk.main_quit)


def painted(clock):
    clock.disconnect(handler)
    GLib.idle_add(lambda: win.set_title("ready-form") and False)


win.show_all()
clock = win.get_frame_clock()
handler = clock.connect("after-paint", painted)
Gtk.main()
