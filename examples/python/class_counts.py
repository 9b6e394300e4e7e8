#!/usr/bin/env python3
"""Reads a frame ring and prints, for each frame, how many objects of each class it holds
(their best class), one line per frame:

    frame 41: Bike 1, Human 2, Vehicle 2

Usage: class_counts.py RING [--frames N] [--timeout SECONDS]
  Stops after N frames (0: no limit), when no frame comes within the timeout, or on Ctrl-C."""

import argparse

import numpy as np

import libscene


def counts(scene):
    """The number of objects of each best class; objects without classes are not counted."""
    types = scene.classes()["type"]
    names, numbers = np.unique(types[types != ""], return_counts=True)
    return dict(zip(names.tolist(), numbers.tolist()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ring")
    parser.add_argument("--frames", type=int, default=0, help="frames to read, 0: no limit")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds to wait for a frame (default: no limit)")
    args = parser.parse_args()
    read = 0
    try:
        with libscene.Ring(args.ring, timeout=args.timeout) as ring:
            for scene in ring:
                found = counts(scene)
                text = ", ".join(f"{name} {number}" for name, number in sorted(found.items()))
                print(f"frame {ring.cursor - 1}: {text or 'nothing'}", flush=True)
                read += 1
                if read == args.frames:
                    break
            if ring.lost:
                print(f"{ring.lost} frames went by unread")
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
