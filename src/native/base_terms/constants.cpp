// CoreDef, the package-wide constants, and KVTDocsPageUrl. The home-dependent
// paths and the worker marker are worked out once, when the module loads.
#include "native/base_terms/base_terms.h"

#include <sys/stat.h>

#include <string>

namespace kvt::base_terms {

namespace {

// The platform's path join for relative parts: one "/" between two parts
// unless the left one already ends with "/". Texts stay Python strings, so a
// home folder that is not valid UTF-8 passes through as the interpreter has it.
nb::str join(nb::handle left, std::initializer_list<const char *> parts) {
    // The local is rebound on each step, so the caller's object is left untouched. With a left
    // part of "/home/u", the parts ".korvanta" and "temp" give "/home/u/.korvanta/temp".
    nb::object a = nb::borrow(left);
    for (const char *p : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(a.ptr());
        // The length test comes first because reading index n - 1 of an empty text would be out of
        // range. An empty left part also gets a "/", so "" and "x" give "/x", while "/" and "x"
        // give "/x" without doubling the slash. A part that itself starts with "/" does not
        // restart the path, as it would in os.path.join.
        if (n == 0 || PyUnicode_READ_CHAR(a.ptr(), n - 1) != '/') a = a + nb::str("/");
        a = a + nb::str(p);
    }
    return nb::str(a);
}

// The user's home folder as the interpreter reports it: HOME, else the user
// database; trailing "/" dropped, "/" when nothing is left.
nb::str home_folder() {
    // expanduser does not raise when it finds no home folder: it hands "~" back unchanged, and the
    // next test looks for exactly that.
    nb::str h(kit::import("os.path").attr("expanduser")("~"));
    if (PyUnicode_GET_LENGTH(h.ptr()) > 0 && PyUnicode_READ_CHAR(h.ptr(), 0) == '~') {
        // Undeterminable: the interpreter raises its own error for it.
        kit::import("pathlib").attr("Path").attr("home")();
        // Path.home() is called only for the RuntimeError it raises. The raise below it is reached
        // only if that call returns normally, so a path starting with "~" never leaves this
        // function.
        kit::raise(PyExc_RuntimeError, "Could not determine home directory.");
    }
    return h;
}

// True for a file and a folder alike. Any failure of stat counts as absent, including a folder on
// the way that may not be searched, and a symbolic link is followed to its target.
bool path_exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Each call builds a new Python list in the order given. That order matters for the algorithm
// lists, since a lookup walks them from the front and stops at the first match.
nb::list str_list(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(nb::str(s));
    return l;
}

// Constants are added in definition order; computed ones read earlier values.
class Constants {
  public:
    // Only a reference to the builder is kept, so the builder has to outlive this object.
    // define_core_def ensures that by declaring the builder first.
    explicit Constants(kit::ClassBuilder &c) : c_(c) {}
    void text(const char *name, const char *v) { c_.attr(name, nb::str(v)); }
    // The length is passed along, so the text is not cut at an embedded NUL as it would be in the
    // overload for plain C strings.
    void text(const char *name, const std::string &v) { c_.attr(name, nb::str(v.c_str(), v.size())); }
    void text(const char *name, nb::handle v) { c_.attr(name, v); }
    void integer(const char *name, long long v) { c_.attr(name, nb::int_(v)); }
    void real(const char *name, double v) { c_.attr(name, nb::float_(v)); }
    // Kept apart from integer() because a bool passed there would convert silently and reach
    // Python as the int 1 or 0 instead of True or False.
    void flag(const char *name, bool v) { c_.attr(name, nb::bool_(v)); }
    // Takes any Python object, not just a list; the dict of service ports goes through here too.
    void list(const char *name, nb::handle v) { c_.attr(name, v); }

