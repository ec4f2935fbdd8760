"""The model configuration file: settings, trimming rules, the check of the
required settings and the list of the model's local paths."""
import configparser
import os

import pytest

from korvantacore.predictor_spec_reader import ModelConfParser

CHURN = """\
[model]
name = churn_predictor
desc = 'Predicts customer churn'
features = age, 'tenure', "plan" ,monthly_charges
features_help = Age of the customer in years,
    Months since sign-up,
    'Plan name',
    Monthly charge in USD
predicted_label_name = churned
contact = data-team
model_file = model.pkl
model_artifacts = preprocess.pkl, lookup/*
model_artifacts_include_sub_dirs = true
"""

COMPLETE = "[model]\nname = n\ndesc = d\nfeatures = a\npredicted_label_name = y\nmodel_file = model.pkl\n"


@pytest.fixture
def folder(tmp_path):
    """A model folder with the model file, a further file and a sub-folder."""
    root = tmp_path / "churn"
    root.mkdir()
    (root / "model.pkl").write_bytes(b"m")
    (root / "preprocess.pkl").write_bytes(b"p")
    (root / "lookup").mkdir()
    return root


def reader(folder, text, name="model.conf"):
    (folder / name).write_text(text)
    return ModelConfParser(str(folder / name))


def test_worked_example(folder):
    conf = reader(folder, CHURN)
    root = str(folder)
    assert list(vars(conf)) == [
        "config", "model_conf_content", "model_conf_path", "model_root_dir", "name", "desc", "features_list",
        "predicted_label_name", "contact", "features_help_list", "model_artifacts",
        "model_artifacts_include_sub_dirs", "model_file"]
    assert conf.model_conf_content == CHURN and conf.model_conf_path == f"{root}/model.conf"
    assert conf.model_root_dir == root == conf.get_model_root_path()
    assert (conf.name, conf.desc, conf.predicted_label_name, conf.contact) == (
        "churn_predictor", "Predicts customer churn", "churned", "data-team")
    assert conf.features_list == ["age", "tenure", "plan", "monthly_charges"]
    assert conf.features_help_list == ["Age of the customer in years", "Months since sign-up", "Plan name",
                                       "Monthly charge in USD"]
    assert (conf.model_file, conf.model_artifacts, conf.model_artifacts_include_sub_dirs) == (
        "model.pkl", "preprocess.pkl, lookup/*", "true")
    assert conf.config.get("model", "contact") == "data-team"
    assert conf.verify_model_conf() == ""
    assert conf.get_model_artifact_list() == [
        f"{root}/preprocess.pkl", f"{root}/lookup/", f"{root}/model.conf", f"{root}/model.pkl"]
    # Attributes are read at each call.
    conf.model_artifacts = "*"
    assert conf.get_model_artifact_list() == [root, f"{root}/model.conf", f"{root}/model.pkl"]


@pytest.mark.parametrize("text", ["[other]\nname = x\n", "[Model]\nname = x\n"])
def test_no_model_section_reports_every_required_setting(folder, text):
    conf = reader(folder, text)
    assert [conf.name, conf.desc, conf.predicted_label_name, conf.contact, conf.model_file, conf.model_artifacts,
            conf.model_artifacts_include_sub_dirs] == [None] * 7
    assert conf.features_list == conf.features_help_list == []
    assert conf.verify_model_conf() == (
        "'name' key (model name) is missing.\n"
        "'desc' key (model description) is missing.\n"
        "'features' key with a list of features separated by comma (,) is missing.\n"
        "'predicted_label_name' key is missing.\n"
        "'model_file' key needs to be defined.\n")
    with pytest.raises(AssertionError):
        conf.get_model_artifact_list()


@pytest.mark.parametrize("lines, attr, value", [
    ("NAME = loud", "name", "loud"),
    ("desc = '\"quoted\"'", "desc", '"quoted"'),  # double quotes go before single ones, once
    ("desc = \"'both'\"", "desc", "both"),
    ("features = a,,b", "features_list", ["a", "", "b"]),
    ("features = a,\n  b", "features_list", ["a", "\nb"]),
    ("features = b,\ta", "features_list", ["b", "\ta"]),  # tabs stay
    ("[DEFAULT]\ncontact = from-default\n[model]", "contact", "from-default"),
])
def test_settings_and_trimming(folder, lines, attr, value):
    head = "" if lines.startswith("[DEFAULT]") else "[model]\n"
    assert getattr(reader(folder, f"{head}{lines}\n"), attr) == value


