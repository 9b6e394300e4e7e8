"""numpy views against the object attributes, and scenes made from arrays in one call."""

import math

import numpy as np
import pytest

import libscene
from conftest import full_scene


def test_views_hold_what_the_attributes_hold(scene):
    ids, boxes, velocities, classes = scene.ids(), scene.boxes(), scene.velocities(), scene.classes()
    assert classes.shape == (len(scene),) and classes["likelihood"].dtype == np.float32
    assert ids.dtype == np.int32 and ids.shape == (len(scene),)
    assert boxes.dtype == np.float64 and boxes.shape == (len(scene), 4)
    assert velocities.shape == (len(scene), 2)
    for i, obj in enumerate(scene):
        assert ids[i] == obj.id
        for row, value in ((boxes[i], obj.box), (velocities[i], obj.velocity)):
            if value is None:
                assert np.isnan(row).all()
            else:
                assert tuple(row) == tuple(value)
        if obj.best_class is None:
            assert classes[i]["type"] == "" and np.isnan(classes[i]["likelihood"])
        else:
            assert classes[i]["type"] == obj.best_class.type
            assert classes[i]["likelihood"] == np.float32(obj.best_class.likelihood)


def test_an_empty_scene_gives_empty_arrays_of_the_same_shapes():
    scene = libscene.Scene()
    assert scene.ids().shape == (0,) and scene.boxes().shape == (0, 4) == (0, len(scene.classes()) + 4)
    assert scene.velocities().shape == (0, 2)


def test_a_detectors_arrays_become_a_scene_and_come_back():
    rng = np.random.default_rng(7)
    boxes = rng.uniform(0, 100, size=(50, 4)).astype(np.float32)
    ids = np.arange(1000, 1050, dtype=np.uint16)
    velocities = rng.uniform(-5, 5, size=(50, 2))
    scene = libscene.Scene.from_arrays(ids, boxes, velocities=velocities, frac_bits=8, time=42,
                                       pan=1.5)
    assert (scene.time, scene.pan, scene.frac_bits) == (42, 1.5, 8)
    assert list(scene.ids()) == list(ids)
    # Each value is the nearest step of 1/256.
    assert np.array_equal(scene.boxes(), np.round(boxes.astype(np.float64) * 256) / 256)
    assert np.abs(scene.velocities() - velocities).max() <= 1 / 512
    assert libscene.from_area(libscene.to_area(scene)) == scene
    objects = scene.objects
    assert objects[3].id == 1003 and objects[3].box == tuple(scene.boxes()[3])


def test_a_detectors_classes_in_one_call_and_a_count_per_class():
    labels = np.array(["Human", "Vehicle", "", "Human", "\u00e9t\u00e9"])
    scores = np.array([0.9, 0.75, 0.0, 0.5, 1.0], dtype=np.float32)
    scene = libscene.Scene.from_arrays(np.arange(5), np.ones((5, 4)), classes=(labels, scores))
    assert scene.objects[2].classes is None
    assert [o.best_class for o in scene if o.best_class] == [
        ("Human", 0.9), ("Vehicle", 0.75), ("Human", 0.5), ("\u00e9t\u00e9", 1.0)]
    classes = scene.classes()
    assert list(classes["type"]) == list(labels)
    types, counts = np.unique(classes["type"][classes["type"] != ""], return_counts=True)
    assert dict(zip(types, counts)) == {"Human": 2, "Vehicle": 1, "\u00e9t\u00e9": 1}
    # The view goes back in as it came out.
    assert libscene.Scene.from_arrays(scene.ids(), scene.boxes(), classes=classes) == scene


def test_lists_are_arrays_too():
    scene = libscene.Scene.from_arrays([3, 1], [[1, 2, 3, 4], [5, 6, 7, 8]])
    assert [o.id for o in scene] == [3, 1] and scene.objects[1].box == (5, 6, 7, 8)
    assert scene.velocities().shape == (2, 2) and np.isnan(scene.velocities()).all()


@pytest.mark.parametrize("ids, boxes, velocities, error, message", [
    ([1, 2], [[0, 0, 0, 0], [0, 0, 128, 0]], None, ValueError,
     r"boxes\[1, 2\] 128\.0 does not fit a 16-bit field"),
    ([1], [[0, 0, math.nan, 0]], None, ValueError, r"boxes\[0, 2\] nan"),
    ([1, 2], [[0, 0, 0, 0]], None, ValueError, r"boxes must have the shape \(2, 4\), not \(1, 4\)"),
    ([1], [0, 0, 0, 0], None, ValueError, r"shape \(1, 4\), not \(4,\)"),
    ([1], None, [[0, 2.0**23]], ValueError, r"velocities\[0, 1\]"),
    ([1, 1], None, None, ValueError, "ids hold 1 twice"),
    ([1, -1], None, None, ValueError, r"ids\[1\] -1 is not in 0 to 2147483647"),
    ([2**31], None, None, ValueError, r"ids\[0\] 2147483648"),
    ([1.0], None, None, TypeError, "ids must be a one-dimensional array of integers"),
    ([[1]], None, None, TypeError, "one-dimensional"),
    ([1], [["a", 0, 0, 0]], None, ValueError, "could not convert"),
])
def test_arrays_that_do_not_fit_give_no_scene(ids, boxes, velocities, error, message):
    with pytest.raises(error, match=message):
        libscene.Scene.from_arrays(ids, boxes, velocities=velocities)


@pytest.mark.parametrize("classes, error, message", [
    ((["Human", "Face"], [0.5]), ValueError, r"class likelihoods must have the shape \(2,\)"),
    ((["Human"], [0.5]), ValueError, r"class types must have the shape \(2,\)"),
    ((["Human", "x" * 64], [0.5, 0.5]), ValueError, r"classes\[1\]: class type"),
    ((["Human", "Face"], [0.5, 2]), ValueError, r"classes\[1\]: class likelihood 2\.0"),
    ("Human", TypeError, "classes must be a sequence"),
])
def test_classes_that_do_not_fit_give_no_scene(classes, error, message):
    with pytest.raises(error, match=message):
        libscene.Scene.from_arrays([1, 2], classes=classes)


def test_frac_bits_of_from_arrays_are_checked():
    with pytest.raises(ValueError, match="frac_bits 40"):
        libscene.Scene.from_arrays([1], frac_bits=40)
    assert libscene.Scene.from_arrays([1], [[1000, 0, 0, 0]], frac_bits=4).boxes()[0, 0] == 1000
    assert full_scene().boxes().shape == (3, 4)
