"""Fixtures of the Python suite: the tree's files, the C tool's results, a full scene, ring names.

ctest runs the suite with PYTHONPATH at the built module and LIBSCENE_SOURCE_DIR at the tree;
LIBSCENE_SCENETOOL names the built scenetool when the tools are built."""

import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import libscene

SOURCE_DIR = Path(os.environ["LIBSCENE_SOURCE_DIR"])


def run_python(code, *args, **kwargs):
    """Starts code in a new interpreter (this one, with this environment)."""
    return subprocess.Popen([sys.executable, "-c", code, *args], env=os.environ.copy(), **kwargs)


def finish(process, seconds=30):
    """The process's exit status once it ends; killed (status -9) when it takes longer."""
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


@pytest.fixture(scope="session")
def scenetool():
    tool = os.environ.get("LIBSCENE_SCENETOOL")
    if not tool:
        pytest.skip("scenetool is not built (LIBSCENE_BUILD_TOOLS=OFF)")
    return tool


def run_tool(tool, *args, **kwargs):
    """Runs a program of the build; a sanitized one has its runtime linked in, so the runtime
    that the interpreter was given is not preloaded again."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([tool, *args], env=env, check=True, **kwargs)


@pytest.fixture(scope="session")
def demo_files(scenetool, tmp_path_factory):
    """The C tool's sample frame as scene XML and as an area, and its ONVIF form."""
    out = tmp_path_factory.mktemp("demo")
    run_tool(scenetool, "demo", "--xml", "frame.xml", "--area", "frame.area", cwd=out,
             stdout=subprocess.DEVNULL)
    run_tool(scenetool, "convert", "frame.xml", "frame.onvif", "--to", "onvif", "--image",
             "100x100", cwd=out)
    return out


def full_scene():
    """A scene with every property at F = 8: three objects (one with every property, one with a
    polygon present without points, one without box, polygon or velocity) and an event of each
    action."""
    scene = libscene.Scene(8, time=1718035200040, pan=-32.5, tilt=12.25, zoom=2)
    scene.add_object(7, group_id=10, box=(12.5, 40, 8.25, 22), velocity=(1.5, -0.25),
                     polygon=[(12.5, 40), (20.75, 40), (20.75, 62)],
                     colors=[(81.5, -3.25, 6, 4.5, 1.25, 1, 0.625), (35, 2, -1.5, 3, 0.75, 0.5, 0.375)],
                     classes=[("Human", 0.92), ("Bike", 0.25)])
    scene.add_object(3, box=(-128, 127.99609375, 0, 1), polygon=[], velocity=(0, 0),
                     classes=[("traffic light", 1)])
    scene.add_object(0, group_id=-1, colors=[(1, 2, 3, 4, 5, 6, 7)])
    scene.add_event("split", object_id=5, parts=[3, 7])
    scene.add_event(libscene.MERGE, object_id=7, parts=[7, 0])
    scene.add_event("delete", object_id=0)
    return scene


@pytest.fixture
def scene():
    return full_scene()


@pytest.fixture
def ring_name():
    """A ring name of this test alone, unlinked afterwards."""
    name = f"/libscene-py-{os.getpid()}-{uuid.uuid4().hex[:12]}"
    yield name
    try:
        libscene.Ring.unlink(name)
    except OSError:
        pass
