"""The frame ring from Python: a producer here and a consumer in another process, waits that
release the GIL and end on Ctrl-C or a close, and the refusals."""

import json
import signal
import threading
import time

import pytest

import libscene
from conftest import finish, full_scene, run_python

# Reads count frames and prints each one's XML as the C writer gives it, then its lost count.
CONSUMER = """
import json, sys
import libscene
with libscene.Ring(sys.argv[1], timeout=20) as ring:
    print("ready", flush=True)
    for _, scene in zip(range(int(sys.argv[2])), ring):
        print(json.dumps(libscene.to_xml(scene)), flush=True)
    print(json.dumps({"lost": ring.lost, "cursor": ring.cursor}), flush=True)
"""

# Waits without limit for a frame that never comes, until Ctrl-C.
WAITER = """
import sys
import libscene
ring = libscene.Ring(sys.argv[1])
try:
    print("waiting", flush=True)  # the signal may come before the wait: caught all the same
    ring.read()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def frame(number):
    """A scene whose every property a frame carries."""
    scene = full_scene()
    scene.time = number
    for obj in scene:
        obj.box, obj.velocity, obj.polygon = (number % 100, 1, 2, 3), (number, -1), [(number % 100, 0)]
    return scene


def test_a_consumer_in_another_process_gets_every_frame(ring_name):
    with libscene.Ring.create(ring_name, slots=16, slot_bytes=4096) as producer:
        assert producer.producer and producer.publish(frame(0)) == 0
        consumer = run_python(CONSUMER, ring_name, "6", stdout=-1, text=True)
        try:
            assert consumer.stdout.readline() == "ready\n"
            # Frame 0 was there before the consumer; the others come while it waits.
            sent = [frame(0)] + [frame(n) for n in range(1, 6)]
            for n, scene in enumerate(sent[1:], start=1):
                assert producer.publish(scene) == n
            lines = [consumer.stdout.readline() for _ in range(7)]
        finally:
            status = finish(consumer)
        assert status == 0
    assert [json.loads(line) for line in lines[:6]] == [libscene.to_xml(s) for s in sent]
    assert json.loads(lines[6]) == {"lost": 0, "cursor": 6}


def test_ctrl_c_ends_a_wait(ring_name):
    with libscene.Ring.create(ring_name, slots=2, slot_bytes=1024):
        waiter = run_python(WAITER, ring_name, stdout=-1, text=True)
        try:
            assert waiter.stdout.readline() == "waiting\n"
            waiter.send_signal(signal.SIGINT)
        finally:
            status = finish(waiter)
        assert status == 0 and waiter.stdout.read() == "interrupted\n"


def test_a_wait_releases_the_gil_and_times_out(ring_name):
    with libscene.Ring.create(ring_name, slots=2, slot_bytes=1024), libscene.Ring(ring_name) as ring:
        counted, stop = [0], threading.Event()

        def count():
            while not stop.is_set():
                counted[0] += 1

        thread = threading.Thread(target=count)
        thread.start()
        try:
            assert ring.read(timeout=0.3) is None
        finally:
            stop.set()
            thread.join()
        assert counted[0] > 1000  # the other thread ran while this one waited
        ring.timeout = 0
        assert list(ring) == []


def test_a_close_from_another_thread_ends_the_wait(ring_name):
    with libscene.Ring.create(ring_name, slots=2, slot_bytes=1024):
        ring = libscene.Ring(ring_name)
        errors = []

        def meddle():
            # Once this thread runs while the other one waits, the handle is in use.
            for _ in range(1000):
                try:
                    ring.read(timeout=0)
                except ValueError as e:
                    errors.append(str(e))
                    break
                time.sleep(0.01)
            ring.close()

        thread = threading.Thread(target=meddle)
        thread.start()
        with pytest.raises(ValueError, match="was closed while in use"):
            ring.read(timeout=30)
        thread.join()
        assert errors == [f"the frame ring {ring_name} is in use by another thread"]
        assert ring.closed
        with pytest.raises(ValueError, match="is closed"):
            ring.read()


def test_frames_that_went_by_unread_are_counted(ring_name):
    with libscene.Ring.create(ring_name, slots=4, slot_bytes=4096) as producer:
        for n in range(20):
            producer.publish(frame(n))
        with libscene.Ring(ring_name, timeout=0) as ring:
            assert [s.time for s in ring] == [16, 17, 18, 19]
            assert (ring.lost, ring.cursor) == (16, 20)
            assert ring.latest().time == 19
            ring.cursor = 18
            assert ring.read().time == 18
        with libscene.Ring(ring_name, latest=True, timeout=0) as late:
            assert late.read() is None and late.cursor == 20
        status = producer.status()
        assert (status.slot_count, status.slot_bytes, status.frames) == (4, 4096, 20)
        assert status.producer_running and status.last_frame_age >= 0


def test_refusals(ring_name):
    with pytest.raises(FileNotFoundError):
        libscene.Ring(ring_name)
    with pytest.raises(ValueError, match="slot_bytes 10 is not in 72"):
        libscene.Ring.create(ring_name, 2, 10)
    with pytest.raises((ValueError, OSError)):
        libscene.Ring.create("no/plain/name", 2, 1024)
    with libscene.Ring.create(ring_name + "x", 2, 1024):
        with pytest.raises(ValueError, match="no NUL"):
            libscene.Ring(ring_name + "x\0tail")  # not the ring before the NUL
    libscene.Ring.unlink(ring_name + "x")
    with libscene.Ring.create(ring_name, slots=2, slot_bytes=200) as producer:
        with pytest.raises(FileExistsError):
            libscene.Ring.create(ring_name, 2, 1024)
        with pytest.raises(ValueError, match="a slot of .* holds 200"):
            producer.publish(full_scene())
        with pytest.raises(ValueError, match="an object has no box"):
            producer.publish(full_scene(), box=True)
        with pytest.raises(ValueError, match="open as a producer"):
            producer.read()
        with pytest.raises(ValueError, match="no frames to read"):
            iter(producer)
        with libscene.Ring(ring_name) as consumer:
            with pytest.raises(ValueError, match="open as a consumer"):
                consumer.publish(libscene.Scene())
            with pytest.raises(ValueError, match="timeout must be 0 or more"):
                consumer.read(-1)
        assert consumer.closed and "closed" in repr(consumer)
        with pytest.raises(ValueError, match="is closed"):
            consumer.status()
    with pytest.raises(ValueError, match="is closed"):
        producer.publish(libscene.Scene())
