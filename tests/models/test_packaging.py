"""The model archive: packing a model folder's further files into model.zip and
extracting it again."""
import os
import time
import zipfile

import pytest
from log_capture import collect_logs

from korvantacore.predictor_kit import models

SKIP_PKL = ("Skipping model.pkl since model deployment system already uploads it, and adding it to model.zip can "
            "create ambiguity.")


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.sdk") as handler:
        yield handler


def lines(logs):
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == "korvanta.core.sdk"]


@pytest.fixture
def folder(tmp_path):
    """requirements.txt, model.pkl, cfg/a.txt and cfg/sub/b.txt."""
    root = tmp_path / "m1"
    (root / "cfg" / "sub").mkdir(parents=True)
    (root / "requirements.txt").write_text("pandas\n")
    (root / "model.pkl").write_bytes(b"weights")
    (root / "cfg" / "a.txt").write_text("a")
    (root / "cfg" / "sub" / "b.txt").write_text("b")
    return root


def entries(folder):
    with zipfile.ZipFile(folder / "model.zip") as z:
        return [(i.filename, i.compress_type) for i in z.infolist()]


def test_packing(folder, logs):
    stamp = time.mktime((2024, 1, 2, 3, 4, 6, 0, 0, -1))
    os.utime(folder / "cfg" / "a.txt", (stamp, stamp))
    models.zip(["model.pkl", "requirements.txt", "cfg"], str(folder))
    assert entries(folder) == [("requirements.txt", zipfile.ZIP_STORED), ("cfg/a.txt", zipfile.ZIP_STORED),
                               ("cfg/sub/b.txt", zipfile.ZIP_STORED)]
    assert lines(logs) == [("WARNING", SKIP_PKL), ("INFO", "Added requirements.txt to model.zip"),
                           ("INFO", "Added cfg/a.txt to model.zip"), ("INFO", "Added cfg/sub/b.txt to model.zip")]
    with zipfile.ZipFile(folder / "model.zip") as z:
        info = z.getinfo("cfg/a.txt")
        assert z.read(info) == b"a"
        assert info.external_attr >> 16 == os.stat(folder / "cfg" / "a.txt").st_mode
        assert info.date_time == (2024, 1, 2, 3, 4, 6)


def test_item_forms_and_a_missing_item(folder, logs):
    (folder / "cfg" / "empty" / "deeper").mkdir(parents=True)
    (folder / "nothing-inside").mkdir()
    models.zip(["cfg/sub/b.txt", "./model.pkl", "nothing.txt", "nothing-inside", "model.json", "model.zip"],
               str(folder))
    assert [name for name, _ in entries(folder)] == ["b.txt", "model.pkl"]
    assert lines(logs) == [
        ("INFO", "Added cfg/sub/b.txt to model.zip"), ("INFO", "Added ./model.pkl to model.zip"),
        ("ERROR", f"Item {folder}/nothing.txt does not exist and was skipped."),
        ("WARNING", SKIP_PKL.replace("model.pkl", "model.json")),
        ("WARNING", SKIP_PKL.replace("model.pkl", "model.zip", 1))]


def test_packing_twice_keeps_only_the_second_run(folder, logs):
    models.zip(["requirements.txt", "cfg"], str(folder))
    models.zip([], str(folder))
    assert entries(folder) == []
    models.zip(["requirements.txt"], str(folder))
    assert entries(folder) == [("requirements.txt", zipfile.ZIP_STORED)]
    assert lines(logs).count(("INFO", "Removing existing model.zip")) == 2


def test_two_items_giving_one_name_write_nothing(folder, logs):
    (folder / "a").mkdir()
    (folder / "b").mkdir()
    (folder / "a" / "x.txt").write_text("first")
    (folder / "b" / "x.txt").write_text("second")
    models.zip(["requirements.txt"], str(folder))
    before = (folder / "model.zip").read_bytes()
    for items in (["a/x.txt", "b/x.txt"], ["cfg", "./cfg"]):
        with pytest.raises(ValueError, match=r"^Two items give the entry name '(x\.txt|cfg/a\.txt)' .*Nothing was "
                                             r"written to model\.zip\.$"):
            models.zip(items, str(folder))
        assert (folder / "model.zip").read_bytes() == before
    assert ("INFO", "Removing existing model.zip") not in lines(logs)[1:]


@pytest.mark.parametrize("items", [["."], ["{folder}"], ["./model.zip"]])
def test_the_archive_never_goes_into_itself(folder, items):
    models.zip(["requirements.txt"], str(folder))
    models.zip([i.format(folder=folder) for i in items], str(folder))
    names = [name for name, _ in entries(folder)]
    assert "model.zip" not in names
    if items != ["./model.zip"]:
        assert sorted(names) == ["cfg/a.txt", "cfg/sub/b.txt", "model.pkl", "requirements.txt"]


def test_refusals_touch_nothing(folder):
    models.zip(["requirements.txt"], str(folder))
    before = (folder / "model.zip").read_bytes()
    for call in (lambda: models.zip(("requirements.txt",), str(folder)), lambda: models.zip(None),
                 lambda: models.zip(["requirements.txt"], model_dir=folder)):
        with pytest.raises(TypeError, match="^Argument '(files_to_add|model_dir)' has incorrect type"):
            call()
    with pytest.raises(TypeError):  # an item the path join cannot take
        models.zip(["requirements.txt", 5], str(folder))
    with pytest.raises(TypeError):
        models.zip([], str(folder), "extra")
    assert (folder / "model.zip").read_bytes() == before
    (folder / "model.zip").unlink()
    with pytest.raises(TypeError):
        models.zip(("requirements.txt",), str(folder))
    assert not (folder / "model.zip").exists()


def test_round_trip(folder, tmp_path):
    models.zip(["requirements.txt", "cfg", "model.pkl"], str(folder))
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "model.zip").write_bytes((folder / "model.zip").read_bytes())
    (target / "requirements.txt").write_text("old")
    models.unzip(str(target))
    found = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert found == ["cfg/a.txt", "cfg/sub/b.txt", "model.zip", "requirements.txt"]
    assert (target / "requirements.txt").read_text() == "pandas\n"


def test_unzip_without_an_archive_or_with_a_bad_one(tmp_path, logs):
    with pytest.raises(FileNotFoundError, match=f"^{tmp_path}/model.zip not found$"):
        models.unzip(str(tmp_path))
    assert lines(logs) == []
    (tmp_path / "model.zip").write_text("not a zip")
    with pytest.raises(zipfile.BadZipFile):
        models.unzip(str(tmp_path))


def test_unzip_keeps_entries_inside_the_folder(tmp_path):
    with zipfile.ZipFile(tmp_path / "model.zip", "w") as z:
        z.writestr("../escaped.txt", "x")
        z.writestr("/abs.txt", "y")
    models.unzip(str(tmp_path))
    assert (tmp_path / "escaped.txt").read_text() == "x" and (tmp_path / "abs.txt").read_text() == "y"
    assert not (tmp_path.parent / "escaped.txt").exists()


def test_working_folder_by_default(folder, monkeypatch, logs):
    monkeypatch.chdir(folder)
    models.zip(["requirements.txt"])
    (folder / "requirements.txt").unlink()
    models.unzip()
    assert (folder / "requirements.txt").read_text() == "pandas\n"
    assert lines(logs)[0] == ("INFO", f"Defaulting model_dir to {folder}")
    assert ("INFO", f"Unzipping {folder}/model.zip") in lines(logs)
    assert [m for _, m in lines(logs)].count(f"Defaulting model_dir to {folder}") == 2
