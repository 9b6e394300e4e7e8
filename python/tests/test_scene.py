"""Scenes, objects and events as Python objects: real units, checks before any change, order,
equality, and views that keep their scene alive."""

import copy
import gc
import math
import re

import pytest

import libscene
from conftest import full_scene

# (frac_bits, value given, value read back): the nearest step, halves away from zero, and the
# ends of a 16-bit field.
CONVERSIONS = [
    (8, 1.5, 1.5),
    (8, 1 / 3, 85 / 256),
    (8, -1 / 512, -1 / 256),
    (8, -128, -128),
    (8, 127.99609375, 127.99609375),
    (0, 2.5, 3),
    (0, -0.5, -1),
    (4, 2047.9375, 2047.9375),
    (15, -1, -1),
]


@pytest.mark.parametrize("frac_bits, given, read", CONVERSIONS)
def test_values_are_real_numbers_at_the_scenes_step(frac_bits, given, read):
    scene = libscene.Scene(frac_bits, time=1)
    scene.add_object(1, box=(given, 0, 0, 0), velocity=(given, given))
    back = libscene.from_xml(libscene.to_xml(scene, precision=10), frac_bits)
    for s in (scene, back):
        (obj,) = s
        assert obj.box.x == read and obj.velocity == (read, read)
        assert s.frac_bits == frac_bits


# What does not fit, or is of the wrong kind: each raises before the scene changes.
REFUSED = [
    (dict(box=(128, 0, 0, 0)), ValueError, r"box x 128\.0 does not fit a 16-bit field at frac_bits 8 \(-128\.0 to 127\.99609375\)"),
    (dict(box=(0, -128.00390625, 0, 0)), ValueError, "box y"),
    (dict(box=(0, 0, math.nan, 0)), ValueError, "box width nan"),
    (dict(box=(0, 0, 0, math.inf)), ValueError, "box height inf"),
    (dict(box=(0, 0, 0)), ValueError, "box takes 4 values, not 3"),
    (dict(box="0000"), TypeError, "box must be a sequence"),
    (dict(box=(0, 0, "1", 0)), TypeError, "box width must be a number"),
    (dict(velocity=(2.0**23, 0)), ValueError, "velocity x .* 32-bit field"),
    (dict(polygon=[(0, 0), (1, 200)]), ValueError, "point y 200"),
    (dict(polygon=[(0, 0, 0)]), ValueError, "point takes 2 values"),
    (dict(colors=[(1, 2, 3)]), ValueError, "color takes 7 values"),
    (dict(colors=[(0,) * 6 + (300,)]), ValueError, "color coverage 300"),
    (dict(group_id=2**31), ValueError, "group_id 2147483648 is not in"),
    (dict(group_id=1.0), TypeError, "group_id must be an integer"),
    (dict(group_id=True), TypeError, "group_id must be an integer"),
    (dict(classes=[("", 0.5)]), ValueError, "class type '' is not 1 to 63 bytes"),
    (dict(classes=[("x" * 64, 0.5)]), ValueError, "class type 'x+' is not 1 to 63"),
    (dict(classes=[("a\x7f", 0.5)]), ValueError, "without control characters"),
    (dict(classes=[("\udc80", 0.5)]), ValueError, "is not well-formed text"),
    (dict(classes=[("Human", 1.0000001)]), ValueError, "class likelihood 1.0000001 is not in 0 to 1"),
    (dict(classes=[("Human", math.nan)]), ValueError, "class likelihood nan"),
    (dict(classes=[("Human", 0.5)] * 17), ValueError, "at most 16 classes, not 17"),
    (dict(classes=[(1, 0.5)]), TypeError, "class type must be a str"),
    (dict(classes=["Human"]), TypeError, "class must be a sequence"),
]


