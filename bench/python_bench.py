#!/usr/bin/env python3
"""The Python module against the standard library and against the C calls alone.

Parse: libscene.from_xml of the typical and busy documents, against xml.etree.ElementTree with
the Python code that turns the tree into numbers (every value the scene holds, as floats and
ints), and against scene_deserialize alone (the C side, measured by scene_bench_python_c).
Ring to numpy: Ring.read() of a published frame and Scene.boxes(), against the same C calls with
the boxes written into a buffer of doubles. Before anything is timed, both Python sides are
checked to give the same numbers.

Goals: from_xml at least 20 times as fast as ElementTree on the busy scene; the Python overhead
per frame of the ring-to-numpy path (Python time less C time) at most twice the C time.

Usage: python_bench.py BUILD_DIR   (the bench build: python/ holds the module, bench/ the rest)
Environment: LIBSCENE_BENCH_REPETITIONS (default 9)."""

import json
import os
import subprocess
import sys
import timeit
import xml.etree.ElementTree as ET

SCENES = ["typical", "busy"]
FRAC_BITS = 8
GOAL_ETREE = 20.0
GOAL_OVERHEAD = 2.0


def etree_numbers(text):
    """Every value of the document as numbers, as Python code over ElementTree would get them."""
    frame = ET.fromstring(text)[0]
    scene = {"time": int(frame.get("time")), "objects": [], "events": []}
    for name in ("pan", "tilt", "zoom"):
        if name in frame.attrib:
            scene[name] = float(frame.get(name))
    for child in frame:
        if child.tag.endswith("object"):
            obj = {"id": int(child.get("id")), "polygon": [], "colors": []}
            if "groupId" in child.attrib:
                obj["group_id"] = int(child.get("groupId"))
            for part in child:
                tag, a = part.tag.rsplit("}", 1)[-1], part.attrib
                if tag == "box":
                    obj["box"] = (float(a["x"]), float(a["y"]), float(a["width"]),
                                  float(a["height"]))
                elif tag == "polygon":
                    obj["polygon"] = [(float(p.get("x")), float(p.get("y"))) for p in part]
                elif tag == "velocity":
                    obj["velocity"] = (float(a["x"]), float(a["y"]))
                elif tag == "colorYCbCr":
                    obj["colors"].append(tuple(float(a[k]) for k in (
                        "y", "cb", "cr", "yDev", "cbDev", "crDev", "coverage")))
            scene["objects"].append(obj)
        else:
            scene["events"].append((child.tag.rsplit("}", 1)[-1], int(child.get("id")),
                                    [int(p.get("id")) for p in child]))
    return scene


def median_seconds(call, repetitions):
    """The median over repetitions of the time per call, each repetition about 0.2 s."""
    number = max(1, int(0.2 / max(timeit.timeit(call, number=3) / 3, 1e-9)))
    times = sorted(timeit.repeat(call, number=number, repeat=repetitions))
    return times[len(times) // 2] / number


def c_side(build, repetitions):
    """{(operation, scene): median CPU seconds} of scene_bench_python_c."""
    out = subprocess.run(
        [os.path.join(build, "bench", "scene_bench_python_c"), "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            op, scene = b["run_name"].split("/")[:2]
            results[(op, scene)] = b["cpu_time"] * scale[b["time_unit"]]
    return results


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    sys.path.insert(0, os.path.join(build, "python"))
    import libscene  # noqa: E402 (the module of this build)

    repetitions = int(os.environ.get("LIBSCENE_BENCH_REPETITIONS", "9"))
    docs = {name: open(os.path.join(build, "bench", "docs", f"{name}.xml"), "rb").read()
            for name in SCENES}
    c = c_side(build, repetitions)
    ring_name = f"/libscene-bench-py-{os.getpid()}"
    rows, failed = [], []
    for name, text in docs.items():
        # Both sides give the same numbers before they are timed, libscene's at the nearest step
        # of its fraction bits.
        scene, numbers = libscene.from_xml(text, FRAC_BITS), etree_numbers(text)
        step = 2.0 ** -FRAC_BITS
        for obj, read in zip(scene, numbers["objects"]):
            pairs = list(zip(obj.box, read["box"])) + [
                (a, b) for p, q in zip(obj.polygon, read["polygon"]) for a, b in zip(p, q)]
            assert obj.id == read["id"] and len(obj.polygon) == len(read["polygon"]), name
            assert all(abs(a - b) <= step / 2 for a, b in pairs), name
        assert len(scene) == len(numbers["objects"]) and len(scene.events) == len(numbers["events"])
        etree = median_seconds(lambda: etree_numbers(text), repetitions)
        ours = median_seconds(lambda: libscene.from_xml(text, FRAC_BITS), repetitions)
        parse_c = c[("BM_PythonC_Deserialize", name)]

        with libscene.Ring.create(ring_name, 4, 65536) as producer, \
                libscene.Ring(ring_name, timeout=0) as consumer:
            frame = producer.publish(scene)

            def ring_to_boxes():
                consumer.cursor = frame
                return consumer.read().boxes()

            assert (ring_to_boxes() == scene.boxes()).all()
            ring = median_seconds(ring_to_boxes, repetitions)
        libscene.Ring.unlink(ring_name)
        ring_c = c[("BM_PythonC_RingToBoxes", name)]
        rows.append((name, etree, ours, parse_c, ring, ring_c))
        if name == "busy" and etree / ours < GOAL_ETREE:
            failed.append(f"from_xml on busy is {etree / ours:.1f} times ElementTree")
        if (ring - ring_c) / ring_c > GOAL_OVERHEAD:
            failed.append(f"ring to numpy on {name}: overhead {(ring - ring_c) / ring_c:.2f} x C")

    print("Python: scene XML to numbers, and a ring frame to numpy boxes (median microseconds)")
    print(f"{'scene':8} {'ElementTree':>11} {'from_xml':>9} {'C':>8} {'ET/ours':>8} "
          f"{'py/C':>6} | {'read+boxes':>10} {'C':>7} {'overhead/C':>10}")
    for name, etree, ours, parse_c, ring, ring_c in rows:
        print(f"{name:8} {etree * 1e6:11.1f} {ours * 1e6:9.1f} {parse_c * 1e6:8.1f} "
              f"{etree / ours:8.1f} {ours / parse_c:6.2f} | {ring * 1e6:10.2f} {ring_c * 1e6:7.2f} "
              f"{(ring - ring_c) / ring_c:10.2f}")
    print(f"goals: ET/ours >= {GOAL_ETREE:g} on busy; overhead/C <= {GOAL_OVERHEAD:g}: "
          + ("met" if not failed else "MISSED: " + "; ".join(failed)))


if __name__ == "__main__":
    main()
