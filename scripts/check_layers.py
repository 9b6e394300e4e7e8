#!/usr/bin/env python3
"""Checks the rule of which folder may include which (doc/design.md, "The layers and where they
live"): within the core a layer includes only the layers below it; an integration includes only
the core's public headers; the tool includes the public headers and the integrations' own.
Prints each include that breaks the rule and exits 1 when there is one.
Usage: check_layers.py [ROOT]"""
import pathlib
import re
import sys

PUBLIC = "include/libscene"
INTEGRATIONS = {"mqtt", "history", "gst", "python", "rtsp"}
# What each folder may include besides itself and the public headers.
ALLOWED = {
    "platform/fixmath": set(),
    "platform/numtext": set(),
    "platform/xmlnode": set(),
    "scene": set(),
    "area": {"scene", "platform/numtext"},
    "xml": {"platform/fixmath", "platform/numtext"},
    "scene_xml": {"scene", "xml", "platform/fixmath", "platform/numtext", "platform/xmlnode"},
    "onvif": {"scene", "xml", "platform/fixmath", "platform/numtext", "platform/xmlnode"},
    "ring": {"scene", "area", "platform/numtext"},
    "tools": set(INTEGRATIONS),
}
for name in INTEGRATIONS:
    ALLOWED.setdefault(name, set())
# rtsp/ carries its documents with the payload elements of gst/ (gst/onvifmeta.hh) and keeps
# frames in order with the bridge's header-only pool, which needs no libmosquitto.
ALLOWED["rtsp"] = {"gst"}
FILES = {"rtsp": {"mqtt/ordered_pool.hh", "mqtt/thread_signals.hh"}}
SOURCES = {".c", ".cc", ".h", ".hh", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The folder of the rule that a path inside the tree belongs to, or None."""
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 2 and parts[0] == "include" and parts[1] == "libscene":
        return PUBLIC
    if len(parts) >= 2 and parts[0] == "platform":
        return "platform/" + parts[1]
    return parts[0] if parts and parts[0] in ALLOWED else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    broken = []
    for folder in ALLOWED:
        base = root / folder
        if not base.is_dir():
            continue
        for source in sorted(base.rglob("*")):
            if source.suffix not in SOURCES or not source.is_file():
                continue
            for included in INCLUDE.findall(source.read_text(errors="replace")):
                # "libscene/x.h" names a public header; other quoted includes name tree paths,
                # or a file beside the source.
                if included.startswith("libscene/") or (source.parent / included).is_file():
                    continue
                target = folder_of(included)
                if target is None or target in (folder, PUBLIC) or target in ALLOWED[folder] \
                        or included in FILES.get(folder, ()):
                    continue
                broken.append(f"{source.relative_to(root)}: includes {included} ({folder} may not "
                              f"use {target})")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
