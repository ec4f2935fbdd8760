import json
import os
import pytest

from korvantacore.base_terms import CoreDef, KVTDocsPageUrl

HOME_PATHS = """
    import json
    from korvantacore.base_terms import CoreDef as C
    print(json.dumps({n: getattr(C, n) for n in (
        "CONFIG_PATH", "WORKING_DIR", "TEMP_FOLDER", "TASKS_PATH", "AUTOSAVE_PATH",
        "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", "SYNC_UPLOAD_FOLDER_IN_LOCAL", "MLFLOW_DEFAULT_DB",
        "MLFLOW_DEFAULT_CONN_STR", "MLFLOW_DEFAULT_ARTIFACTS_DIR", "UPLOAD_FOLDER_IN_NODE",
        "PERSONAL_STARTUP_SCRIPT_PATH")}))
"""


def _paths(base):
    return {
        "CONFIG_PATH": f"{base}/.korvanta",
        "WORKING_DIR": f"{base}/korvanta",
        "TEMP_FOLDER": f"{base}/.korvanta/temp",
        "TASKS_PATH": f"{base}/.korvanta/tasks",
        "AUTOSAVE_PATH": f"{base}/korvanta/autosave",
        "SYNC_DOWNLOAD_FOLDER_IN_LOCAL": f"{base}/korvanta/sync/download",
        "SYNC_UPLOAD_FOLDER_IN_LOCAL": f"{base}/korvanta/sync/upload",
        "MLFLOW_DEFAULT_DB": f"{base}/korvanta/mlflow/mlflow.db",
        "MLFLOW_DEFAULT_CONN_STR": f"sqlite:///{base}/korvanta/mlflow/mlflow.db",
        "MLFLOW_DEFAULT_ARTIFACTS_DIR": f"{base}/korvanta/mlflow/mlruns",
        # worker paths do not depend on the home folder
        "UPLOAD_FOLDER_IN_NODE": "/home/ubuntu/korvanta/upload",
        "PERSONAL_STARTUP_SCRIPT_PATH": "/home/ubuntu/my/scripts/startup.sh",
    }


@pytest.mark.parametrize(
    "home, base",
    [("/tmp/h", "/tmp/h"), ("/tmp/h/", "/tmp/h"), ("/tmp/h//", "/tmp/h"), ("/", ""), ("", "")],
)
def test_home_dependent_paths(run_py, tmp_path, home, base):
    ran = run_py(HOME_PATHS, env={"HOME": home}, cwd=tmp_path)
    assert ran.rc == 0, ran.err
    assert json.loads(ran.out) == _paths(base)


def test_paths_keep_the_home_of_first_import(run_py, tmp_path):
    ran = run_py(
        """
        import os
        from korvantacore.base_terms import CoreDef
        os.environ["HOME"] = "/elsewhere"
        from korvantacore.base_terms import CoreDef as Again
        print(Again.CONFIG_PATH)
        """,
        env={"HOME": "/tmp/first"}, cwd=tmp_path,
    )
    assert ran.out.strip() == "/tmp/first/.korvanta"


def test_home_from_user_database_then_undeterminable(run_py, tmp_path):
    ran = run_py(
        """
        import pwd
        from korvantacore.base_terms import CoreDef
        print(CoreDef.CONFIG_PATH == pwd.getpwuid(__import__("os").getuid()).pw_dir.rstrip("/") + "/.korvanta")
        """,
        env={"HOME": None}, cwd=tmp_path,
    )
    assert ran.out.strip() == "True", ran.err
    ran = run_py(
        """
        import pwd
        def no_entry(uid):
            raise KeyError(uid)
        pwd.getpwuid = no_entry
        import korvantacore.base_terms
        """,
        env={"HOME": None}, cwd=tmp_path,
    )
    assert ran.rc != 0
    assert "RuntimeError" in ran.err and "home directory" in ran.err


def test_fleet_node_marker():
    assert CoreDef.IS_FLEET_NODE is os.path.exists("/home/ubuntu/.korvanta/korvantanode")