  private:
    kit::ClassBuilder &c_;
};

}  // namespace

void define_core_def(nb::module_ &m) {
    kit::ClassBuilder c(m, "CoreDef");
    c.doc("The package-wide constants: versions, folders, ports, time-outs, retry counts and sizes.");
    Constants k(c);
    // Worked out before the first constant is added. If the home folder cannot be determined, the
    // exception leaves from here and finish() is never reached, so no half-filled class results.
    const nb::str home = home_folder();

    // Versions, settings folder and local files.
    k.text("CORE_VERSION", "25.5.2");
    k.text("BUILD_DATE", "2025-08-28 23:02");
    // Shared by the settings paths below so that they stay under one folder. For a home of
    // "/home/u", CONFIG_PATH is "/home/u/.korvanta" and TASKS_PATH is "/home/u/.korvanta/tasks".
    const char *config_dir = ".korvanta";
    k.text("CONFIG_DIR", config_dir);
    k.text("CONFIG_PATH", join(home, {config_dir}));
    // This folder has no leading dot and is separate from the settings folder above. The autosave
    // and sync folders derive from it, for instance "/home/u/korvanta/sync/download", and move
    // with it.
    const nb::str working_dir = join(home, {"korvanta"});
    k.text("WORKING_DIR", working_dir);
    k.text("DATA_PROFILE_DIR", "data_profiles");
    k.text("APP_FILE_TYPE", ".kvt");
    k.text("TEMP_FOLDER", join(home, {config_dir, "temp"}));
    k.text("TASKS_PATH", join(home, {config_dir, "tasks"}));
    k.text("AUTOSAVE_PATH", join(working_dir, {"autosave"}));

    // Files moved between the user's computer and workers.
    k.list("SYNC_IGNORED_FILE_TYPES", str_list({".DS_Store", ".pyc", ".so"}));
    k.flag("SYNC_IGNORE_UNIX_HIDDEN_FILES", true);
    k.text("SYNC_DOWNLOAD_FOLDER_IN_LOCAL", join(working_dir, {"sync", "download"}));
    k.text("SYNC_UPLOAD_FOLDER_IN_LOCAL", join(working_dir, {"sync", "upload"}));

    // Folders of a worker.
    k.text("NODE_HOME_PATH", "/home/ubuntu");
    // The marker path is absolute and does not go through `home`, so the answer is the same for
    // whichever user runs the process. A marker created after loading does not change the flag in
    // a running process.
    k.flag("IS_FLEET_NODE", path_exists("/home/ubuntu/.korvanta/korvantanode"));
    // The "~" is stored as it stands, here and in EXCEL_CACHE_ON_NODE, unlike the paths joined to
    // `home`. Code that opens such a path has to expand it first, or it would name a folder
    // literally called "~".
    k.text("NODE_MODEL_CACHE_PATH", "~/model_cache");
    k.text("UPLOAD_FOLDER_IN_NODE", "/home/ubuntu/korvanta/upload");
    k.text("EXCEL_CACHE_ON_NODE", "~/excel_cache");
    const nb::str my_drive("/home/ubuntu/my");
    k.text("MY_DRIVE", my_drive);
    // Spelled out in full rather than joined to my_drive, so a change of the drive folder has to
    // be made here as well.
    k.text("AUTO_CREATED_CLUSTER_RUN_DIR", "/home/ubuntu/my/.distributed");
    // Kept in a local because the script path builds on it: the folder is
    // "/home/ubuntu/my/scripts" and the script "/home/ubuntu/my/scripts/startup.sh".
    const nb::str startup_folder = join(my_drive, {"scripts"});
    k.text("PERSONAL_STARTUP_SCRIPT_FOLDER", startup_folder);
    k.text("PERSONAL_STARTUP_SCRIPT_PATH", join(startup_folder, {"startup.sh"}));

    // Folders and files of the platform's pods.
    k.text("K8S_CERTIFICATES_LOCATION", "/etc/ssl/certs/kvt-ca-bundle.crt");
    const nb::str runtime_home("/var/korvanta");
    k.text("RUNTIME_HOME", runtime_home);
    const nb::str runtime_app_home("/usr/local/korvanta");
    k.text("RUNTIME_APP_HOME", runtime_app_home);
    // A part may hold slashes of its own, since join only looks at the end of the left side. The
    // result is "/usr/local/korvanta/app/static/korvanta.png".
    k.text("APPHOST_KVT_ICON", join(runtime_app_home, {"app/static/korvanta.png"}));
    k.text("WORKER_KVT_ICON", "/usr/lib/code-server/src/browser/media/favicon.ico");

    // Model gateway files in the runtime folders.
    k.text("LITELLM_CONFIG_YAML_PATH", join(runtime_home, {"litellm_config.yaml"}));
    k.text("LITELLM_CONFIG_JSON_PATH", join(runtime_home, {"litellm_config_core.json"}));
    // The template lies below the application folder, while GW_HOOKS_PATH on the next line lies
    // below the runtime folder, so the two paths follow different base locals.
    k.text("GW_HOOKS_TEMPLATE_PATH", join(runtime_app_home, {"app/templates/gw_hooks.py"}));
    k.text("GW_HOOKS_PATH", join(runtime_home, {"gw_hooks.py"}));
    k.text("UPSTREAM_METRIC_AUTH_TOKEN_OS_ENV", "KVT_UPSTREAM_METRIC_AUTH_TOKEN");

    // Worker socket protocol and processes.
    k.integer("API_AUTO_COMPRESS_SIZE", 10240);
    k.integer("API_MAX_MESSAGE_FOOTER_LEN", 50000);
    k.integer("API_DEFAULT_TIMEOUT_SEC", 7200);
    k.list("REQUESTS_TO_SKIP_LOGGING", str_list({"HeartBeat", "Ping"}));
    k.integer("RETRY_AFTER_CONNECTION_REFUSED", 5);
    k.real("RETRY_SEC_AFTER_CONNECTION_REFUSED", 1.0);
    // In milliseconds, unlike the neighbouring values in seconds: 100 is a tenth of a second.
    k.integer("API_WAIT_BETWEEN_PING_MSEC", 100);
    k.integer("PROC_HEART_BEAT_SEC", 60);
    k.integer("PROC_HEART_BEAT_STOP_AFTER_FAILS", 10);

    // Tunnels and services on a worker.
    k.integer("TEST_TUNNEL_CONNECTION_SEC", 5);
    k.integer("TRY_RECONNECTING_FOR_SEC", 120);
    k.integer("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 6);
    k.integer("PORT_BRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 60);
    k.integer("LOCK_DEFAULT_TIMEOUT_SEC", 3);
    nb::dict ports;
    // The first element must spell out std::pair, because the element type of the whole list is
    // deduced from it alone. The plain braces after it are then converted to that type, a C string
    // with an int.
    for (auto [svc, port] : {std::pair{"jupyter_lab", 9000}, {"mlflow", 5500}, {"sparkui", 4040}, {"daskui", 8787},
                             {"streamlit", 8501}, {"vscode", 8080}, {"vllm", 8585}, {"litellm", 4000}})
        ports[svc] = nb::int_(port);
    // The value is a dict from service name to port number, although it is added through list().
    k.list("EXT_SVC_DEFAULT_PORTS", ports);
    k.integer("EXT_SVC_READINESS_CHECK_SLEEP_SEC", 1);
    // With the sleep of 1 second above, 60 checks amount to about one minute of sleeping.
    k.integer("EXT_SVC_READINESS_MAX_CHECK", 60);

    // Starting, waiting for and ending workers.
    k.integer("DEFAULT_CONTAINER_PROCESS_COUNT", 20);
    k.integer("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 200);
    // With the 2 second sleep on the next line, 200 checks amount to about 400 seconds of
    // sleeping.
    k.integer("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 200);
    k.integer("LAUNCHING_NODE_PING_SLEEP_SEC", 2);
    k.integer("LAUNCHING_NODE_INITIAL_SLEEP_SEC", 0);
    k.integer("STARTING_NODE_INITIAL_SLEEP_SEC", 10);
    k.integer("RESETTING_NODE_CHECK_AFTER_SEC", 2);
    k.integer("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 120);
    // 1200 seconds are 20 minutes, ten times the 120 seconds after which connection issues start
    // to be logged, so the logging threshold falls well inside the time-out.
    k.integer("TIMEOUT_NODE_CONNECTION_SECS", 1200);
    k.integer("TRY_LAUNCH_DEFAULT_DISK_SIZE", 100);
    k.real("LOW_DISK_WARNING_LEVEL_PERCENTAGE", 1.0);
    k.real("LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", 20.0);
    // 129600 seconds are 36 hours (36 * 3600).
    k.integer("CLOUD_SECURITY_TOKEN_VALID_DURATION_SECS", 129600);
    k.integer("TERMINATE_WORKER_STOP_REASON_MAX_CHAR", 30);

    // Ages of a region's cached lists.
    k.integer("SDK_RELOAD_ADDONS_SEC", 30);
    k.integer("SDK_RELOAD_WORKERS_SEC", 15);
    k.integer("SDK_RELOAD_MODEL_PREFIXES_SEC", 30);
    k.integer("SDK_RELOAD_MODEL_DEPLOYMENTS_SEC", 30);
    k.integer("SDK_RELOAD_MODEL_LIST_SEC", 15);
    k.integer("SDK_RELOAD_APP_PREFIXES_SEC", 30);
    k.integer("SDK_RELOAD_APP_LIST_SEC", 15);
    k.integer("SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC", 30);
    k.integer("SDK_RELOAD_CONNECTIONS_SEC", 30);
    k.integer("SDK_RELOAD_WORKER_SIZE_SEC", 30);
    k.integer("SDK_RELOAD_WORKER_IMAGE_SEC", 30);

    // Previews, sampling and exports.
    k.integer("FOLIO_FILE_PREVIEW_TOP_ROWS", 500);
    k.integer("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", 100);
    // 2^20, the row limit of one sheet in an .xlsx workbook. A header row counts towards it, which
    // leaves 1048575 rows for data.
    k.integer("MAX_EXCEL_ROWS", 1048576);
    k.integer("LIMIT_SAMPLE_SIZE", 1000);
    k.integer("LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", 50);
    k.text("LIMIT_SAMPLING_METHOD", "TOP");
    k.real("SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER", 10.0);
    k.text("SAMPLING_SQL_DB_API", "DB_API");
    k.text("SAMPLING_SQL_SQL_ALCHEMY", "SQL_ALCHEMY");
    k.integer("SAMPLING_SIZE_DEFAULT_WORKER", 100000);
    k.integer("SAMPLING_SIZE_DEFAULT_APP", 10000);
    k.integer("SAMPLING_SIZE_DEFAULT_FOR_DIST_ENGINES", 250);
    k.integer("EXPORT_DATA_RELATIONAL_ROW_CHUNK_SIZE_DEFAULT", 100000);

    // Compute engines.
    k.real("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", 0.8);
    k.integer("PLOT_HOST_PORT", 51000);
    // The "sparkui" entry of EXT_SVC_DEFAULT_PORTS holds the same 4040 as a separate literal, so
    // changing one does not change the other.
    k.integer("SPARKUI_PORT", 4040);
    k.real("SPARK_EXECUTOR_OVERHEAD", 0.1);
    // These match Spark's own rule, where the overhead is the larger of the share and the minimum.
    // At 2000 MB the share of 0.1 gives 200, so 384 applies; at 8000 MB it gives 800, which wins.
    // The two meet at 3840 MB.
    k.integer("SPARK_EXECUTOR_OVERHEAD_MIN_MB", 384);

    // Models and model builds.
    k.text("MODELS_DIR", "models");
    k.text("MODEL_EXPERIMENT_DIR", "logs");
    k.text("MODEL_LOG_FILE", "logs.log");
    k.text("FULL_MODEL_NAME", "model");
    // The two names are locals because they appear both as constants of their own and in
    // MODEL_FILES, which thus cannot drift apart from them.
    const char *model_conf = "model.json";
    const char *model_zip = "model.zip";
    k.text("MODEL_CONF_JSON_FILE_NAME", model_conf);
    k.text("MODEL_ZIP", model_zip);
    k.list("MODEL_FILES", str_list({model_conf, model_zip, "model.pkl", "model.ubj", "model.py"}));
    k.text("MODEL_NOTEBOOK_NAME", "notebook.ipynb");
    k.text("MODEL_STATE_BUILDING", "Building");
    k.text("MODEL_STATE_COMPLETED", "Completed");
    k.integer("MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE", 12);
    k.integer("MODEL_BUILD_DEFAULT_NUM_CLUSTERS", 4);
    // ModelAlgorithm.find parses these entries: the text before the first hyphen is the short
    // code, the rest the long name. A code must therefore hold no hyphen itself. Codes are unique
    // only within one list: "lr" is Linear Regression here and Logistic Regression in the next
    // list.
    k.list("MODEL_REGRESSION_ALGO_LIST",
           str_list({"lr - Linear Regression",
                     "lasso - Lasso Regression",
                     "ridge - Ridge Regression",
                     "en - Elastic Net",
                     "lar - Least Angle Regression",
                     "llar - Lasso Least Angle Regression",
                     "omp - Orthogonal Matching Pursuit",
                     "br - Bayesian Ridge",
                     "ard - Automatic Relevance Determination",
                     "par - Passive Aggressive Regressor",
                     "ransac - Random Sample Consensus",
                     "tr - TheilSen Regressor",
                     "huber - Huber Regressor",
                     "kr - Kernel Ridge",
                     "svm - Support Vector Regression",
                     "knn - K Neighbors Regressor",
                     "dt - Decision Tree Regressor",
                     "rf - Random Forest Regressor",
                     "et - Extra Trees Regressor",
                     "ada - AdaBoost Regressor",
                     "gbr - Gradient Boosting Regressor",
                     "mlp - MLP Regressor",
                     "xgboost - Extreme Gradient Boosting",
                     "lightgbm - Light Gradient Boosting Machine",
                     "catboost - CatBoost Regressor"}));
    // Long names may contain the separator. "svm - SVM - Linear Kernel" yields the code "svm" and
    // the name "SVM - Linear Kernel", because only the first hyphen splits.
    k.list("MODEL_CLASSIFICATION_ALGO_LIST",
           str_list({"lr - Logistic Regression",
                     "knn - K Neighbors Classifier",
                     "nb - Naive Bayes",
                     "dt - Decision Tree Classifier",
                     "svm - SVM - Linear Kernel",
                     "rbfsvm - SVM - Radial Kernel",
                     "gpc - Gaussian Process Classifier",
                     "mlp - MLP Classifier",
                     "ridge - Ridge Classifier",
                     "rf - Random Forest Classifier",
                     "qda - Quadratic Discriminant Analysis",
                     "ada - Ada Boost Classifier",
                     "gbc - Gradient Boosting Classifier",
                     "lda - Linear Discriminant Analysis",
                     "et - Extra Trees Classifier",
                     "xgboost - Extreme Gradient Boosting",
                     "lightgbm - Light Gradient Boosting Machine",
                     "catboost - CatBoost Classifier"}));
    k.list("MODEL_ANOMALY_DETECTION_ALGO_LIST",
           str_list({"abod - Angle-base Outlier Detection",
                     "cluster - Clustering-Based Outlier",
                     "cof - Connectivity-Based Outlier",
                     "iforest - Isolation Forest",
                     "histogram - Histogram-based Detection",
                     "knn - K-Nearest Neighbors Detector",
                     "lof - Local Outlier Factor",
                     "svm - One-class SVM detector",
                     "pca - Principal Component Analysis",
                     "mcd - Minimum Covariance Determinant",
                     "sod - Subspace Outlier Detection",
                     "sos - Stochastic Outlier Selection"}));
    // The codes are written without the hyphen of the long names for the sake of that split: a
    // code "k-means" would be read as "k".
    k.list("MODEL_CLUSTERING_ALGO_LIST",
           str_list({"kmeans - K-Means Clustering",
                     "ap - Affinity Propagation",
                     "meanshift - Mean shift Clustering",
                     "sc - Spectral Clustering",
                     "hclust - Agglomerative Clustering",
                     "dbscan - Density-Based Spt. Cls.",
                     "optics - OPTICS Clustering",
                     "birch - Birch Clustering",
                     "kmodes - K-Modes Clustering"}));
    // Compound codes use underscores, so "lr_cds_dt" survives the split at the first hyphen as one
    // code.
    k.list("MODEL_TIME_SERIES_ALGO_LIST",
           str_list({"naive - Naive Forecaster",
                     "grand_means - Grand Means Forecaster",
                     "snaive - Seasonal Naive Forecaster",
                     "polytrend - Polynomial Trend Forecaster",
                     "arima - ARIMA family of models (ARIMA, SARIMA, SARIMAX)",
                     "auto_arima - Auto ARIMA",
                     "exp_smooth - Exponential Smoothing",
                     "croston - Croston Forecaster",
                     "ets - ETS",
                     "theta - Theta Forecaster",
                     "tbats - TBATS",
                     "bats - BATS",
                     "prophet - Prophet Forecaster",
                     "lr_cds_dt - Linear w/ Cond. Deseasonalize & Detrending",
                     "en_cds_dt - Elastic Net w/ Cond. Deseasonalize & Detrending",
                     "ridge_cds_dt - Ridge w/ Cond. Deseasonalize & Detrending",
                     "lasso_cds_dt - Lasso w/ Cond. Deseasonalize & Detrending",
                     "lar_cds_dt - Least Angular Regressor w/ Cond. Deseasonalize & Detrending",
                     "llar_cds_dt - Lasso Least Angular Regressor w/ Cond. Deseasonalize & Detrending",
                     "br_cds_dt - Bayesian Ridge w/ Cond. Deseasonalize & Deseasonalize & Detrending",
                     "huber_cds_dt - Huber w/ Cond. Deseasonalize & Detrending",
                     "par_cds_dt - Passive Aggressive w/ Cond. Deseasonalize & Detrending",
                     "omp_cds_dt - Orthogonal Matching Pursuit w/ Cond. Deseasonalize & Detrending",
                     "knn_cds_dt - K Neighbors w/ Cond. Deseasonalize & Detrending",
                     "dt_cds_dt - Decision Tree w/ Cond. Deseasonalize & Detrending",
                     "rf_cds_dt - Random Forest w/ Cond. Deseasonalize & Detrending",
                     "et_cds_dt - Extra Trees w/ Cond. Deseasonalize & Detrending",
                     "gbr_cds_dt - Gradient Boosting w/ Cond. Deseasonalize & Detrending",
                     "ada_cds_dt - AdaBoost w/ Cond. Deseasonalize & Detrending",
                     "lightgbm_cds_dt - Light Gradient Boosting w/ Cond. Deseasonalize & Detrending",
                     "catboost_cds_dt - CatBoost w/ Cond. Deseasonalize & Detrending"}));
    k.integer("MODEL_UPLOAD_INITIAL_WAIT_SEC", 5);
    k.integer("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 2);
    k.integer("MODEL_UPLOAD_RETRY_COUNT", 3);
    // The leading "?" is part of the value, so it fits only at the end of an address that has no
    // query string yet.
    k.text("MODEL_GET_META_QUERY_STRING", "?get_meta=true");

    // Predictions through a model's API.
    k.integer("PREDICT_API_DEFAULT_BATCH_SIZE", 1000);
    k.integer("RETRY_API_FAILURE", 3);
    k.list("PREDICT_API_COMPRESSION_ALGOS", str_list({"lz4", "zlib", "deflate", "gzip"}));
    k.integer("DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN", 1000);
    k.integer("PREDICT_API_REQUEST_TIMEOUT_SEC", 10);

    // Local experiment tracking.
    const nb::str mlflow_db = join(home, {"korvanta", "mlflow", "mlflow.db"});
    k.text("MLFLOW_DEFAULT_DB", mlflow_db);
    k.text("MLFLOW_DEFAULT_CONN_STR", nb::str("sqlite:///") + mlflow_db);
    k.text("MLFLOW_DEFAULT_ARTIFACTS_DIR", join(home, {"korvanta", "mlflow", "mlruns"}));

    // Apps and the console.
    k.text("CONSOLE_LOGIN_URL", "/authx/accounts/login/");
    // In minutes, unlike the three upload values after it: 10 here are 600 seconds.
    k.integer("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 10);
    k.integer("APP_UPLOAD_INITIAL_WAIT_SEC", 5);
    k.integer("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 2);
    k.integer("APP_UPLOAD_RETRY_COUNT", 3);

    // Git pushes and container image builds on a worker.
    k.integer("GIT_PUSH_TIME_OUT_SECONDS", 20);
    // A C++ int, so that the number and the address text built from it on the lines below always
    // carry the same port.
    const int builder_port = 51001;
    k.integer("CONTAINER_BUILDER_PORT", builder_port);
    k.text("CONTAINER_BUILDER_INTERNAL_ADDR", "http://localhost:" + std::to_string(builder_port));
    const nb::str builder_dir("/home/ubuntu/build");
    k.text("CONTAINER_BUILDER_DIR", builder_dir);
    k.text("CONTAINER_BUILDER_DOCKER_FILE_PATH", join(builder_dir, {"Dockerfile"}));
    // Two parts are passed, so the file sits one level deeper than the Dockerfile:
    // "/home/ubuntu/build/.docker/config.json".
    k.text("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", join(builder_dir, {".docker", "config.json"}));
    // Used both as a bare file name and as the last part of the full path, so the two constants
    // agree.
    const char *builder_log = "build.log";
    k.text("CONTAINER_BUILDER_LOG_FILE", builder_log);
    k.text("CONTAINER_BUILDER_LOG_FILE_PATH", join(builder_dir, {builder_log}));

    // AI assistant and snippets.
    k.text("TEST_SNIPPET_FUNC_NAME", "test_snippet");
    k.integer("GPT_API_TIMEOUT_SEC", 60);
    k.text("API_SPEC_NOTES_HEADER", "**API Spec Notes**");

    // The platform's web pages.
    k.text("SAAS_START_TRIAL_URL", "https://www.korvanta.com/start-trial");
    k.text("SAAS_START_TRIAL_PREVIEW_URL", "https://www.korvanta.com/start-trial-preview");
    k.text("CONTACT_US_PAGE_URL", "https://www.korvanta.com/contact-us");
    k.text("SAAS_MANAGE_CLOUD_URL", "https://www.korvanta.com/manage-cloud");
    k.text("SAAS_MANAGE_CLOUD_PREVIEW_URL", "https://www.korvanta.com/manage-cloud-preview");
    // This has no trailing slash, while CONSOLE_LOGIN_URL starts with one, so plain concatenation
    // of the two gives exactly one slash between them.
    k.text("SAAS_SERVICE_URL", "https://app.korvanta.com");
    // Comes last because it completes the class from what the builder has gathered; constants have
    // to be added before it.
    c.finish();
}

void define_docs_page_url(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTDocsPageUrl");
    c.doc("Addresses of the documentation pages.");
    c.attr("BASE_URL", nb::str("https://docs.korvanta.com"));
    c.attr("DISPLAY_TUTORIAL_IN_BROWSER", nb::bool_(true));
    // Holds the full address instead of being derived from BASE_URL, so a change of the base has
    // to be made in both places.
    c.attr("TUTORIAL", nb::str("https://docs.korvanta.com/desktop-app-tutorial/getting-started/"));
    c.finish();
}

}  // namespace kvt::base_terms
