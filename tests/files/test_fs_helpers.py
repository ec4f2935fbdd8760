"""Local file-system helpers of LocalFile."""
import io
import os
import zipfile

import pytest

from korvantacore.host_file import LocalFile


@pytest.fixture
def model_dir(tmp_path, monkeypatch):
    models = tmp_path / "models" / "m1"
    models.mkdir(parents=True)
    (models / "model.pkl").write_text("m")
    (models / "art").mkdir()
    (models / "art" / "vocab.txt").write_text("v")
    (tmp_path / "secret.txt").write_text("s")
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "only_here.pkl").write_text("c")
    monkeypatch.chdir(cwd)
    return str(models)


@pytest.mark.parametrize("name", ["model.pkl", "art/vocab.txt", "art/../model.pkl", "art", "./model.pkl"])
def test_get_full_path_inside_folder(model_dir, name):
    assert LocalFile.get_full_path(name, model_dir) == os.path.join(model_dir, name)
    assert LocalFile.get_full_path(name, model_dir + "/") == model_dir + "/" + name


@pytest.mark.parametrize(
    "name",
    [
        "missing.pkl",
        "only_here.pkl",  # present in the current folder only
        "../../secret.txt",  # climbs out of the model folder
        "art/../../../secret.txt",
        "..",
        "ABSOLUTE",  # replaced by an absolute path of an existing file
    ],
)
def test_get_full_path_refuses_outside(model_dir, tmp_path, name):
    if name == "ABSOLUTE":
        name = str(tmp_path / "secret.txt")
    with pytest.raises(FileNotFoundError) as err:
        LocalFile.get_full_path(name, model_dir)
    assert str(err.value) == "File " + name + " not found in dir " + model_dir


@pytest.mark.parametrize("name", ["model.pkl", "art/vocab.txt", "art", "art/../model.pkl"])
def test_get_full_path_keeps_an_absolute_path_inside_the_folder(model_dir, name, monkeypatch):
    absolute = os.path.join(model_dir, name)
    assert LocalFile.get_full_path(absolute, model_dir) == absolute
    assert LocalFile.get_full_path(absolute, model_dir + "/") == absolute
    # a relative folder names the same place
    monkeypatch.chdir(os.path.dirname(model_dir))
    assert LocalFile.get_full_path(absolute, "m1") == absolute


@pytest.mark.parametrize(
    "name",
    ["{d}", "{d}/missing.pkl", "{d}/../m1x/model.pkl", "{d}/../../secret.txt", "{d}x/model.pkl", "{d}/art/../../.."],
)
def test_get_full_path_refuses_absolute_paths_elsewhere(model_dir, name):
    sibling = model_dir + "x"
    os.makedirs(sibling)
    open(os.path.join(sibling, "model.pkl"), "w").close()
    name = name.format(d=model_dir)
    with pytest.raises(FileNotFoundError, match="^File .* not found in dir "):
        LocalFile.get_full_path(name, model_dir)


def test_get_full_path_follows_links_both_ways(model_dir, tmp_path):
    linked = tmp_path / "linked"
    linked.symlink_to(model_dir)
    # a path through a link to the folder is inside it; an entry of the folder
    # itself is one of its files, as its relative name would be
    assert LocalFile.get_full_path(str(linked / "model.pkl"), model_dir) == str(linked / "model.pkl")
    os.symlink(tmp_path / "secret.txt", os.path.join(model_dir, "out.txt"))
    assert LocalFile.get_full_path(os.path.join(model_dir, "out.txt"), model_dir).endswith("out.txt")


def test_get_full_path_relative_parent(model_dir, monkeypatch):
    monkeypatch.chdir(model_dir)
    assert LocalFile.get_full_path("model.pkl", "") == "model.pkl"
    assert LocalFile.get_full_path("model.pkl", ".") == "./model.pkl"


@pytest.mark.parametrize(
    "path, opens",
    [(None, False), ("", False), ("data.CSV", False), ("notes.txt", False), ("data.csv", True),
     ("book.kvt", True), ("table.parquet", True), ("download.part", True), ("sheet.xlsx", True)],
)
def test_can_app_open(path, opens):
    assert LocalFile.can_app_open(path) is opens


