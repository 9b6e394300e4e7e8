#!/usr/bin/env python3
"""Prints the table of a scene_bench run from its JSON output: median throughputs, the ratios of
ours against the peers with their goals, and the cost per object of the scaling series.

Usage: report.py BENCH_JSON
"""

import json
import sys

OURS = "libscene"
DOCUMENTS = ["typical", "busy", "large", "long_polygon"]
SCALING = [10, 100, 1000, 10_000, 100_000]
# scale_10000 with identifiers chosen to collide in a hash table, measured beside it.
COLLIDING = "colliding_10000"
# typical and busy with 1 and 3 classes on every object, and the document each extends.
CLASSES = {f"{base}_classes{n}": base for base in ("typical", "busy") for n in (1, 3)}
OPERATIONS = [  # (benchmark, title, sides in table order)
    ("BM_SceneXml_Serialize", "scene_serialize against the peer writers",
     [OURS, "pugixml", "tinyxml2", "libxml2"]),
    ("BM_SceneXml_Deserialize", "scene_deserialize against the peer readers",
     [OURS, "pugixml", "libxml2_sax", "expat"]),
    ("BM_Area_CopyToArea", "scene_copy_to_area against the peer writers",
     [OURS, "packed", "flatbuffers", "memcpy"]),
    ("BM_Area_CopyFromArea", "scene_copy_from_area against the peer readers",
     [OURS, "packed", "flatbuffers"]),
    ("BM_Area_CopyFromAreaSized", "scene_copy_from_area_sized against the verified FlatBuffers reader",
     [OURS, "flatbuffers"]),
    ("BM_Area_Length", "scene_area_length against the FlatBuffers verifier",
     [OURS, "flatbuffers"]),
    ("BM_OnvifXml_Serialize", "onvif_serialize next to scene_serialize (each its own document)",
     [OURS, "scene_serialize"]),
    ("BM_OnvifXml_Read", "the ONVIF reader next to scene_deserialize (each its own document)",
     [OURS, "scene_deserialize"]),
]


