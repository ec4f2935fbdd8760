import enum
import sys

import pytest

from korvantacore.base_terms import (
    KVTConn, KVTConnIcons, KVTConnNames, KVTCoreType, KVTEng, KVTFileType, ModelType, OPResultErrorCode,
)

CONN_ORDER = [
    "HOST_FILE", "WORKER_FILE", "S3", "REDSHIFT", "ATHENA", "SNOWFLAKE", "HIVE", "POSTGRESQL", "MYSQL", "SQLITE",
    "MSSQL", "ORACLE", "ELASTICSEARCH", "OPENSEARCH", "TRINO", "DREMIO", "HANA", "TERADATA", "DB2", "DYNAMODB",
    "COCKROACHDB", "CLOUDERA", "CUSTOM_DB", "IN_MEMORY",
]


class Other(enum.Enum):
    P = "pandas"
    S = "s3"


@pytest.mark.parametrize(
    "cls, names",
    [
        (KVTEng, ["AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"]),
        (KVTConn, CONN_ORDER),
        (KVTFileType, ["CSV", "PART", "PARQUET"]),
    ],
)
def test_text_enumerations(cls, names):
    assert cls.__bases__ == (str, enum.Enum)
    assert [m.name for m in cls] == names
    for m in cls:
        assert isinstance(m, str) and m.value == m.name and m == m.name and m != m.name.lower()
    if cls is not KVTFileType:
        assert [str(m) for m in cls] == names


@pytest.mark.parametrize(
    "cls, value, member",
    [
        (KVTEng, "pandas", KVTEng.PANDAS),
        (KVTEng, "Pandas", KVTEng.PANDAS),
        (KVTEng, "PANDAS", KVTEng.PANDAS),
        (KVTEng, "rapids_dask", KVTEng.RAPIDS_DASK),
        (KVTEng, KVTEng.DASK, KVTEng.DASK),
        (KVTEng, Other.P, KVTEng.PANDAS),
        (KVTConn, "snowflake", KVTConn.SNOWFLAKE),
        (KVTConn, "Snowflake", KVTConn.SNOWFLAKE),
        (KVTConn, "host_file", KVTConn.HOST_FILE),
        (KVTConn, "custom_db", KVTConn.CUSTOM_DB),
        (KVTConn, KVTConn.S3, KVTConn.S3),
        (KVTConn, Other.S, KVTConn.S3),
    ],
)
def test_from_value(cls, value, member):
    assert cls.from_value(value) is member
    assert cls.from_value(value=value) is member


@pytest.mark.parametrize(
    "cls, value, message",
    [
        (KVTEng, "rapids-dask", "rapids-dask is not a valid <enum 'KVTEng'>"),
        (KVTEng, " pandas", " pandas is not a valid <enum 'KVTEng'>"),
        (KVTEng, "", " is not a valid <enum 'KVTEng'>"),
        (KVTEng, None, "None is not a valid <enum 'KVTEng'>"),
        (KVTEng, Other.S, "Other.S is not a valid <enum 'KVTEng'>"),
        (KVTConn, KVTEng.PANDAS, "PANDAS is not a valid <enum 'KVTConn'>"),
        (KVTConn, "postgres", "postgres is not a valid <enum 'KVTConn'>"),
        (KVTConn, "custom-db", "custom-db is not a valid <enum 'KVTConn'>"),
        (KVTConn, "SQL Server", "SQL Server is not a valid <enum 'KVTConn'>"),
    ],
)
def test_from_value_errors(cls, value, message):
    with pytest.raises(ValueError) as ei:
        cls.from_value(value)
    assert str(ei.value) == message