def test_is_zip_file(tmp_path, capsys, monkeypatch):
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("x", "y")
    (tmp_path / "plain.txt").write_text("hello")
    assert LocalFile.is_zip_file(str(archive)) is True
    assert LocalFile.is_zip_file(str(tmp_path / "plain.txt")) is False
    assert LocalFile.is_zip_file(str(tmp_path / "missing.zip")) is False
    assert LocalFile.is_zip_file(str(tmp_path)) is False
    assert capsys.readouterr().err == ""

    def broken(path):
        raise RuntimeError("odd")

    monkeypatch.setattr(zipfile, "is_zipfile", broken)
    assert LocalFile.is_zip_file("x.zip") is False
    assert capsys.readouterr().err == "Could not detect if x.zip is a zip file\n"


def test_extract_zip(tmp_path):
    path = tmp_path / "e.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("b.txt", "B")
        z.writestr("docs/", "")
        z.writestr("docs/a.txt", "inner")
        z.writestr("a.txt", b"\x00\x01")
    everything = {"b.txt": b"B", "docs/": b"", "docs/a.txt": b"inner", "a.txt": b"\x00\x01"}
    result = LocalFile.extract_zip(str(path))
    assert result == everything and list(result) == list(everything)
    assert LocalFile.extract_zip(str(path), []) == everything
    assert list(LocalFile.extract_zip(str(path), ignored_files=["a.txt"])) == ["b.txt", "docs/", "docs/a.txt"]
    stream = open(path, "rb")
    assert LocalFile.extract_zip(stream) == everything
    assert not stream.closed
    stream.close()
    assert LocalFile.extract_zip(io.BytesIO(path.read_bytes()))["docs/a.txt"] == b"inner"


def test_extract_zip_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        LocalFile.extract_zip(str(tmp_path / "missing.zip"))
    (tmp_path / "bad.zip").write_text("no")
    with pytest.raises(zipfile.BadZipFile):
        LocalFile.extract_zip(str(tmp_path / "bad.zip"))
    with pytest.raises(TypeError, match="ignored_files"):
        LocalFile.extract_zip(str(tmp_path / "bad.zip"), ("a",))


def test_create_folder(tmp_path):
    LocalFile.create_folder(str(tmp_path / "a" / "b" / "c"))
    assert (tmp_path / "a" / "b" / "c").is_dir()
    LocalFile.create_folder(str(tmp_path / "a"))
    (tmp_path / "file").write_text("keep")
    LocalFile.create_folder(str(tmp_path / "file"))
    assert (tmp_path / "file").read_text() == "keep"


def test_delete_keys(lf, tmp_path, core_log):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "f.txt").write_text("x")
    (tmp_path / "empty").mkdir()
    (tmp_path / "one.txt").write_text("1")
    lf.delete_keys([])
    with pytest.raises(OSError):
        lf.delete_keys([str(tmp_path / "one.txt"), str(tmp_path / "full"), str(tmp_path / "empty")])
    assert not (tmp_path / "one.txt").exists()
    assert (tmp_path / "full" / "f.txt").exists() and (tmp_path / "empty").exists()
    lf.delete_keys([str(tmp_path / "full"), str(tmp_path / "empty")], delete_sub_keys=True)
    assert os.listdir(tmp_path) == []
    assert core_log.lines == [
        ("INFO", "Deleted file : " + str(tmp_path / "one.txt"), False),
        ("INFO", "Deleted all files and folders under key : " + str(tmp_path / "full"), False),
        ("INFO", "Deleted all files and folders under key : " + str(tmp_path / "empty"), False),
    ]
    (tmp_path / "e").mkdir()
    lf._delete_directory(str(tmp_path / "e"))
    assert core_log.lines[-1] == ("INFO", "Deleted empty folder : " + str(tmp_path / "e"), False)
    with pytest.raises(FileNotFoundError):
        lf.delete_keys([str(tmp_path / "missing")])
    lf._delete_directory(str(tmp_path / "missing"), True)  # never raises


def test_is_directory(tmp_path):
    (tmp_path / "f").write_text("")
    (tmp_path / "link").symlink_to(tmp_path)
    assert [LocalFile._is_directory(str(tmp_path / n)) for n in ("f", "link", "none")] == [False, True, False]


@pytest.mark.parametrize(
    "call",
    [
        lambda lf: LocalFile.get_full_path(None, "."),
        lambda lf: LocalFile.get_full_path("a", 1),
        lambda lf: LocalFile.can_app_open(b"a.csv"),
        lambda lf: LocalFile.is_zip_file(None),
        lambda lf: LocalFile.create_folder(None),
        lambda lf: lf.delete_keys("a"),
        lambda lf: lf._delete_file(None),
        lambda lf: LocalFile._is_directory(1),
    ],
)
def test_argument_types(lf, call):
    with pytest.raises(TypeError, match="argument '"):
        call(lf)
