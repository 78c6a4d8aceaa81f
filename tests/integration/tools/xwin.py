#!/usr/bin/python3
"""The real program's top-level windows on the test display, as a user sees them.

    xwin.py list              one line per mapped top-level window: id, width, height, title
    xwin.py close ID          asks the window to close (WM_DELETE_WINDOW), like its title-bar button
    xwin.py tray              the ids of the icons docked in the system tray
"""
import sys

from Xlib import X, display, protocol


def top_levels(d):
    """Mapped windows with a title, children of the root or of a frame."""
    out = []
    for w in d.screen().root.query_tree().children:
        try:
            attrs = w.get_attributes()
            name = w.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
        except Exception:  # noqa: BLE001 - a window may vanish meanwhile
            continue
        if attrs.map_state != X.IsViewable or name is None:
            continue
        geo = w.get_geometry()
        out.append((w.id, geo.width, geo.height, name.value.decode("utf-8", "replace")))
    return out


def close(d, wid):
    w = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                         data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    w.send_event(event)
    # A round trip, not a flush: the server may drop the requests of a client
    # that has already gone when it comes to read them (seen on a busy machine).
    d.sync()


def tray_icons(d):
    """Icons docked in the tray host: trayer reparents each into its panel window."""
    if d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())) == X.NONE:
        return None
    icons = []

    def walk(w, in_panel):
        for c in w.query_tree().children:
            try:
                cls = c.get_wm_class()
            except Exception:  # noqa: BLE001 - a window may vanish meanwhile
                continue
            if in_panel and cls is not None:
                icons.append(c.id)
            walk(c, in_panel or cls == ("panel", "trayer"))
    walk(d.screen().root, False)
    return icons


def main():
    d = display.Display()
    cmd = sys.argv[1] if len(sys.argv) > 1 else "list"
    if cmd == "list":
        for wid, width, height, name in top_levels(d):
            print(wid, width, height, name)
    elif cmd == "close":
        close(d, int(sys.argv[2], 0))
    elif cmd == "tray":
        icons = tray_icons(d)
        if icons is None:
            sys.exit("no tray host")
        for wid in icons:
            print(wid)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
