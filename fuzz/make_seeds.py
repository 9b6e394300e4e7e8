#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/ (deterministic).

Scene documents in the form the serializer writes, the reader's failure cases, the small hostile
documents of tests/data/hostile/, generated scenes as documents and as areas, and operation sequences for the XML
writer. Run it again after changing it; the files are committed. Beside them each corpus keeps
the inputs, named by their SHA-1, that longer fuzzing runs found and that add coverage
(fuzz_TARGET -merge=1 fuzz/corpus/TARGET RUN_CORPUS), and the reproducers of fixed findings.
Usage: fuzz/make_seeds.py
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = '<?xml version="1.0"?>'
ROOT = ('<scene xmlns="urn:libscene:scene:1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
        ' xsi:schemaLocation="vanu.xsd">')


def fx(value, frac_bits):
    return "%.4f" % (value / float(1 << frac_bits))


def random_scene(rng, objects=4, events=2):
    """A scene as plain data: the frame values, objects and events in list order."""
    scene = {"time": rng.randrange(0, 1 << 64), "frac_bits": rng.choice([0, 4, 8, 12, 15])}
    for key in ("pan", "tilt", "zoom"):
        if rng.random() < 0.7:
            scene[key] = rng.randrange(-(1 << 20), 1 << 20)
    scene["objects"] = []
    for _ in range(rng.randrange(0, objects + 1)):
        o = {"id": rng.randrange(0, 100000), "valid": 0}
        if rng.random() < 0.5:
            o["group"] = rng.randrange(-(1 << 31), 1 << 31)
        o["box"] = [rng.randrange(-32768, 32768) for _ in range(4)] if rng.random() < 0.8 else None
        o["points"] = ([(rng.randrange(-32768, 32768), rng.randrange(-32768, 32768))
                        for _ in range(rng.randrange(0, 6))] if rng.random() < 0.7 else None)
        o["velocity"] = ([rng.randrange(-(1 << 20), 1 << 20) for _ in range(2)]
                         if rng.random() < 0.7 else None)
        o["colors"] = [[rng.randrange(-32768, 32768) for _ in range(7)]
                       for _ in range(rng.randrange(0, 4))]
        scene["objects"].append(o)
    scene["events"] = []
    for _ in range(rng.randrange(0, events + 1)):
        scene["events"].append({"action": rng.randrange(0, 3), "id": rng.randrange(0, 100000),
                                "parts": [rng.randrange(0, 100000) for _ in range(rng.randrange(0, 4))]})
    return scene


def scene_xml(scene):
    f = scene["frac_bits"]
    out = [HEADER, ROOT, '<frame time="%d"' % scene["time"]]
    for key in ("pan", "tilt", "zoom"):
        if key in scene:
            out.append(' %s="%s"' % (key, fx(scene[key], f)))
    out.append(">")
    seen = set()
    for o in scene["objects"]:
        if o["id"] in seen:
            continue
        seen.add(o["id"])
        out.append('<object id="%d"' % o["id"])
        if "group" in o:
            out.append(' groupId="%d"' % o["group"])
        out.append(">")
        if o["box"]:
            out.append('<box x="%s" y="%s" width="%s" height="%s"/>' % tuple(fx(v, f) for v in o["box"]))
        if o["points"] is not None:
            if o["points"]:
                out.append("<polygon>")
                for x, y in o["points"]:
                    out.append('<point x="%s" y="%s"/>' % (fx(x, f), fx(y, f)))
                out.append("</polygon>")
            else:
                out.append("<polygon/>")
        if o["velocity"]:
            out.append('<velocity x="%s" y="%s"/>' % tuple(fx(v, f) for v in o["velocity"]))
        for c in o["colors"]:
            names = ("y", "cb", "cr", "yDev", "cbDev", "crDev", "coverage")
            out.append("<colorYCbCr" + "".join(' %s="%s"' % (n, fx(v, f)) for n, v in zip(names, c)) + "/>")
        if not (o["box"] or o["points"] is not None or o["velocity"] or o["colors"]):
            out.append('<box x="0" y="0" width="1" height="1"/>')
        out.append("</object>")
    for e in scene["events"]:
        name = ("delete", "split", "merge")[e["action"]]
        if e["parts"]:
            out.append('<%s id="%d">' % (name, e["id"]))
            out.extend('<part id="%d"/>' % p for p in reversed(e["parts"]))
            out.append("</%s>" % name)
        else:
            out.append('<%s id="%d"/>' % (name, e["id"]))
    out.append("</frame></scene>")
    return "".join(out)


