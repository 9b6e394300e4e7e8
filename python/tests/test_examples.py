"""The examples of examples/python, as a user runs them: a detector's boxes into a ring, and the
count per class that a consumer prints."""

import importlib.util
import subprocess
import sys

import numpy as np

from conftest import SOURCE_DIR, finish

EXAMPLES = SOURCE_DIR / "examples" / "python"


def example(name):
    found = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_detector_publishes_and_the_consumer_counts_its_classes(ring_name):
    producer = subprocess.run([sys.executable, EXAMPLES / "detector_to_ring.py", ring_name,
                               "--frames", "6", "--interval", "0"], capture_output=True, text=True,
                              timeout=60, check=True)
    assert producer.stdout == f"published 6 frames into {ring_name}\n"
    consumer = subprocess.Popen([sys.executable, EXAMPLES / "class_counts.py", ring_name,
                                 "--frames", "6", "--timeout", "10"], stdout=subprocess.PIPE,
                                text=True)
    assert finish(consumer) == 0
    detector, rng = example("detector_to_ring"), np.random.default_rng(1)
    expected = []
    for frame in range(6):
        labels = detector.detect(frame, rng)[2]
        names, numbers = np.unique(labels, return_counts=True)
        expected.append(f"frame {frame}: " +
                        ", ".join(f"{n} {c}" for n, c in zip(names.tolist(), numbers.tolist())))
    assert consumer.stdout.read().splitlines() == expected