@pytest.mark.parametrize(
    "name, value",
    [
        ("CORE_VERSION", "25.5.2"),
        ("CONFIG_DIR", ".korvanta"),
        ("SYNC_IGNORED_FILE_TYPES", [".DS_Store", ".pyc", ".so"]),
        ("REQUESTS_TO_SKIP_LOGGING", ["HeartBeat", "Ping"]),
        ("PREDICT_API_COMPRESSION_ALGOS", ["lz4", "zlib", "deflate", "gzip"]),
        ("MODEL_FILES", ["model.json", "model.zip", "model.pkl", "model.ubj", "model.py"]),
        ("NODE_MODEL_CACHE_PATH", "~/model_cache"),
        ("EXCEL_CACHE_ON_NODE", "~/excel_cache"),
        ("APPHOST_KVT_ICON", "/usr/local/korvanta/app/static/korvanta.png"),
        ("LITELLM_CONFIG_YAML_PATH", "/var/korvanta/litellm_config.yaml"),
        ("GW_HOOKS_TEMPLATE_PATH", "/usr/local/korvanta/app/templates/gw_hooks.py"),
        ("CONTAINER_BUILDER_INTERNAL_ADDR", "http://localhost:51001"),
        ("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", "/home/ubuntu/build/.docker/config.json"),
        ("CONTAINER_BUILDER_LOG_FILE_PATH", "/home/ubuntu/build/build.log"),
    ],
)
def test_values(name, value):
    assert getattr(CoreDef, name) == value


def test_number_types():
    floats = {
        "RETRY_SEC_AFTER_CONNECTION_REFUSED", "LOW_DISK_WARNING_LEVEL_PERCENTAGE",
        "LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", "SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER",
        "DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", "SPARK_EXECUTOR_OVERHEAD",
    }
    numbers = {n: v for n, v in vars(CoreDef).items() if type(v) in (int, float)}
    assert {n for n, v in numbers.items() if type(v) is float} == floats
    assert CoreDef.LAUNCHING_NODE_INITIAL_SLEEP_SEC == 0 and type(CoreDef.LAUNCHING_NODE_INITIAL_SLEEP_SEC) is int
    assert CoreDef.SYNC_IGNORE_UNIX_HIDDEN_FILES is True and type(CoreDef.IS_FLEET_NODE) is bool
    assert len([n for n in vars(CoreDef) if not n.startswith("__")]) == 144


def test_service_ports_in_order(run_py):
    assert list(CoreDef.EXT_SVC_DEFAULT_PORTS.items()) == [
        ("jupyter_lab", 9000), ("mlflow", 5500), ("sparkui", 4040), ("daskui", 8787),
        ("streamlit", 8501), ("vscode", 8080), ("vllm", 8585), ("litellm", 4000),
    ]
    # In a fresh interpreter: the Spark tests of this process may have set a free port of their own.
    done = run_py("from korvantacore.base_terms import CoreDef\n"
                  "print(CoreDef.EXT_SVC_DEFAULT_PORTS['sparkui'], CoreDef.SPARKUI_PORT)")
    assert done.rc == 0 and done.out.split() == ["4040", "4040"], done.err


def test_algorithm_lists():
    lists = {
        "MODEL_REGRESSION_ALGO_LIST": 25, "MODEL_CLASSIFICATION_ALGO_LIST": 18,
        "MODEL_ANOMALY_DETECTION_ALGO_LIST": 12, "MODEL_CLUSTERING_ALGO_LIST": 9, "MODEL_TIME_SERIES_ALGO_LIST": 31,
    }
    for name, count in lists.items():
        entries = getattr(CoreDef, name)
        assert len(entries) == count
        codes = [e.split(" - ", 1)[0] for e in entries]
        assert len(set(codes)) == count and not any("-" in c for c in codes)
    assert CoreDef.MODEL_CLASSIFICATION_ALGO_LIST[4] == "svm - SVM - Linear Kernel"
    assert CoreDef.MODEL_TIME_SERIES_ALGO_LIST[-1] == "catboost_cds_dt - CatBoost w/ Cond. Deseasonalize & Detrending"


def test_docs_pages():
    assert KVTDocsPageUrl.DISPLAY_TUTORIAL_IN_BROWSER is True
    assert KVTDocsPageUrl.BASE_URL.startswith("https://") and not KVTDocsPageUrl.BASE_URL.endswith("/")
    assert KVTDocsPageUrl.TUTORIAL.startswith(KVTDocsPageUrl.BASE_URL + "/") and KVTDocsPageUrl.TUTORIAL.endswith("/")