def scene_area(scene, rng):
    """The area of scene, with some objects left without box, polygon or velocity."""
    valid = 1 | (1 << 13)
    for bit, key in ((1, "pan"), (2, "tilt"), (3, "zoom")):
        if key in scene:
            valid |= 1 << bit
    out = [struct.pack("<IQQiiiI", scene["frac_bits"], valid, scene["time"], scene.get("pan", 0),
                       scene.get("tilt", 0), scene.get("zoom", 0), len(scene["objects"]))]
    for o in scene["objects"]:
        v = (1 << 8) if o["colors"] else 0
        box = o["box"] or [0, 0, 0, 0]
        points = o["points"] or []
        vel = o["velocity"] or [0, 0]
        if o["box"]:
            v |= 1 << 5
        if o["points"] is not None:
            v |= 1 << 6
        if o["velocity"]:
            v |= 1 << 7
        if "group" in o:
            v |= 1 << 4
        if o.get("classes"):
            v |= 1 << 14
        out.append(struct.pack("<Qii4hI2iI", v | (rng.getrandbits(64) if rng.random() < 0.1 else 0),
                               o["id"], o.get("group", 0), *box, len(points), *vel, len(o["colors"])))
        out.extend(struct.pack("<hh", *p) for p in points)
        out.extend(struct.pack("<7h", *c) for c in o["colors"])
        if o.get("classes"):
            out.append(struct.pack("<I", len(o["classes"])))
            for kind, likelihood in o["classes"]:
                kind = kind.encode("utf-8", "surrogateescape")
                out.append(struct.pack("<B", len(kind)) + kind + struct.pack("<f", likelihood))
    out.append(struct.pack("<I", len(scene["events"])))
    for e in scene["events"]:
        out.append(struct.pack("<QIiI", (1 << 9) | ((1 << 10) if e["parts"] else 0), e["action"],
                               e["id"], len(e["parts"])))
        out.extend(struct.pack("<i", p) for p in e["parts"])
    return b"".join(out)