def load(path):
    """{(op, side, document): (median CPU seconds, median bytes per second, objects)}

    CPU time, as Google Benchmark's throughputs use: on a shared machine it leaves out the time
    the process waited for a core."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    results = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        op, side, document = b["run_name"].split("/")[:3]
        seconds = b["cpu_time"] * scale[b.get("time_unit", "ns")]
        results[(op, side, document)] = (seconds, b.get("bytes_per_second", 0.0), b.get("objects", 0))
    return results, data.get("context", {})


def mbps(value):
    return f"{value / 1e6:9.1f}"


def throughput_tables(results):
    documents = DOCUMENTS + [f"scale_{n}" for n in SCALING] + [COLLIDING] + list(CLASSES)
    for op, title, sides in OPERATIONS:
        present = [d for d in documents if (op, OURS, d) in results or any((op, s, d) in results for s in sides)]
        if not present:
            continue
        print(f"\n{title}: median throughput, MB/s ({'document' if 'Xml' in op else 'area'} bytes per second)")
        width = max([16] + [len(d) + 2 for d in present])
        print(f"  {'':12}" + "".join(f"{d:>{width}}" for d in present))
        for side in sides:
            cells = [results.get((op, side, d)) for d in present]
            print(f"  {side:12}" + "".join(f"{mbps(c[1]):>{width}}" if c else f"{'-':>{width}}"
                                          for c in cells))


def ratio_rows(results):
    """(target, document, ratio, goal text, met) for every goal of the issue."""
    rows = []

    def time(op, side, d):
        r = results.get((op, side, d))
        return r[0] if r else None

    for d in DOCUMENTS + [f"scale_{n}" for n in SCALING]:
        ours = time("BM_SceneXml_Serialize", OURS, d)
        peers = [time("BM_SceneXml_Serialize", s, d) for s in ("pugixml", "tinyxml2", "libxml2")]
        peers = [p for p in peers if p]
        # Three times the fastest peer on the typical and busy documents, twice over the series.
        limit = 3.0 if d in ("typical", "busy") else 2.0 if d.startswith("scale_") else None
        if ours and peers and limit:
            rows.append(("scene_serialize / fastest peer writer, throughput", d, min(peers) / ours,
                         f">= {limit:.2f}", min(peers) / ours >= limit))
    for d in DOCUMENTS + [f"scale_{n}" for n in SCALING]:
        ours, peer = time("BM_SceneXml_Deserialize", OURS, d), time("BM_SceneXml_Deserialize", "pugixml", d)
        if ours and peer:
            # Twice the peer on the documents of many small elements, 1.5 times elsewhere.
            limit = 2.0 if d in ("typical", "busy", "large") else 1.5
            rows.append(("scene_deserialize / pugixml + from_chars, throughput", d, peer / ours, f">= {limit:.2f}",
                         peer / ours >= limit))
    # Chosen identifiers cost no more than sequential ones: the same throughput within a fifth.
    colliding = results.get(("BM_SceneXml_Deserialize", OURS, COLLIDING))
    sequential = results.get(("BM_SceneXml_Deserialize", OURS, "scale_10000"))
    if colliding and sequential:
        share = colliding[1] / sequential[1]
        rows.append(("scene_deserialize colliding / sequential ids, MB/s", COLLIDING, share, ">= 0.80",
                     share >= 0.8))
    # Classes: one per object costs the XML writer and reader at most 15% over the same document
    # without, and with classes both stay ahead of every peer on the same documents.
    for op, name in (("BM_SceneXml_Serialize", "scene_serialize"),
                     ("BM_SceneXml_Deserialize", "scene_deserialize")):
        for d, base in CLASSES.items():
            with_classes, without = time(op, OURS, d), time(op, OURS, base)
            if with_classes and without and d.endswith("1"):
                rows.append((f"{name} with 1 class / without, time", d, with_classes / without,
                             "<= 1.15", with_classes / without <= 1.15))
            peers = [time(op, side, d) for side in dict((o[0], o[2]) for o in OPERATIONS)[op][1:]]
            peers = [p for p in peers if p]
            if with_classes and peers:
                rows.append((f"{name} / fastest peer, throughput", d, min(peers) / with_classes,
                             ">= 1.00", min(peers) / with_classes >= 1.0))
    # The area reader within 1.3 times the packed reader on the typical scene, 1.5 elsewhere.
    goals = [("BM_Area_CopyToArea", "packed", "scene_copy_to_area / packed writer, time", {}, 1.25),
             ("BM_Area_CopyFromArea", "packed", "scene_copy_from_area / packed reader, time",
              {"typical": 1.3}, 1.5)]
    for op, side, text, limits, default in goals:
        for d in DOCUMENTS + [f"scale_{n}" for n in SCALING]:
            ours, peer = time(op, OURS, d), time(op, side, d)
            limit = limits.get(d, default)
            if ours and peer:
                rows.append((text, d, ours / peer, f"<= {limit:.2f}", ours / peer <= limit))
    for d in DOCUMENTS + [f"scale_{n}" for n in SCALING]:
        ours, peer = time("BM_Area_Length", OURS, d), time("BM_Area_Length", "flatbuffers", d)
        if ours and peer:
            rows.append(("FlatBuffers verifier / scene_area_length, time", d, peer / ours, ">= 3.00",
                         peer / ours >= 3.0))
    return rows


def orientation_rows(results):
    """Ratios the issue gives for orientation, without a goal of ours."""
    rows = []
    for side in ("packed", "flatbuffers"):
        for d in ("typical", "busy"):
            a, b = results.get(("BM_Area_CopyToArea", side, d)), results.get(("BM_Area_CopyToArea", "memcpy", d))
            if a and b:
                rows.append((f"{side} area writer / memcpy, time", d, a[0] / b[0]))
    for op in ("BM_SceneXml_Serialize", "BM_SceneXml_Deserialize", "BM_Area_CopyToArea",
               "BM_Area_CopyFromArea", "BM_Area_CopyFromAreaSized"):
        for d, base in CLASSES.items():
            if d.endswith("1"):
                continue
            a, b = results.get((op, OURS, d)), results.get((op, OURS, base))
            if a and b:
                rows.append((f"{op[3:]} with 3 classes / without, time", d, a[0] / b[0]))
    for op in ("BM_Area_CopyToArea", "BM_Area_CopyFromArea", "BM_Area_CopyFromAreaSized"):
        for d, base in CLASSES.items():
            if not d.endswith("1"):
                continue
            a, b = results.get((op, OURS, d)), results.get((op, OURS, base))
            if a and b:
                rows.append((f"{op[3:]} with 1 class / without, time", d, a[0] / b[0]))
    for op, peer, text in (("BM_OnvifXml_Serialize", "scene_serialize", "onvif_serialize / scene_serialize, time"),
                           ("BM_OnvifXml_Read", "scene_deserialize", "ONVIF reader / scene_deserialize, time")):
        for d in DOCUMENTS + [f"scale_{n}" for n in SCALING]:
            a, b = results.get((op, OURS, d)), results.get((op, peer, d))
            if a and b:
                rows.append((text, d, a[0] / b[0]))
    return rows


# The spread of the cost per object that an operation of ours may have over the scaling series,
# and the sizes it is taken over; the others have 1.5 from 100 objects up.
SPREAD_GOALS = {"BM_SceneXml_Deserialize": (1.3, SCALING), "BM_SceneXml_Serialize": (1.3, SCALING)}


def scaling_table(results):
    """Time per object over the scaling series, and its spread against the goal."""
    rows = []
    for op, _, sides in OPERATIONS:
        for side in sides:
            costs = {}
            for n in SCALING:
                r = results.get((op, side, f"scale_{n}"))
                if r:
                    costs[n] = r[0] / n
            if costs:
                rows.append((op, side, costs))
    if not rows:
        return [], True
    print("\nCost per object over the scaling series, ns (goal: spread from 100 to 100,000 objects <= 1.50;"
          " scene_serialize and scene_deserialize from 10 objects, <= 1.30)")
    print(f"  {'operation':26}{'side':13}" + "".join(f"{n:>10}" for n in SCALING) + f"{'spread':>9}")
    all_met = True
    verdicts = []
    for op, side, costs in rows:
        limit, sizes = SPREAD_GOALS.get(op, (1.5, SCALING[1:]))
        linear = [costs[n] for n in sizes if n in costs]
        spread = max(linear) / min(linear) if len(linear) > 1 else float("nan")
        # The ONVIF form is shown for orientation; the goals are those of the scene XML and area.
        goal = side == OURS and len(linear) > 1 and not op.startswith("BM_OnvifXml")
        met = spread <= limit
        if goal:
            all_met &= met
            verdicts.append((op, spread, met))
        cells = "".join(f"{costs[n] * 1e9:10.1f}" if n in costs else f"{'-':>10}" for n in SCALING)
        mark = ("  met" if met else "  MISSED") if goal else ""
        print(f"  {op[3:]:26}{side:13}{cells}{spread:9.2f}{mark}")
    return verdicts, all_met


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    results, context = load(sys.argv[1])
    print(f"scene_bench on {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"{context.get('date', '')}; medians of the repetitions, CPU time")
    throughput_tables(results)
    rows = ratio_rows(results)
    if rows:
        print("\nRatios against their goals")
        print(f"  {'ratio':52}{'document':>17}{'value':>9}{'goal':>10}")
        for text, d, value, goal, met in rows:
            print(f"  {text:52}{d:>17}{value:9.2f}{goal:>10}  {'met' if met else 'MISSED'}")
    orientation = orientation_rows(results)
    if orientation:
        print("\nFor orientation (no goal)")
        for text, d, value in orientation:
            print(f"  {text:52}{d:>17}{value:9.2f}")
    verdicts, scaling_met = scaling_table(results)
    missed = [r for r in rows if not r[4]] + [v for v in verdicts if not v[2]]
    print(f"\n{len(rows) + len(verdicts) - len(missed)} of {len(rows) + len(verdicts)} goals met"
          + ("" if not missed else f"; missed: {len(missed)}"))


if __name__ == "__main__":
    main()
