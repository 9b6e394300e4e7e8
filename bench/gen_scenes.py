#!/usr/bin/env python3
"""Writes the scene documents that the benchmarks read.

Every document is one line of scene XML, byte for byte what scene_serialize writes for the same
scene with 8 fraction bits and a precision of 3 (the benchmark checks this before it measures).
The values come from a fixed pseudo-random sequence, so every run on every machine measures the
same bytes.

Usage: gen_scenes.py OUTPUT_DIR
"""

import os
import sys

FRAC_BITS = 8
PRECISION = 3
XMLNS = "urn:libscene:scene:1"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
SCHEMA_LOCATION = "vanu.xsd"
ACTIONS = ("delete", "split", "merge")


class Rng:
    """splitmix64: the same sequence on every Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def between(self, lo, hi):
        """A value from lo to hi, both included."""
        return lo + self.next() % (hi - lo + 1)


def fixed_text(raw):
    """The decimal text of raw / 2^FRAC_BITS with PRECISION places, halves away from zero, in
    integer arithmetic; trailing zeros of the fraction are dropped, and so is a point with nothing
    after it."""
    negative = raw < 0
    magnitude = -raw if negative else raw
    scale = 10 ** PRECISION
    # round(magnitude * scale / 2^F), halves up (away from zero, since magnitude >= 0)
    scaled = (magnitude * scale * 2 + (1 << FRAC_BITS)) >> (FRAC_BITS + 1)
    whole, fraction = divmod(scaled, scale)
    text = str(whole)
    if fraction:
        text += "." + str(fraction).rjust(PRECISION, "0").rstrip("0")
    if negative and scaled:
        text = "-" + text
    return text


def attrs(pairs):
    return "".join(f' {name}="{value}"' for name, value in pairs)


CLASS_TYPES = ("Human", "Vehicle", "Face", "Bike", "LicensePlate", "Animal")


def likelihood_text(thousandths):
    """The text scene_serialize writes for the float nearest thousandths / 1000: the decimal
    itself, since no shorter text names the same float (6 significant digits always do)."""
    if thousandths == 1000:
        return "1"
    return "0." + str(thousandths).rjust(3, "0").rstrip("0")


def make_classes(rng, count):
    """count class elements, best first, drawn from their own sequence so that the rest of the
    document is the one without classes."""
    drawn = [(rng.between(1, 1000), CLASS_TYPES[rng.between(0, len(CLASS_TYPES) - 1)])
             for _ in range(count)]
    drawn.sort(key=lambda c: -c[0])
    return "".join(f'<class type="{kind}" likelihood="{likelihood_text(k)}"/>' for k, kind in drawn)


def make_object(rng, object_id, points, colors, classes=0, class_rng=None):
    """One object element with a box, a polygon, a velocity, colour entries and classes."""
    fx = fixed_text
    parts = [f'<object id="{object_id}" groupId="{rng.between(0, 99)}">']
    x, y = rng.between(-25600, 25600), rng.between(-25600, 25600)
    w, h = rng.between(256, 6400), rng.between(256, 6400)
    parts.append(f'<box{attrs((("x", fx(x)), ("y", fx(y)), ("width", fx(w)), ("height", fx(h))))}/>')
    parts.append("<polygon>")
    for _ in range(points):
        px, py = rng.between(-32000, 32000), rng.between(-32000, 32000)
        parts.append(f'<point x="{fx(px)}" y="{fx(py)}"/>')
    parts.append("</polygon>")
    vx, vy = rng.between(-12800, 12800), rng.between(-12800, 12800)
    parts.append(f'<velocity x="{fx(vx)}" y="{fx(vy)}"/>')
    for _ in range(colors):
        values = [rng.between(0, 32767) for _ in range(3)]
        values += [rng.between(0, 2560) for _ in range(3)]
        values.append(rng.between(0, 256))
        names = ("y", "cb", "cr", "yDev", "cbDev", "crDev", "coverage")
        parts.append(f"<colorYCbCr{attrs(zip(names, map(fx, values)))}/>")
    if classes:
        parts.append(make_classes(class_rng, classes))
    parts.append("</object>")
    return "".join(parts)


def make_event(rng, object_ids, part_count):
    action = ACTIONS[rng.between(0, 2)]
    subject = object_ids[rng.between(0, len(object_ids) - 1)] if object_ids else rng.between(0, 99)
    # The reader drops the parts of a "delete", so a written one carries none.
    if action == "delete":
        return f'<{action} id="{subject}"/>'
    text = f'<{action} id="{subject}">'
    for _ in range(part_count):
        text += f'<part id="{rng.between(0, 1_000_000)}"/>'
    return text + f"</{action}>"


def make_document(seed, objects, points, colors, events, parts, first_id=1000, id_step=3,
                  classes=0):
    rng = Rng(seed)
    class_rng = Rng(seed ^ 0xC1A55E5)
    time = rng.between(1_600_000_000_000_000, 1_900_000_000_000_000)
    pan, tilt = rng.between(-46080, 46080), rng.between(-23040, 23040)
    zoom = rng.between(256, 8192)
    ids = [first_id + id_step * i for i in range(objects)]
    body = [
        '<?xml version="1.0"?>',
        f'<scene xmlns="{XMLNS}" xmlns:xsi="{XSI}" xsi:schemaLocation="{SCHEMA_LOCATION}">',
        f'<frame time="{time}" pan="{fixed_text(pan)}" tilt="{fixed_text(tilt)}" zoom="{fixed_text(zoom)}">',
    ]
    body += [make_object(rng, i, points, colors, classes, class_rng) for i in ids]
    body += [make_event(rng, ids, parts) for _ in range(events)]
    body.append("</frame></scene>")
    return "".join(body)


# name: (objects, points per polygon, colour entries, events, parts per event[, first id, id step])
DOCUMENTS = {
    "typical": (8, 8, 2, 3, 2),
    "busy": (64, 16, 4, 16, 2),
    "large": (1000, 16, 4, 250, 2),
    "long_polygon": (1, 100_000, 2, 0, 0),
}
# The scaling series: typical objects and events in the typical proportion.
for count in (10, 100, 1000, 10_000, 100_000):
    DOCUMENTS[f"scale_{count}"] = (count, 8, 2, count * 3 // 8, 2)
# scale_10000 with chosen identifiers: multiples of 2^17, so of every power of two up to it. A
# table that takes its slot from the low bits of any multiplicative hash puts them all in one
# slot (the products are multiples of 2^17 too), and for the table sizes of up to 2^17 slots
# that 13,750 frame children ask for, such a table is one cluster.
DOCUMENTS["colliding_10000"] = (10_000, 8, 2, 10_000 * 3 // 8, 2, 0, 1 << 17)


# The typical and busy documents again with 1 and 3 classes on every object: the same bytes
# but for the class elements, so that the cost of classes is the difference.
CLASS_DOCUMENTS = {f"{base}_classes{n}": (base, n) for base in ("typical", "busy") for n in (1, 3)}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {name: seed for seed, name in enumerate(DOCUMENTS, start=1)}
    jobs = [(name, seeds[name], DOCUMENTS[name], 0) for name in DOCUMENTS]
    jobs += [(name, seeds[base], DOCUMENTS[base], n) for name, (base, n) in CLASS_DOCUMENTS.items()]
    for name, seed, shape, classes in jobs:
        path = os.path.join(out, name + ".xml")
        text = make_document(seed, *shape, classes=classes)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="ascii", newline="") as f:
            f.write(text)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