def test_from_value_passes_other_attribute_errors():
    class Faulty:
        @property
        def value(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        KVTEng.from_value(Faulty())


def _frame_class(module_name, class_name="DataFrame"):
    return type(class_name, (), {"__module__": module_name})


@pytest.mark.parametrize(
    "module_name, class_name, engine",
    [
        ("cudf.core.dataframe", "DataFrame", KVTEng.RAPIDS),
        ("dask_cudf.core", "DataFrame", KVTEng.RAPIDS_DASK),
        ("dask_cudf.x", "DataFrame", KVTEng.RAPIDS_DASK),
        ("cudf.x", "DataFrame", KVTEng.RAPIDS),
        ("pyspark.pandas.frame", "DataFrame", KVTEng.SPARK),
        ("pyspark.sql.dataframe", "DataFrame", KVTEng.SPARK),
        ("daskish", "MyDataFrame", KVTEng.DASK),
    ],
)
def test_get_eng_by_class_name(module_name, class_name, engine):
    assert KVTEng.get_eng(_frame_class(module_name, class_name)()) is engine
    # recognised by name alone: nothing is imported
    assert "cudf" not in sys.modules


def test_get_eng_real_frames():
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    frame = pd.DataFrame({"a": [1, 2]})
    assert KVTEng.get_eng(frame) is KVTEng.PANDAS
    assert KVTEng.get_eng(df=dd.from_pandas(frame, npartitions=1)) is KVTEng.DASK
    series = frame["a"]
    with pytest.raises(AttributeError) as ei:
        KVTEng.get_eng(series)
    assert str(ei.value).startswith(f"DataFrame type {type(series).__module__}.Series unknown.\n")


@pytest.mark.parametrize(
    "obj, name",
    [(None, "NoneType"), ("x", "str"), (_frame_class("cudf", "Series")(), "cudf.Series"),
     (_frame_class(None, "Loose")(), "Loose")],
)
def test_get_eng_unknown(obj, name):
    assert KVTEng.full_class_name(obj) == name
    with pytest.raises(AttributeError) as ei:
        KVTEng.get_eng(obj)
    assert str(ei.value) == (
        f"DataFrame type {name} unknown.\n"
        "Please use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK (dask_cudf) or Spark (Pandas compatible) DataFrames"
    )


def test_full_class_name_uses_plain_name():
    inner = type("Inner", (), {"__module__": "m", "__qualname__": "Outer.Inner"})
    assert KVTEng.full_class_name(inner()) == "m.Inner"


def test_connection_groups():
    relational = [m.name for m in KVTConn if m.is_relational]
    extension = [m.name for m in KVTConn if m.is_extension]
    assert set(CONN_ORDER) - set(relational) == {"HOST_FILE", "WORKER_FILE", "S3", "IN_MEMORY"}
    assert extension == ["ATHENA", "HIVE", "ELASTICSEARCH", "OPENSEARCH", "HANA", "TERADATA", "DB2", "DYNAMODB",
                         "COCKROACHDB", "CLOUDERA"]
    assert KVTConn.SNOWFLAKE.extension_name == "snowflake"
    assert KVTConn.IN_MEMORY.extension_name == "in_memory"
    with pytest.raises(AttributeError):
        KVTConn.S3.is_relational = True


def test_names_and_icons_cover_every_member():
    names = [m for m, _ in KVTConnNames.name_list]
    icons = [m for m, _ in KVTConnIcons.icon_path]
    assert sorted(names) == sorted(icons) == sorted(KVTConn)
    assert len({n for _, n in KVTConnNames.name_list}) == 24
    assert names[7] is KVTConn.TRINO and icons[14] is KVTConn.TRINO
    assert names[:7] == [KVTConn.HOST_FILE, KVTConn.WORKER_FILE, KVTConn.S3, KVTConn.SQLITE, KVTConn.MYSQL,
                         KVTConn.POSTGRESQL, KVTConn.REDSHIFT]
    assert [m for m in names if m not in (KVTConn.TRINO, KVTConn.DREMIO)] == \
        [m for m in icons if m not in (KVTConn.TRINO, KVTConn.DREMIO)]
    assert all(p.startswith(":/rc/img/explorer_types/") for _, p in KVTConnIcons.icon_path)
    assert [m for m, p in KVTConnIcons.icon_path if p.endswith(".svg")] == [KVTConn.S3, KVTConn.POSTGRESQL]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: KVTConnNames.get_name(KVTConn.REDSHIFT), "Amazon Redshift"),
        (lambda: KVTConnNames.get_name(KVTConn.S3), "S3"),
        (lambda: KVTConnNames.get_name("SQLITE"), "SQLite"),
        (lambda: KVTConnNames.get_name(conn_type=KVTConn.CUSTOM_DB), "Other DB"),
        (lambda: KVTConnNames.get_name_with_str("sqlite"), "SQLite"),
        (lambda: KVTConnNames.get_name_with_str("SqLite"), "SQLite"),
        (lambda: KVTConnNames.get_name_with_str("SQLITE"), "SQLite"),
        (lambda: KVTConnNames.get_name_with_str("host_file"), "Local Files"),
        (lambda: KVTConnNames.get_name_with_str(conn_type_str="custom_db"), "Other DB"),
        (lambda: KVTConnIcons.get_icon_path(KVTConn.HOST_FILE), ":/rc/img/explorer_types/laptop.png"),
        (lambda: KVTConnIcons.get_icon_path(KVTConn.IN_MEMORY), ":/rc/img/explorer_types/laptop.png"),
        (lambda: KVTConnIcons.get_icon_path(KVTConn.S3), ":/rc/img/explorer_types/s3.svg"),
    ],
)
def test_names_and_icons(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: KVTConnNames.get_name("sqlite"), ValueError, "sqlite is not a valid connection type"),
        (lambda: KVTConnNames.get_name(7), ValueError, "7 is not a valid connection type"),
        (lambda: KVTConnNames.get_name_with_str("Other DB"), ValueError, "Other DB is not a valid connection type"),
        (lambda: KVTConnIcons.get_icon_path("s3"), ValueError, "s3 is not a valid connection type"),
        (lambda: KVTConnNames.get_name(None), AssertionError, ""),
        (lambda: KVTConnIcons.get_icon_path(""), AssertionError, ""),
        (lambda: KVTConnNames.get_name_with_str(""), AssertionError, ""),
        (lambda: KVTConnNames.get_name_with_str(KVTConn.S3), TypeError, "conn_type_str"),
        (lambda: KVTConnNames.get_name_with_str(None), TypeError, "conn_type_str"),
        (lambda: KVTConnNames.get_name(), TypeError, "get_name"),
    ],
)
def test_names_and_icons_errors(call, error, message):
    with pytest.raises(error) as ei:
        call()
    if error is TypeError:
        assert message in str(ei.value)
    else:
        assert str(ei.value) == message


