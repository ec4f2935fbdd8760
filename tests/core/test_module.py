import copy
import enum
import os
import pathlib
import pickle
import sys
import traceback
import typing

import korvantacore.base_terms as bt

CLASSES = [
    "CoreDef", "Err", "KVTCoreType", "KVTEng", "KVTFunction", "KVTConn", "KVTConnNames", "KVTConnIcons",
    "OPResultErrorCode", "OPResult", "ResourceAddress", "AWSResourceAddress", "KVTDocsPageUrl", "KVTFileType",
    "KvtDeserializer", "ModelType", "ModelAlgorithm",
]
IMPORTS = {
    "os": os, "sys": sys, "traceback": traceback, "Enum": enum.Enum, "Path": pathlib.Path,
    "List": typing.List, "Optional": typing.Optional, "Union": typing.Union,
}


def test_module_binds_exactly_its_names_in_loading_order():
    assert sorted(n for n in dir(bt) if not n.startswith("__")) == sorted([*IMPORTS, *CLASSES])
    assert [n for n in vars(bt) if not n.startswith("__")] == [*IMPORTS, *CLASSES]
    for name, obj in IMPORTS.items():
        assert getattr(bt, name) is obj


def test_bases_and_metaclasses():
    text_enums = {"KVTEng", "KVTConn", "KVTFileType", "OPResultErrorCode"}
    for name in CLASSES:
        cls = getattr(bt, name)
        assert cls.__module__ == "korvantacore.base_terms" and cls.__qualname__ == name
        if name in text_enums:
            assert cls.__bases__ == (str, enum.Enum) and type(cls) is enum.EnumMeta
        elif name == "ModelType":
            assert cls.__bases__ == (enum.Enum,) and type(cls) is enum.EnumMeta
        elif name == "AWSResourceAddress":
            assert cls.__bases__ == (bt.ResourceAddress,) and type(cls) is type
        else:
            assert cls.__bases__ == (object,) and type(cls) is type


def test_records_pickle_and_copy():
    r = bt.OPResult(error=True, msg="m", error_code=bt.OPResultErrorCode.UNKNOWN)
    for clone in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
        assert type(clone) is bt.OPResult and vars(clone) == vars(r)
    a = pickle.loads(pickle.dumps(bt.AWSResourceAddress("b", "x/y")))
    assert (type(a), a.prefix) == (bt.AWSResourceAddress, "x/")


def test_loading_imports_no_other_package_module(run_py):
    ran = run_py(
        """
        import sys
        import korvantacore.base_terms
        print(sorted(m for m in sys.modules if m.startswith("korvantacore.")))
        """
    )
    assert ran.rc == 0, ran.err
    assert ran.out.strip() == "['korvantacore.base_terms']"
    ran = run_py(
        """
        import sys
        sys.modules["korvantacore.toolbox"] = None
        sys.modules["korvantacore.trace_hub"] = None
        import korvantacore.base_terms
        """
    )
    assert ran.rc == 0, ran.err