@pytest.mark.parametrize("values, error, message", REFUSED)
def test_a_value_that_does_not_fit_changes_nothing(values, error, message):
    scene = full_scene()
    before = scene.copy()
    with pytest.raises(error, match=message):
        scene.add_object(99, **values)
    assert scene == before and scene.find(99) is None
    (name, value), = values.items()
    with pytest.raises(error, match=message):
        setattr(scene.objects[0], name, value)
    assert scene == before


@pytest.mark.parametrize("call, error, message", [
    (lambda: libscene.Scene(32), ValueError, "frac_bits 32 is not in 0 to 31"),
    (lambda: libscene.Scene(time=-1), ValueError, "time -1"),
    (lambda: libscene.Scene(time=2**64), ValueError, "time"),
    (lambda: libscene.Scene(pan=2.0**23), ValueError, "pan"),
    (lambda: full_scene().add_object(7), ValueError, "object id 7 is already in the scene"),
    (lambda: full_scene().add_object(-1), ValueError, "object id -1 is negative"),
    (lambda: full_scene().add_event("jump"), ValueError, "action 'jump'"),
    (lambda: full_scene().add_event(4), ValueError, "action 4 is not in 0 to 3"),
    (lambda: full_scene().add_event("split", parts=[1, 2**40]), ValueError, "parts"),
])
def test_scene_level_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_time_takes_the_whole_unsigned_range():
    scene = libscene.Scene(time=2**64 - 1)
    assert scene.time == 2**64 - 1
    assert libscene.from_xml(libscene.to_xml(scene)).time == 2**64 - 1


def test_classes_in_real_terms_best_first(scene):
    person = scene.find(7)
    assert person.classes == [("Human", 0.92), ("Bike", 0.25)]
    assert person.best_class == libscene.Class("Human", 0.92) and person.best_class.type == "Human"
    # Likelihoods are held in single precision: a value reads back as the shortest decimal of it.
    person.classes = [libscene.Class("Face", 1 / 3), ("\u4eba", 0)]
    assert person.classes == [("Face", 0.33333334), ("\u4eba", 0.0)]
    assert scene.find(0).classes is None and scene.find(0).best_class is None
    back = libscene.from_xml(libscene.to_xml(scene))
    assert [o.classes for o in back] == [o.classes for o in scene]
    assert 'type="traffic light"' in libscene.to_xml(scene)
    assert "<class" not in libscene.to_xml(scene, classes=False)


def test_objects_of_a_class_in_order(scene):
    scene.add_object(11, box=(0, 0, 1, 1), classes=[("Human", 0.5)])
    assert [o.id for o in scene.of_class("Human")] == [7, 11]
    assert [o.id for o in scene.of_class("Human", 0.6)] == [7]
    assert scene.of_class("Bike") == [] and scene.of_class("Human\0x") == []


def test_absent_properties_are_none_and_arrays_may_be_present_without_elements(scene):
    bare = scene.find(0)
    assert (bare.box, bare.polygon, bare.velocity) == (None, None, None)
    assert scene.find(3).polygon == []
    assert libscene.Scene().time is None and libscene.Scene().pan is None
    event = scene.add_event("delete")
    assert event.object_id is None and event.parts is None
    event.parts = []
    assert event.parts == []


def test_objects_and_events_come_in_the_order_of_adding_which_is_the_documents(scene):
    assert [o.id for o in scene] == [7, 3, 0] == list(scene.ids())
    assert [e.action_name for e in scene.events] == ["split", "merge", "delete"]
    assert [e.action for e in scene.events] == [libscene.SPLIT, libscene.MERGE, libscene.DELETE]
    assert scene.events[0].parts == [3, 7]
    xml = libscene.to_xml(scene)
    assert re.findall(r'<object id="(\d+)"', xml) == ["7", "3", "0"]
    # Every form gives the scene back in the same order.
    for back in (libscene.from_xml(xml), libscene.from_area(libscene.to_area(scene))):
        assert [o.id for o in back] == [7, 3, 0]
        assert [e.action_name for e in back.events] == ["split", "merge", "delete"]