def ring_object(slot_bytes, slots, published, odd=()):
    """The shared-memory object of a frame ring: slots is a list of (frame, area) or None per
    slot; published is the header's frame counter; the slots in odd are mid-write."""
    stride = (32 + slot_bytes + 63) // 64 * 64
    header = struct.pack("<QIIIIQ", 0x31474E49524E4353, 1, 128, len(slots), slot_bytes, stride)
    header = header.ljust(64, b"\0") + struct.pack("<QIiQ", published, published & 0xFFFFFFFF, 1, 1)
    out = [header.ljust(128, b"\0")]
    for i, held in enumerate(slots):
        frame, area = held if held is not None else (0xFFFFFFFFFFFFFFFF, b"")
        sequence = 2 * (frame // len(slots) + 1) if held is not None else 0
        out.append((struct.pack("<QQIIQ", sequence + (1 if i in odd else 0), frame, len(area), 0, 1)
                    + area).ljust(stride, b"\0"))
    return b"".join(out)


def frame(body, attrs=' time="5"'):
    return HEADER + ROOT + "<frame%s>%s</frame></scene>" % (attrs, body)


BOX = '<box x="1.5" y="2" width="30" height="40"/>'

# Documents the reader refuses, one for each failure line, and some that it accepts.
READER_DOCS = {
    "empty": "",
    "not_xml": "scene",
    "root_name": HEADER + '<scenes><frame time="1"/></scenes>',
    "no_frame": HEADER + "<scene/>",
    "two_frames": HEADER + '<scene><frame time="1"/><frame time="2"/></scene>',
    "frame_case": HEADER + '<scene><Frame time="1"/></scene>',
    "no_time": HEADER + '<scene><frame pan="1"/></scene>',
    "time_only": HEADER + '<scene><frame time="18446744073709551615"/></scene>',
    "object_no_id": frame("<object>%s</object>" % BOX),
    "object_no_child": frame('<object id="1"/>'),
    "object_unknown_child": frame('<object id="1"><circle/></object>'),
    "box_no_width": frame('<object id="1"><box x="1" y="2" height="4"/></object>'),
    "velocity_no_y": frame('<object id="1"><velocity x="1"/></object>'),
    "color_no_ydev": frame('<object id="1"><colorYCbCr y="1" cb="2" cr="3" cbDev="5" crDev="6" '
                           'coverage="7"/></object>'),
    "polygon_point_no_y": frame('<object id="1"><polygon><point x="1"/></polygon></object>'),
    "polygon_empty_then_points": frame('<object id="1"><polygon><point x="1" y="2"/></polygon>'
                                       '<polygon/></object>'),
    "vertex_points": frame('<object id="1"><polygon><vertex x="1" y="2"/><v x="-3" y="4"/>'
                           '</polygon></object>'),
    "event_no_id": frame("<split/>"),
    "event_unknown": frame('<move id="3"/>'),
    "part_no_id": frame('<merge id="3"><part id="1"/><part/></merge>'),
    "delete_parts": frame('<delete id="3"><part id="1"/></delete>'),
    "split_parts": frame('<split id="3"><part id="6"/><part id="5"/><part id="4"/></split>'),
    "same_ids": frame('<object id="7">%s</object><object id="7"><velocity x="1" y="2"/></object>' % BOX),
    "same_ids_second_fails": frame('<object id="7">%s</object><object id="7"><box/></object>' % BOX),
    "negative_id": frame('<object id="-1">%s</object>' % BOX),
    "third_of_four": frame('<object id="1">%s</object><object id="2">%s</object><object>%s</object>'
                           '<object id="4">%s</object>' % (BOX, BOX, BOX, BOX)),
    "numbers": frame('<object id="99999999999" groupId="-99999999999"><box x="128" y="1e10" '
                     'width="nan" height="-inf"/><velocity x="0x10" y="1,5"/></object>',
                     ' time="-1" pan="1e39" tilt="-1.5" zoom="12abc"'),
    "exact_numbers": frame('<object id="1"><box x="0.0019531249999999999999" y="0.001953125" '
                           'width="12.5e-1" height="-0.50000000000000000000001"/>'
                           '<velocity x="8388607.998046875" y="-8388608"/></object>',
                           ' time="1" pan="123456789" tilt="8388607.99609375" '
                           'zoom="0.49999999999999999999999"'),
    "doctype": HEADER + '<!DOCTYPE scene [<!ENTITY a "aaaa">]><scene><frame time="&a;"/></scene>',
    "external_entity": HEADER + '<!DOCTYPE scene [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                                '<scene><frame time="1">&e;</frame></scene>',
    "char_ref_zero": frame("", ' time="1&#0;"'),
    "unknown_entity": frame("", ' time="&nbsp;"'),
    "duplicate_attr": frame("", ' time="1" time="2"'),
    "text_after_root": frame("") + "junk",
    "second_root": frame("") + "<scene/>",
    "prefixed": frame('<x:object id="1">%s</x:object>' % BOX, ' time="2" a:pan="5"'),
    "comments_pi": HEADER + '<!-- c --><?pi data?><scene><!-- in --><frame time="1"><?p?></frame>'
                            '</scene><!-- after -->',
}

# Objects' classes: read, refused, and at their limits. The types are text of the document, so
# only what XML can carry is here; the rest is in tests/data/hostile/.
CLASS = '<class type="%s" likelihood="%s"/>'
CLASS_DOCS = {
    "classes": frame('<object id="1">%s%s%s%s</object>' % (BOX, CLASS % ("Human", "0.92"),
                                                           CLASS % ("Face", "0.05"),
                                                           CLASS % ("Animal", "1e-05"))),
    "class_only": frame('<object id="1">%s</object><object id="2">%s</object>'
                        % (CLASS % ("Vehicle", "1"), CLASS % ("traffic light", "0"))),
    "class_text": frame('<object id="1">%s%s</object>' % (CLASS % ("a&amp;b&lt;&quot;é🚗", "0.5"),
                                                          CLASS % (" " * 31, "0.33333334"))),
    "class_likelihood_forms": frame('<object id="1">%s</object>' % "".join(
        CLASS % ("t%d" % i, v) for i, v in enumerate([" 0.5 ", "5e-1", ".5", "1.000", "-0", "1e-50",
                                                      "1e-400", "7.006492e-46"]))),
    "class_sixteen": frame('<object id="1">%s</object>' % (CLASS % ("x" * 63, "0.0625") * 16)),
    "class_seventeen": frame('<object id="1">%s</object>' % (CLASS % ("Bike", "0.5") * 17)),
    "class_among_others": frame('<object id="1">%s%s%s</object>' % (CLASS % ("Human", "0.9"), BOX,
                                                                     CLASS % ("Face", "0.1"))),
    "class_no_type": frame('<object id="1"><class likelihood="1"/></object>'),
    "class_no_likelihood": frame('<object id="1"><class type="Human"/></object>'),
    "class_bad_type_no_likelihood": frame('<object id="1"><class type=""/></object>'),
    "class_empty_type": frame('<object id="1">%s</object>' % (CLASS % ("", "1"))),
    "class_long_type": frame('<object id="1">%s</object>' % (CLASS % ("x" * 64, "1"))),
    "class_control": frame('<object id="1">%s%s</object>' % (CLASS % ("a&#9;b", "1"), CLASS % ("a\x7f", "1"))),
    "class_c1": frame('<object id="1">%s</object>' % (CLASS % ("a&#x85;", "1"))),
    "class_above_one": frame('<object id="1">%s</object>' % (CLASS % ("Human", "1.0000001"))),
    "class_plus": frame('<object id="1">%s</object>' % (CLASS % ("Human", "+0.5"))),
    "class_nan": frame('<object id="1">%s</object>' % (CLASS % ("Human", "nan"))),
    "class_hex": frame('<object id="1">%s</object>' % (CLASS % ("Human", "0x1p-1"))),
    "class_in_dropped": frame('<object id="1">%s</object><object id="1">%s</object>'
                              % (BOX, CLASS % ("Human", "2"))),
    "class_extra_attribute": frame('<object id="1"><class likelihood="0.5" n="1" type="Human"/></object>'),
    "class_with_children": frame('<object id="1"><class type="Human" likelihood="1"><x/></class></object>'),
}

XML_DOCS = {
    "plain": "<a/>",
    "nested": "<a><b><c/></b><b/></a>",
    "attrs": "<a x='1' y=\"2\" z='&quot;&apos;&lt;&gt;&amp;'/>",
    "char_refs": "<a v='&#65;&#x42;&#x1F600;&#10;&#9;'/>",
    "whitespace_attr": "<a v='a\tb\nc\r\nd'/>",
    "text": "<a>text &amp; more<b/>tail</a>",
    "cdata": "<a><![CDATA[<not a tag>]]></a>",
    "comment": "<!--x--><a><!-- y --></a><!--z-->",
    "pi": "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><?target data?><a/><?t?>",
    "bom": "\ufeff<a/>",
    "utf8": "<\u00e9l\u00e8ve nom='\u65e5\u672c'>\U0001F600</\u00e9l\u00e8ve>",
    "namespaces": "<p:a xmlns:p='urn:x' p:b='1'><q:c/></p:a>",
    "crlf": "<a>\r\n<b/>\r</a>",
    "doctype": "<!DOCTYPE a><a/>",
    "doctype_entity": "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
    "unknown_entity": "<a>&e;</a>",
    "char_ref_zero": "<a v='&#0;'/>",
    "char_ref_hex_zero": "<a>&#x0;</a>",
    "duplicate": "<a b='1' b='2'/>",
    "second_root": "<a/><b/>",
    "junk_after": "<a/>junk",
    "unterminated": "<a><b></b>",
    "lt_in_attr": "<a b='<'/>",
    "bad_utf8": "<a b='\udcff'/>",
    "utf16_bom": "\ufeff<a/>".encode("utf-16-le"),
    "utf16": "<a/>".encode("utf-16-be"),
    "utf32_bom": "\ufeff<a/>".encode("utf-32-le"),
    "control": "<a>\x01</a>",
    "mismatch": "<a></b>",
    "deep": "<a>" * 300 + "</a>" * 300,
}


def count_offsets(area):
    """The offsets of every count in a complete area, front to back."""
    offsets, pos = [32], 36
    for _ in range(struct.unpack_from("<I", area, 32)[0]):
        points, colors = struct.unpack_from("<I", area, pos + 24)[0], struct.unpack_from("<I", area, pos + 36)[0]
        offsets += [pos + 24, pos + 36]
        valid = struct.unpack_from("<Q", area, pos)[0]
        pos += 40 + 4 * points + 14 * colors
        if valid & (1 << 14):
            offsets.append(pos)
            classes, pos = struct.unpack_from("<I", area, pos)[0], pos + 4
            for _ in range(classes):
                pos += 1 + area[pos] + 4
    offsets.append(pos)
    events, pos = struct.unpack_from("<I", area, pos)[0], pos + 4
    for _ in range(events):
        offsets.append(pos + 16)
        pos += 20 + 4 * struct.unpack_from("<I", area, pos + 16)[0]
    return offsets


def change_plan(rng, area):
    """Up to four counts of the area, each to be set to a large value while it is read."""
    chosen = rng.sample(count_offsets(area), min(4, len(count_offsets(area))))
    plan = bytes([len(chosen)])
    for offset in chosen:
        plan += struct.pack("<HI", offset, rng.choice([1000, 1000000, 0xFFFFFFFF, 0x40000000]))
    return plan


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    rng = random.Random(20261222)
    plans = random.Random(20261225)
    for name, doc in READER_DOCS.items():
        write("xml_reader", name, bytes([8]) + doc.encode("utf-8", "surrogateescape"))
        write("xmlnode_expat", "scene_" + name, doc)
    for name, doc in XML_DOCS.items():
        write("xmlnode_expat", name, doc)
    hostile = os.path.join(HERE, "..", "tests", "data", "hostile")
    for name in sorted(os.listdir(hostile)):
        with open(os.path.join(hostile, name), "rb") as f:
            write("xml_reader", "hostile_" + os.path.splitext(name)[0], bytes([8]) + f.read())
    write("xml_reader", "frac_bits_40", bytes([40]) + frame('<object id="1">%s</object>' % BOX).encode())
    for i in range(12):
        scene = random_scene(rng)
        doc = scene_xml(scene).encode()
        write("xml_reader", "scene_%02d" % i, bytes([scene["frac_bits"]]) + doc)
        write("xml_roundtrip", "scene_%02d" % i, bytes([scene["frac_bits"], 10]) + doc)
        write("xml_roundtrip", "scene_%02d_p2" % i, bytes([scene["frac_bits"], 2]) + doc)
        area = scene_area(scene, rng)
        write("area", "scene_%02d" % i, area)
        write("area", "scene_%02d_cut" % i, area[: rng.randrange(0, len(area))])
        write("area_sized", "scene_%02d" % i, change_plan(plans, area) + area)
    for name, doc in CLASS_DOCS.items():
        write("xml_reader", name, bytes([8]) + doc.encode("utf-8", "surrogateescape"))
        write("xml_roundtrip", name, bytes([8, 10]) + doc.encode("utf-8", "surrogateescape"))
    for name in ("split_parts", "polygon_empty_then_points", "vertex_points", "same_ids", "numbers",
                 "prefixed", "comments_pi", "time_only"):
        write("xml_roundtrip", name, bytes([8, 10]) + READER_DOCS[name].encode())
    # Areas whose objects carry classes, sound and damaged.
    class_rng = random.Random(20270101)
    kinds = ["Human", "Vehicle", "Face", "traffic light", "caf\u00e9", "x" * 63, "\U0001F697"]
    for i in range(6):
        scene = random_scene(class_rng)
        for o in scene["objects"]:
            o["classes"] = [(class_rng.choice(kinds), class_rng.randrange(0, 1001) / 1000.0)
                            for _ in range(class_rng.randrange(0, 4))]
        area = scene_area(scene, random.Random(i))  # a few masks get random bits: damaged ones
        write("area", "classes_%02d" % i, area)
        write("area_sized", "classes_%02d" % i, change_plan(plans, area) + area)
    one = {"time": 1, "frac_bits": 8, "objects": [{"id": 1, "box": None, "points": None,
                                                   "velocity": None, "colors": []}], "events": []}
    for name, classes in (("class_count_17", [("Bike", 0.5)] * 17),
                          ("class_length_64", [("x" * 64, 0.5)]),
                          ("class_nan", [("Human", float("nan"))]),
                          ("class_above_one", [("Human", 1.5)]),
                          ("class_negative_zero", [("Human", -0.0)]),
                          ("class_control", [("a\x85", 0.5)]),
                          ("class_bad_utf8", [("a\udcc3(", 0.5)]),
                          ("class_nul", [("a\0b", 0.5)])):
        one["objects"][0]["classes"] = classes
        write("area", name, scene_area(one, random.Random(0)))
    write("area", "class_count_huge", struct.pack("<IQQiiiI", 8, 0, 0, 0, 0, 0, 1)
          + struct.pack("<Qii4hI2iI", 1 << 14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)
          + struct.pack("<I", 0xFFFFFFFF) + b"\5Human" + b"\0" * 8)
    write("area", "empty_scene", struct.pack("<IQQiiiII", 8, 1 << 13, 0, 0, 0, 0, 0, 0))
    write("area", "huge_counts", struct.pack("<IQQiiiI", 8, 0, 0, 0, 0, 0, 0xFFFFFFFF) + b"\0" * 40)
    write("area", "huge_points", struct.pack("<IQQiiiI", 8, 0, 0, 0, 0, 0, 1)
          + struct.pack("<Qii4hI2iI", 0x1e0, 1, 0, 0, 0, 0, 0, 0x40000000, 0, 0, 0) + b"\0" * 8)
    write("area", "short", b"\0" * 39)
    write("area_sized", "empty_scene", bytes([2]) + struct.pack("<HIHI", 32, 1000000, 36, 1000)
          + struct.pack("<IQQiiiII", 8, 1 << 13, 0, 0, 0, 0, 0, 0))
    write("area_sized", "no_plan", bytes([0]) + struct.pack("<IQQiiiII", 8, 0, 0, 0, 0, 0, 0, 0))
    # Writer sequences: name count, fraction bits, precision, then operations.
    for i in range(16):
        ops = bytes([8, rng.randrange(0, 32), rng.randrange(0, 11)])
        ops += bytes([0, 0])  # a root
        ops += bytes(rng.randrange(0, 256) for _ in range(rng.randrange(8, 160)))
        write("xml_writer", "ops_%02d" % i, ops)
    write("xml_writer", "refusals", bytes([0, 31, 10, 0, 1, 1, 0, 0, 7, 0, 0, 0, 10]))
    write("xml_writer", "bad_create", bytes([8, 32, 11]))
    # Rings of 4 slots: filling up, wrapped, one slot mid-write, an empty ring.
    ring_rng = random.Random(11)
    areas = [scene_area(random_scene(ring_rng, objects=i % 3, events=i % 2), ring_rng) for i in range(10)]
    slot_bytes = max(len(a) for a in areas) + 8
    write("ring_consumer", "empty", ring_object(slot_bytes, [None] * 4, 0))
    write("ring_consumer", "two_frames", ring_object(slot_bytes, [(0, areas[0]), (1, areas[1]), None, None], 2))
    wrapped = [(f, areas[f]) for f in (8, 9, 6, 7)]
    write("ring_consumer", "wrapped", ring_object(slot_bytes, wrapped, 10))
    write("ring_consumer", "mid_write", ring_object(slot_bytes, wrapped, 10, odd={2}))
    write("ring_consumer", "one_slot", ring_object(72, [(5, areas[0][:40] if len(areas[0]) > 72 else areas[0])], 6))


if __name__ == "__main__":
    main()
