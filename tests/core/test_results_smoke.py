from korvantacore.base_terms import OPResult


def test_default_json():
    assert OPResult().to_json() == (
        '{"process_uuid": null, "user_error": false, "status": "unknown", '
        '"msg": null, "details": null, "error_code": null}'
    )