@pytest.mark.parametrize("lines, pieces, features", [
    ("features = a, b\nfeatures_help = one, with, comma", 3, 2),
    ("features_help = lonely", 1, 0),
])
def test_feature_help_of_another_count_is_ignored(folder, capsys, lines, pieces, features):
    conf = reader(folder, f"[model]\n{lines}\n")
    assert conf.features_help_list == []
    assert capsys.readouterr().err == (
        f"Error reading 'features_help' key in model .conf file. Number of help info ({pieces}) does not match "
        f"number of items in 'features' ({features}). Feature help will be ignored\n")


def test_empty_feature_names_are_not_reported(folder):
    conf = reader(folder, COMPLETE.replace("features = a", "features = a,,b"))
    assert conf.verify_model_conf() == ""


@pytest.mark.parametrize("artifacts, expected", [
    ("preprocess.pkl,", ["{root}/preprocess.pkl", "{root}/", "{conf}", "{root}/model.pkl"]),
    ("model.conf", ["{conf}", "{root}/model.pkl"]),
    ("./model.conf", ["{root}/./model.conf", "{conf}", "{root}/model.pkl"]),
    ("model.pkl, model.pkl", ["{root}/model.pkl", "{root}/model.pkl", "{conf}"]),
    ("*", ["{root}", "{conf}", "{root}/model.pkl"]),
])
def test_artifact_list_forms(folder, artifacts, expected):
    conf = reader(folder, COMPLETE + f"model_artifacts = {artifacts}\n")
    root, path = str(folder), str(folder / "model.conf")
    assert conf.get_model_artifact_list() == [e.format(root=root, conf=path) for e in expected]


def test_artifact_list_refusals(folder):
    conf = reader(folder, COMPLETE + "model_artifacts = *.pkl\n")
    with pytest.raises(FileNotFoundError, match=f"^File .pkl not found in dir {folder}$"):
        conf.get_model_artifact_list()
    conf.model_artifacts, conf.model_file = None, None
    assert "'model_file' key needs to be defined." in conf.verify_model_conf()
    with pytest.raises(AssertionError):
        conf.get_model_artifact_list()


def test_content_given_or_read(folder, monkeypatch, tmp_path):
    (folder / "model.conf").write_text("[model]\nname = from-file\n")
    given = ModelConfParser(str(folder / "model.conf"), "[model]\nname = given\n")
    assert given.name == "given"
    assert ModelConfParser(str(folder / "model.conf"), "").name == "from-file"
    # An s3 path passes the first test unread, but its folder must exist locally.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "S3-bucket").mkdir()
    (tmp_path / "S3-bucket" / "model.pkl").write_bytes(b"m")
    s3 = ModelConfParser("S3-bucket/model.conf", COMPLETE)
    assert s3.get_model_artifact_list() == ["S3-bucket/model.conf", "S3-bucket/model.pkl"]
    with pytest.raises(AssertionError):
        ModelConfParser("S3://bucket/model.conf", COMPLETE)


def test_construction_refusals(folder, monkeypatch):
    (folder / "empty.conf").write_text("")
    with pytest.raises(AssertionError, match="^A local path with model conf or model conf content needs to passed$"):
        ModelConfParser(str(folder / "empty.conf"))
    with pytest.raises(AssertionError):
        ModelConfParser(str(folder / "missing.conf"), COMPLETE)
    monkeypatch.chdir(folder)
    (folder / "bare.conf").write_text(COMPLETE)
    with pytest.raises(AssertionError):  # a bare name has no model folder
        ModelConfParser("bare.conf")
    with pytest.raises(configparser.InterpolationSyntaxError):
        reader(folder, "[model]\nname = 100%\n")
    with pytest.raises(configparser.DuplicateOptionError):
        reader(folder, "[model]\nname = a\nname = b\n")


class Text(str):
    pass


@pytest.mark.parametrize("args, param, got", [
    ((None,), "model_conf_path", "NoneType"),
    ((Text("x"),), "model_conf_path", "Text"),
    (("{conf}", b"[model]"), "model_conf_content", "bytes"),
])
def test_argument_types(folder, args, param, got):
    (folder / "model.conf").write_text(COMPLETE)
    args = tuple(a.format(conf=folder / "model.conf") if type(a) is str else a for a in args)
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got {got}\)"):
        ModelConfParser(*args)


def test_read(folder):
    conf = reader(folder, COMPLETE)
    assert conf._read("model", "name", 5) == "n"  # the default is only looked at when used
    assert conf._read("model", "missing") is None
    assert conf._read("other", "name", "fallback") == "fallback"
    with pytest.raises(TypeError, match=r"^Argument 'default_value' has incorrect type \(expected str, got int\)"):
        conf._read("model", "missing", 5)
    with pytest.raises(TypeError, match="'section'"):
        conf._read(None, "name")
    assert os.path.basename(conf.model_conf_path) == "model.conf"