def test_lookup_reads_the_list_of_the_called_class():
    class Renamed(KVTConnNames):
        name_list = [(KVTConn.S3, "Object storage")]

    assert Renamed.get_name(KVTConn.S3) == "Object storage"
    assert Renamed.get_name_with_str("s3") == "Object storage"
    with pytest.raises(ValueError):
        Renamed.get_name(KVTConn.HIVE)


def test_lookups_without_assertions(run_py):
    ran = run_py(
        """
        from korvantacore.base_terms import KVTConnNames, KVTConnIcons
        for call in (lambda: KVTConnNames.get_name(None), lambda: KVTConnIcons.get_icon_path(""),
                     lambda: KVTConnNames.get_name_with_str("")):
            try:
                call()
            except ValueError as e:
                print(repr(str(e)))
        """,
        flags=("-O",),
    )
    assert ran.out.splitlines() == [
        "'None is not a valid connection type'", "' is not a valid connection type'",
        "' is not a valid connection type'",
    ], ran.err


@pytest.mark.parametrize(
    "path, file_type",
    [
        ("data.csv", KVTFileType.CSV),
        ("/srv/in/data.csv.part", KVTFileType.PART),
        ("a/b/c.parquet", KVTFileType.PARQUET),
        ("DATA.CSV", None),
        ("data.Parquet", None),
        ("data.csv ", None),
        ("data", None),
        ("", None),
    ],
)
def test_file_type_from_path(path, file_type):
    assert KVTFileType.from_path(path) is file_type


@pytest.mark.parametrize(
    "name, column_type",
    [
        (" int ", "Integer"), ("INT", "Integer"), ("Str", "Text"), ("float", "Decimal"), ("bool", "Boolean"),
        ("DateTime", "DateTime"), ("date", "Any"), ("datetime64", "Any"), ("int64", "Any"), ("", "Any"), ("  ", "Any"),
    ],
)
def test_column_type_names(name, column_type):
    assert KVTCoreType.python_to_kvt_type(name) == column_type


@pytest.mark.parametrize(
    "call",
    [lambda: KVTFileType.from_path(None), lambda: KVTCoreType.python_to_kvt_type(None),
     lambda: KVTCoreType.python_to_kvt_type(KVTConn.S3), lambda: KVTFileType.from_path(path="a.csv", x=1)],
)
def test_type_operations_refuse_non_text(call):
    with pytest.raises(TypeError):
        call()


def test_plain_and_pickled_members():
    import pickle

    for member in (KVTEng.SPARK, KVTConn.DB2, KVTFileType.PART, OPResultErrorCode.UNKNOWN, ModelType.ANOMALY):
        assert pickle.loads(pickle.dumps(member)) is member
    assert not hasattr(KVTFileType, "from_value")
