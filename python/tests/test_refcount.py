"""References: 100,000 scenes made and dropped, and 10,000 taken through every form and refused,
leave neither Python objects (the interpreter's count of allocated blocks) nor C records (the
resident set) behind."""

import gc
import os
import sys

import libscene

BAD_XML = b'<?xml version="1.0"?><scene><frame time="1"><object id="1"/></frame></scene>'


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make(number):
    scene = libscene.Scene(8, time=number)
    obj = scene.add_object(number % 1000, box=(1, 2, 3, 4), polygon=[(1, 2)] * 8,
                           colors=[(1,) * 7], velocity=(1, 1))
    scene.add_event("merge", object_id=1, parts=[1, 2, 3])
    return scene, obj


def every_form(number):
    scene, obj = make(number)
    assert libscene.from_xml(libscene.to_xml(scene)) == scene
    assert libscene.from_area(libscene.to_area(scene)) == scene
    scene.boxes(), scene.ids(), obj.polygon, repr(scene.events)
    assert libscene.check_xml(BAD_XML)[0].severity == "error"
    try:
        libscene.from_area(b"\0" * 8)
    except ValueError:
        pass
    try:
        obj.box = (500, 0, 0, 0)
    except ValueError:
        pass


def test_scenes_made_and_dropped_leave_nothing_behind():
    for n in range(5_000):  # allocator pools and caches reach their working size
        every_form(n)
    gc.collect()
    blocks, resident = sys.getallocatedblocks(), resident_bytes()
    for n in range(100_000):
        scene, obj = make(n)
        assert obj.box.width == 3 and scene.boxes().shape == (1, 4)
    for n in range(10_000):
        every_form(n)
    gc.collect()
    # A Python object kept per round would be 100,000 blocks; a scene kept per round, whose
    # records take hundreds of bytes, tens of megabytes.
    assert sys.getallocatedblocks() - blocks < 1000
    assert resident_bytes() - resident < 4 * 1024 * 1024
