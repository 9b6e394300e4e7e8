"""Every outside form against the C library's own results, round trips, and hostile input from
the tree's corpora: a scene or the documented exception, never a crash."""

import json
import mmap
import numpy as np
import pytest

import libscene
from conftest import SOURCE_DIR, full_scene, run_tool


def moving_scene():
    """Every object with box, polygon and velocity, so that an area carries all of it."""
    scene = full_scene()
    for obj in scene:
        obj.box, obj.velocity, obj.polygon = (1, 2, 3, 4), (-1.5, 2), [(1, 1), (2, 2)]
    return scene


# ---- Against the C results ---------------------------------------------------------------------

def test_each_form_gives_the_c_tools_bytes(demo_files):
    xml = (demo_files / "frame.xml").read_bytes()
    area = (demo_files / "frame.area").read_bytes()
    scene = libscene.from_xml(xml)
    assert libscene.from_area(area) == scene
    assert libscene.to_area(scene) == area
    assert libscene.to_xml(libscene.from_area(area)).encode() == xml
    onvif = (demo_files / "frame.onvif").read_text()
    assert libscene.to_onvif(scene, image=(100, 100)) == onvif
    assert libscene.from_onvif(onvif, image=(100, 100)) == [scene]


def test_attributes_are_the_values_the_c_tool_lists(scenetool, demo_files):
    listing = json.loads(run_tool(scenetool, "dump", "--json", "frame.xml", cwd=demo_files,
                                  capture_output=True).stdout)
    scene = libscene.from_xml((demo_files / "frame.xml").read_bytes())
    assert (scene.frac_bits, scene.time, scene.pan, scene.tilt, scene.zoom) == tuple(
        listing[k] for k in ("frac_bits", "time", "pan", "tilt", "zoom"))
    assert len(scene) == len(listing["objects"])
    for obj, listed in zip(scene, listing["objects"]):
        assert (obj.id, obj.group_id) == (listed["id"], listed["group_id"])
        assert obj.box._asdict() == listed["box"]
        assert obj.velocity._asdict() == listed["velocity"]
        assert [p._asdict() for p in obj.polygon] == listed["polygon"]
        assert [c._asdict() for c in obj.colors] == listed["colors"]
    for event, listed in zip(scene.events, listing["events"]):
        assert (event.action_name, event.object_id) == (listed["action"], listed["object_id"])
        # The listing shows the parts as the document holds them, the last one first.
        assert event.parts == (listed["parts"][::-1] if "parts" in listed else None)


# ---- Round trips -------------------------------------------------------------------------------

def test_round_trips_through_every_form():
    scene = moving_scene()
    assert libscene.from_xml(libscene.to_xml(scene, precision=10)) == scene
    assert libscene.from_area(libscene.to_area(scene)) == scene
    back = libscene.from_onvif(libscene.to_onvif(scene, image=(256, 256)), image=(256, 256))
    assert [o.box for o in back[0]] == [o.box for o in scene]
    assert [o.classes for o in back[0]] == [o.classes for o in scene]


def test_xml_precision_and_refusals():
    scene = libscene.Scene(8, time=1, pan=1 / 3)
    assert 'pan="0.33"' in libscene.to_xml(scene, precision=2)
    with pytest.raises(ValueError, match="precision 11 is not in 0 to 10"):
        libscene.to_xml(scene, precision=11)
    scene.add_event(3)
    with pytest.raises(ValueError, match="action 3"):
        libscene.to_xml(scene)


def test_the_area_carries_what_every_object_holds_unless_told():
    scene = full_scene()
    back = libscene.from_area(libscene.to_area(scene))
    assert [o.box for o in back] == [None] * 3  # one object has no box
    assert [o.colors for o in back] == [o.colors for o in scene]
    with pytest.raises(ValueError, match="an object has no box"):
        libscene.to_area(scene, box=True)
    plain = libscene.to_area(scene, classes=False)
    assert len(plain) < len(libscene.to_area(scene))
    assert [o.classes for o in libscene.from_area(plain)] == [None] * 3
    small = libscene.to_area(moving_scene(), polygon=False)
    assert libscene.from_area(small).objects[0].polygon is None
    assert len(small) < len(libscene.to_area(moving_scene()))


@pytest.mark.parametrize("make", [
    bytearray,
    lambda n: memoryview(bytearray(n)),
    lambda n: np.zeros(n, dtype=np.uint8),
    lambda n: mmap.mmap(-1, n),
])
def test_areas_go_into_and_come_from_any_buffer_without_a_copy(make):
    scene = moving_scene()
    expected = libscene.to_area(scene)
    room = libscene.area_size(scene) + 16
    buffer = make(room)
    assert libscene.to_area(scene, buffer) == len(expected)
    assert bytes(memoryview(buffer)[:len(expected)]) == expected
    assert libscene.from_area(buffer) == scene  # the bytes after the area are not looked at
    assert libscene.from_area(memoryview(buffer)[:len(expected)]) == scene


