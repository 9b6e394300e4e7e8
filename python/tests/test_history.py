"""The history store from Python: frames recorded and found again by time, place, class and
object, against the scenes recorded, and the refusals."""

import pytest

import libscene


def frame(time, x):
    """A scene at time with object 7 (a Human, its box at x) and object 9 (no class)."""
    scene = libscene.Scene(frac_bits=4)
    scene.time = time
    human = scene.add_object(7)
    human.box = libscene.Box(x, 0, 10, 10)
    human.classes = [("Human", 0.75)]
    other = scene.add_object(9)
    other.box = libscene.Box(500, 500, 5, 5)
    return scene


def test_recorded_frames_are_found_by_time_place_class_and_object(tmp_path):
    path = str(tmp_path / "feed.db")
    scenes = [frame(1000 + 40 * i, 10 * i) for i in range(10)]
    with libscene.History(path, record=True) as history:
        history.configure(batch_ms=50)
        for scene in scenes:
            history.record("cam1", scene)
    history = libscene.History(path)
    everything = list(history.query())
    assert [m.time for m in everything] == [s.time for s in scenes]
    assert all(libscene.to_xml(m.scene) == libscene.to_xml(s) for m, s in zip(everything, scenes))
    assert everything[0].source == "cam1"
    assert [o.id for o in everything[0].objects] == [7, 9]

    found = list(history.query(region=(30, 0, 5, 5), class_type="Human", min_likelihood=0.7))
    assert [m.time for m in found] == [1080, 1120]  # boxes at 20..30 and 30..40 touch or overlap
    match = found[0].objects[0]
    assert match == libscene.HistoryObject(7, libscene.Box(20, 0, 10, 10),
                                           libscene.Class("Human", 0.75))
    assert history.count(id=9, start=1040, stop=1200) == 4
    assert history.count(class_type="Human", min_likelihood=0.8) == 0
    assert history.count(start=1200, stop=1100) == 0
    assert len(list(history.query(limit=3))) == 3
    assert history.last_time("cam1") == 1360
    assert history.last_time("cam2") is None
    history.close()
    with pytest.raises(ValueError, match="closed"):
        history.count()


def test_refusals_carry_the_library_line(tmp_path):
    path = tmp_path / "not.db"
    path.write_text("a text file, long enough to be looked at as a database would be\n" * 2)
    with pytest.raises(ValueError, match="is not a scene history database"):
        libscene.History(str(path))
    with libscene.History(str(tmp_path / "feed.db"), record=True):
        with pytest.raises(ValueError, match="another recorder is recording into it"):
            libscene.History(str(tmp_path / "feed.db"), record=True)
    reader = libscene.History(str(tmp_path / "feed.db"))
    with pytest.raises(ValueError, match="is not open for recording"):
        reader.record("cam1", frame(0, 0))
