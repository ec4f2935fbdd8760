"""The model configuration reader, as far as the model upload uses it."""
import pytest

from korvantacore.predictor_spec_reader import ModelConfParser


@pytest.mark.parametrize(
    "artifacts, expected",
    [("*", ["{root}"]), ("model.pkl, lookup/*", ["{root}/model.pkl", "{root}/lookup/"]), ("", []), (None, [])],
)
def test_artifact_list(tmp_path, artifacts, expected):
    (tmp_path / "model.pkl").write_bytes(b"m")
    (tmp_path / "lookup").mkdir()
    line = "" if artifacts is None else f"model_artifacts = {artifacts}\n"
    conf = tmp_path / "model.conf"
    conf.write_text(f"[model]\nname = churn\n{line}")
    parser = ModelConfParser(model_conf_path=str(conf))
    assert parser.model_root_dir == str(tmp_path)
    assert parser.get_model_artifact_list() == [e.format(root=tmp_path) for e in expected]


def test_refusals(tmp_path):
    empty = tmp_path / "empty.conf"
    empty.write_text("")
    with pytest.raises(AssertionError, match="A local path with model conf or model conf content needs to passed"):
        ModelConfParser(model_conf_path=str(empty))
    with pytest.raises(AssertionError):
        ModelConfParser(model_conf_path=str(tmp_path / "missing.conf"))
    with pytest.raises(TypeError, match="model_conf_path"):
        ModelConfParser(model_conf_path=None)
    conf = tmp_path / "m.conf"
    conf.write_text("[model]\nmodel_artifacts = gone.bin\n")
    with pytest.raises(FileNotFoundError):
        ModelConfParser(model_conf_path=str(conf)).get_model_artifact_list()