def test_area_buffers_that_cannot_take_it_are_refused():
    scene = moving_scene()
    with pytest.raises(ValueError, match="the buffer holds 10 bytes; the scene needs"):
        libscene.to_area(scene, bytearray(10))
    with pytest.raises(BufferError):
        libscene.to_area(scene, bytes(libscene.area_size(scene)))
    area = libscene.to_area(scene)
    for cut in (0, 1, len(area) // 2, len(area) - 1):
        with pytest.raises(ValueError, match="no complete scene area"):
            libscene.from_area(area[:cut])
    with pytest.raises(TypeError):
        libscene.from_area("not a buffer")


# ---- Checking and hostile input ----------------------------------------------------------------

DOCUMENT = ('<?xml version="1.0"?>\n<scene xmlns="urn:libscene:scene:1">\n<frame time="1">\n'
            '<object id="4">\n  <box x="1" y="2" width="3" height="4"/>\n</object>\n'
            '</frame>\n</scene>\n')

# (change to the document, findings as (severity, code, line, column, object_id))
CHECKS = [
    ((), []),
    (('height="4"', ""), [("error", 5, 5, 3, 4)]),
    (('height="4"', 'height="4" h="1"'), [("warning", 103, 5, 41, 4)]),
    (('x="1"', 'x="300"'), [("warning", 101, 5, 8, 4)]),
    (("<frame", "<frame pan='x'"), [("warning", 102, 3, 8, None)]),
    (("</scene>", ""), [("error", 1, 9, 1, None)]),
]


@pytest.mark.parametrize("change, findings", CHECKS)
def test_findings_and_parse_errors_name_line_and_column(change, findings):
    text = DOCUMENT.replace(*change) if change else DOCUMENT
    for given in (text, text.encode(), bytearray(text.encode())):
        found = libscene.check_xml(given)
        assert [(f.severity, f.code, f.line, f.column, f.object_id) for f in found] == findings
        errors = [f for f in found if f.severity == "error"]
        if errors:
            with pytest.raises(libscene.ParseError) as refused:
                libscene.from_xml(given)
            e = refused.value
            assert (e.line, e.column, e.reason) == (errors[0].line, errors[0].column,
                                                    errors[0].message)
            assert str(e) == f"{e.line}:{e.column}: {e.reason}" and isinstance(e, ValueError)
        else:
            assert len(libscene.from_xml(given)) == 1


def test_a_nul_byte_is_a_parse_error_where_it_stands():
    with pytest.raises(libscene.ParseError) as refused:
        libscene.from_xml(DOCUMENT.replace("<object", "\0<object").encode())
    assert (refused.value.line, refused.value.column) == (4, 1)


def corpus(name):
    """The inputs of a fuzz target's corpus, or the hostile documents, as bytes."""
    files = sorted((SOURCE_DIR / name).iterdir())
    assert files, name
    return [path.read_bytes() for path in files]


def documents():
    """(frac_bits, precision, text) of the hostile documents and of the XML targets' corpora, whose
    inputs begin with a byte of fraction bits (the round trip's with one of precision too)."""
    for data in corpus("tests/data/hostile"):
        yield 8, 6, data
    for data in corpus("fuzz/corpus/xml_reader"):
        yield data[0] % 32 if data else 0, 6, data[1:]
    for data in corpus("fuzz/corpus/xml_roundtrip"):
        yield (data[0] % 32 if data else 0), (data[1] % 11 if len(data) > 1 else 0), data[2:]


def test_hostile_documents_give_a_scene_or_the_checks_error():
    outcomes = {"scene": 0, "refused": 0}
    for frac_bits, precision, text in documents():
        if b"\0" in text:
            with pytest.raises(libscene.ParseError):
                libscene.from_xml(text, frac_bits)
            continue
        errors = [f for f in libscene.check_xml(text, frac_bits) if f.severity == "error"]
        try:
            scene = libscene.from_xml(text, frac_bits)
        except libscene.ParseError as e:
            assert errors and (e.line, e.column, e.reason) == (
                errors[0].line, errors[0].column, errors[0].message), text
            outcomes["refused"] += 1
        else:
            assert not errors, text
            assert libscene.to_xml(scene, precision).startswith('<?xml version="1.0"?><scene ')
            outcomes["scene"] += 1
    assert min(outcomes.values()) > 100, outcomes


def areas():
    yield from corpus("fuzz/corpus/area")
    # The sized target's inputs begin with a plan of changes: a count, then 6 bytes each.
    for data in corpus("fuzz/corpus/area_sized"):
        yield data[1 + 6 * (data[0] % 5):] if data else data


def test_hostile_areas_give_a_scene_or_value_error():
    outcomes = {"scene": 0, "refused": 0}
    for data in areas():
        try:
            scene = libscene.from_area(data)
        except ValueError:
            outcomes["refused"] += 1
        else:
            scene.boxes(), scene.ids(), repr(scene.objects), repr(scene.events)
            outcomes["scene"] += 1
    assert min(outcomes.values()) > 10, outcomes


def test_hostile_onvif_documents_give_scenes_or_a_parse_error():
    outcomes = {"scenes": 0, "refused": 0}
    # Inputs begin with a byte of fraction bits and one that picks the image.
    for data in corpus("fuzz/corpus/onvif_reader"):
        frac_bits, image, text = (data[0] % 32, data[1], data[2:]) if len(data) > 1 else (0, 0, b"")
        size = None if image == 0 else (1 + image % 16 * 100, 1 + image // 16 * 100)
        try:
            scenes = libscene.from_onvif(text, frac_bits, image=size)
        except libscene.ParseError as e:
            assert e.line >= 1 and e.column >= 1 and e.reason
            outcomes["refused"] += 1
        else:
            assert all(isinstance(s, libscene.Scene) for s in scenes)
            outcomes["scenes"] += 1
    assert min(outcomes.values()) > 10, outcomes


def test_onvif_refusals():
    with pytest.raises(libscene.ParseError, match="1:1"):
        libscene.from_onvif("<scene/>")
    with pytest.raises(ValueError, match="without a time"):
        libscene.to_onvif(libscene.Scene())
    scene = libscene.Scene(time=1)
    scene.add_event("split", object_id=1, parts=[2])
    with pytest.raises(ValueError, match="cannot express"):
        libscene.to_onvif(scene)
    assert libscene.from_onvif(libscene.to_onvif(scene, skip_inexpressible=True))[0].events == []
    with pytest.raises(ValueError, match="image width 0"):
        libscene.to_onvif(scene, image=(0, 10))