MUTATIONS = [
    lambda s: setattr(s, "time", 1),
    lambda s: setattr(s, "zoom", 2.00390625),
    lambda s: setattr(s.objects[0], "group_id", 11),
    lambda s: setattr(s.objects[0], "box", (12.5, 40, 8.25, 22.00390625)),
    lambda s: setattr(s.objects[0], "polygon", [(12.5, 40), (20.75, 40)]),
    lambda s: setattr(s.objects[0], "colors", [(0,) * 7]),
    lambda s: setattr(s.objects[1], "polygon", [(0, 0)]),
    lambda s: setattr(s.objects[2], "velocity", (0, 0)),
    lambda s: setattr(s.objects[0], "classes", [("Human", 0.92), ("Bike", 0.26)]),
    lambda s: setattr(s.objects[1], "classes", [("traffic light", 1), ("Human", 1)]),
    lambda s: setattr(s.events[0], "parts", [7, 3]),
    lambda s: setattr(s.events[2], "object_id", 1),
    lambda s: s.add_object(100),
    lambda s: s.add_event("delete"),
]


@pytest.mark.parametrize("mutate", MUTATIONS)
def test_equality_sees_every_value_and_copies_are_independent(scene, mutate):
    other = copy.deepcopy(scene)
    assert other == scene and other is not scene
    mutate(other)
    assert other != scene
    assert full_scene() == scene


def test_equality_needs_the_same_frac_bits_and_is_not_hashable():
    a, b = libscene.Scene(8, time=1), libscene.Scene(4, time=1)
    assert a != b and a != "scene"
    with pytest.raises(TypeError):
        hash(a)


def test_repr_shows_the_values_in_real_units(scene):
    assert repr(scene) == ("Scene(frac_bits=8, time=1718035200040, pan=-32.5, tilt=12.25, "
                           "zoom=2.0, objects=3, events=3)")
    assert repr(scene.find(3)) == ("Object(id=3, box=Box(x=-128.0, y=127.99609375, width=0.0, "
                                   "height=1.0), polygon=[], velocity=Velocity(x=0.0, y=0.0), "
                                   "classes=[Class(type='traffic light', likelihood=1.0)])")
    assert repr(scene.events[0]) == "Event('split', object_id=5, parts=[3, 7])"


def test_views_keep_their_scene_alive():
    obj = libscene.Scene(time=1).add_object(1, box=(1, 2, 3, 4))
    event = libscene.Scene().add_event("merge", parts=[1, 2])
    gc.collect()
    [libscene.Scene().add_object(2, box=(9, 9, 9, 9)) for _ in range(100)]  # reuse freed memory
    assert obj.box == (1, 2, 3, 4) and event.parts == [1, 2]
    assert event.involves(2) and not event.involves(3)


def test_foreign_objects_are_refused():
    with pytest.raises(TypeError, match="expected a libscene.Scene, not str"):
        libscene.to_xml("<scene/>")
    with pytest.raises(TypeError):
        libscene.to_area(full_scene().objects[0])
    for record in (libscene.Object, libscene.Event):
        with pytest.raises(TypeError):
            record()


@pytest.mark.parametrize("cls, calls", [
    (libscene.Scene, [len, repr, lambda s: s.frac_bits, lambda s: s.add_object(1), libscene.to_xml,
                      libscene.Scene.boxes, lambda s: s == libscene.Scene() or s.copy()]),
    (libscene.Object, [repr, lambda o: o.box, lambda o: setattr(o, "box", (0, 0, 0, 0))]),
    (libscene.Event, [repr, lambda e: e.parts, lambda e: e.involves(1)]),
    (libscene.Ring, [repr, lambda r: r.read(0), lambda r: r.cursor, next, lambda r: r.close()]),
    (libscene.History, [lambda h: h.count(), lambda h: h.close()]),
    (libscene.HistoryQuery, [next]),
])
def test_an_instance_made_without_its_constructor_is_refused_not_read(cls, calls):
    empty = cls.__new__(cls)
    for call in calls:
        with pytest.raises(TypeError):
            call(empty)
