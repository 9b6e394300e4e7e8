#!/usr/bin/env python3
"""A detector's boxes into a frame ring: each frame's numpy arrays (boxes, labels, scores)
become one scene in one call, published for any number of consumer processes.

The detector here is a stand-in that moves a few objects across a 1920 x 1080 picture; put a
real one's output in its place. Pixel coordinates up to 2047 need frac_bits 4 (steps of 1/16).

Usage: detector_to_ring.py RING [--frames N] [--interval SECONDS]
  RING is a shared-memory name such as /cam0; it is made, or taken over when it exists.
  Ctrl-C stops; the ring stays for its consumers until `scenetool ring unlink RING`."""

import argparse
import time

import numpy as np

import libscene

LABELS = np.array(["Human", "Vehicle", "Bike"])


def detect(frame, rng):
    """What a detector gives for one frame: boxes (x, y, width, height in pixels), a label and a
    score for each, and the tracker's ids."""
    count = 3 + frame % 4
    ids = np.arange(count)
    x = (40.0 * ids + 7.5 * frame) % 1800
    y = 200.0 + 120.0 * ids
    boxes = np.column_stack([x, y, np.full(count, 64.0), np.full(count, 128.0)])
    labels = LABELS[ids % len(LABELS)]
    scores = rng.uniform(0.5, 1.0, count).astype(np.float32)
    return ids, boxes, labels, scores


def open_ring(name):
    try:
        return libscene.Ring.create(name, slots=64, slot_bytes=65536)
    except FileExistsError:
        return libscene.Ring.take_over(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ring")
    parser.add_argument("--frames", type=int, default=0, help="frames to publish, 0: until Ctrl-C")
    parser.add_argument("--interval", type=float, default=0.04, help="seconds between frames")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    with open_ring(args.ring) as ring:
        frame = 0
        try:
            while args.frames == 0 or frame < args.frames:
                ids, boxes, labels, scores = detect(frame, rng)
                scene = libscene.Scene.from_arrays(ids, boxes, classes=(labels, scores),
                                                   frac_bits=4, time=int(time.time() * 1000))
                ring.publish(scene)
                frame += 1
                time.sleep(args.interval)
        except KeyboardInterrupt:
            pass
    print(f"published {frame} frames into {args.ring}")


if __name__ == "__main__":
    main()
