// PREDICT_API: scoring a frame, or appending a forecast, through a deployed
// model's prediction API (CSV chunks, bearer token, retries, optional payload
// compression), and the compression of those payloads.
#include "native/wrangle/wrangle.h"
#include "kit/columns.h"

#include <vector>

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- payload compression

enum class Codec { lz4, gzip, zlib, unknown };

// Checks both argument types before it looks at the name, then matches that name exactly, so
// "GZIP" counts as unknown. An unknown name is returned, not raised, because each caller words its
// own error.
Codec codec_of(nb::handle compression_algo, nb::handle df_bytes) {
    kit::require_str(compression_algo, "compression_algo");
    kit::require_type(df_bytes, nb::handle((PyObject *)&PyBytes_Type), "df_bytes");
    auto is = [&](const char *s) { return PyUnicode_CompareWithASCIIString(compression_algo.ptr(), s) == 0; };
    if (is("lz4")) return Codec::lz4;
    if (is("gzip")) return Codec::gzip;
    if (is("zlib") || is("deflate")) return Codec::zlib;  // "deflate" is the web's name for the zlib format
    return Codec::unknown;
}

// The three modules share one-shot `compress` and `decompress` functions over bytes, so callers
// need no branch per codec. `unknown` would fall to zlib through the default, so callers must rule
// it out first.
nb::object codec_module(Codec codec) {
    switch (codec) {
        case Codec::lz4: return import_now("lz4.frame");
        case Codec::gzip: return import_now("gzip");
        default: return import_now("zlib");
    }
}

nb::object compress_df(nb::handle compression_algo, nb::handle df_bytes) {
    Codec codec = codec_of(compression_algo, df_bytes);
    if (codec == Codec::unknown)
        kit::raise(PyExc_NotImplementedError,
                   nb::str("Compression type ") + nb::borrow(compression_algo) +
                       nb::str(" is not supported. Please use one of the supported "
                               "algorithms: ") +
                       kit::str(module_attr("CoreDef").attr("PREDICT_API_COMPRESSION_ALGOS")));
    return codec_module(codec).attr("compress")(df_bytes);
}

nb::object decompress_df(nb::handle compression_algo, nb::handle df_bytes) {
    Codec codec = codec_of(compression_algo, df_bytes);
    if (codec == Codec::unknown)
        kit::raise(PyExc_NotImplementedError,
                   nb::str("Compression type ") + nb::borrow(compression_algo) + nb::str(" is not supported."));
    return codec_module(codec).attr("decompress")(df_bytes);
}

// ---------------------------------------------------------------- one run

const char kLocalNote[] =
    "\n\nIMPORTANT NOTE: For local desktop k8s deployments, only one model per "
    "model deployment works. To test "
    "multiple models, please predict using offline files on your computer OR "
    "use an external DNS with an internet IP "
    "address other than 127.0.0.1 (or ";

// What stays the same for each chunk of one step: predict_with_api fills it before the first
// request, and post_chunk only reads it.
struct Run {
    nb::object requests, pd;
    nb::object url, token, proxies, verify, timeout;
    nb::object compression;  // None: bodies go as they are
    // Counts the first request too: 3 means one try and at most two repeats for each chunk.
    int attempts = 3;
};

// With compression set, the codec's name is both the file suffix and the content encoding: "gzip"
// gives data.csv.gzip. The name must therefore be the one the body was packed with.
nb::dict request_headers(const Run &run) {
    nb::dict headers;
    headers["authorization"] = nb::str("Bearer ") + run.token;
    headers["content-type"] = nb::str("text/csv");
    if (run.compression.is_none()) {
        headers["content-disposition"] = nb::str("attachment; filename=data.csv");
    } else {
        headers["content-disposition"] = nb::str("attachment; filename=data.csv.") + run.compression;
        headers["content-encoding"] = run.compression;
    }
    return headers;
}

// Turns a reply with a failed status into a ConnectionError. The local deployment note is added
// only for a 404 whose URL contains the local desktop domain, and the reply's text is cut to its
// first 1000 characters so that a long error page can't flood the message.
[[noreturn]] void raise_status(const Run &run, nb::handle reply) {
    nb::object status = nb::getattr(reply, KIT_NAME("status_code"));
    nb::object note = nb::str("");
    nb::object domain = module_attr("LOCAL_DESKTOP_DOMAIN");
    int in_url = PySequence_Contains(run.url.ptr(), domain.ptr());
    if (in_url < 0) throw nb::python_error();
    if (py_eq(status, nb::int_(404)) && in_url) note = nb::str(kLocalNote) + domain + nb::str(")\n\n");
    nb::object text = nb::getattr(reply, KIT_NAME("text"));
    nb::object head = text[nb::steal(PySlice_New(nullptr, nb::int_(1000).ptr(), nullptr))];
    kit::raise(PyExc_ConnectionError, nb::str("Could not predict using API. Status: ") + nb::str(status) +
                                          nb::str(" ") + note + nb::str(" ") + head);
}

// One chunk's reply body: at most `attempts` requests, in any mix of failed
// statuses and raised errors; the last failure is the step's error.
nb::object post_chunk(const Run &run, nb::handle body) {
    // The loop has no end condition of its own: it leaves by returning a body or by throwing on
    // the last attempt. Repeats follow at once, with no pause between them.
    for (int attempt = 1;; ++attempt) {
        try {
            nb::dict headers = request_headers(run);
            nb::object reply =
                run.requests.attr("post")(run.url, "data"_a = body, "headers"_a = headers, "proxies"_a = run.proxies,
                                          "verify"_a = run.verify, "timeout"_a = run.timeout);
            // Only 200 counts as success; another 2xx status is repeated like a failure.
            // Decompression runs inside the try, so a body that can't be unpacked also uses up an
            // attempt.
            if (py_eq(nb::getattr(reply, KIT_NAME("status_code")), nb::int_(200))) {
                nb::object content = nb::getattr(reply, KIT_NAME("content"));
                if (!run.compression.is_none())
                    content = wrangle_cls().attr("_decompress_df")(run.compression, content);
                return content;
            }
            if (attempt < run.attempts) continue;
            raise_status(run, reply);
        } catch (nb::python_error &e) {
            // Errors outside Python's Exception, such as KeyboardInterrupt, pass through at once
            // instead of being retried. The error from raise_status also lands here, and goes on
            // because it is raised only on the last attempt.
            if (!e.matches(PyExc_Exception) || attempt >= run.attempts) throw;
        }
    }
}

// Replaces the labels at the first positions of a frame's columns.
void relabel(nb::handle frame, std::initializer_list<nb::handle> labels) {
    // Works by position on a list of the labels and assigns the whole list back, as a pandas Index
    // can't be changed in place. Columns past the given labels keep their names; more labels than
    // columns raise IndexError.
    nb::list columns = nb::borrow<nb::list>(frame.attr("columns").attr("tolist")());
    size_t i = 0;
    for (nb::handle label : labels) {
        if (i >= nb::len(columns)) kit::raise(PyExc_IndexError, "index out of bounds for the prediction's columns");
        columns[i++] = label;
    }
    nb::setattr(frame, KIT_NAME("columns"), columns);
}

void log_debug(nb::handle logger, nb::handle prefix, nb::handle frame) {
    // 10 is the DEBUG level of Python's logging.
    if (!kit::truthy(logger.attr("isEnabledFor")(10))) return;  // the frame's text costs time
    logger.attr("debug")(prefix + nb::str(frame.attr("head")()));
}

// With an empty `safe`, "/" is escaped as well: "a/b" becomes "a%2Fb". The value is made text
// first, so a number such as 7 can be passed.
nb::object quoted(nb::handle value) { return kit::import("urllib.parse").attr("quote")(nb::str(value), "safe"_a = ""); }

// Reads the step's settings into a Run, sends the rows chunk by chunk as CSV, and joins the
// replies in row order. Scores become new columns beside the frame's rows; a forecast sends no
// rows, makes one request, and its reply is added as new rows below the frame.
nb::object predict_with_api(nb::handle df, nb::handle step) {
    Run run;
    run.requests = import_now("requests");
    run.pd = kit::import("pandas");
    nb::object core_def = module_attr("CoreDef");
    nb::object settings = module_attr("base_settings_glbl").attr("get_requests_proxy_settings")();
    run.proxies = settings[0];
    run.verify = settings[1];
    run.url = param(step, KVT_PARAM("PREDICT_API_URL"));

    bool forecast = has_param(step, KVT_PARAM("MODEL_FORECAST_HORIZON"));
    if (forecast) run.url = run.url + nb::str("?fh=") + quoted(param(step, KVT_PARAM("MODEL_FORECAST_HORIZON")));

    kit::check(has_param(step, KVT_PARAM("PREDICT_API_TOKEN")), nb::str("PREDICT_API_TOKEN must be provided"));
    run.token = param(step, KVT_PARAM("PREDICT_API_TOKEN"));
    nb::object batch_size =
        param_or(step, KVT_PARAM("PREDICT_API_BATCH_SIZE"), core_def.attr("PREDICT_API_DEFAULT_BATCH_SIZE"));

    // `columns` is always a list of its own, as the ground truth column may be appended to it
    // below. Sharing the list would change the step's parameter, or make the later comparison with
    // `frame_columns` see no difference.
    nb::list frame_columns = nb::borrow<nb::list>(df.attr("columns").attr("tolist")());
    nb::object given_columns = param_or(step, KVT_PARAM("COLUMN_LIST"), nb::none());
    nb::list columns = PyList_Check(given_columns.ptr()) && nb::len(given_columns) > 0
                           ? nb::borrow<nb::list>(PySequence_List(given_columns.ptr()))
                           : nb::borrow<nb::list>(PySequence_List(frame_columns.ptr()));
    if (!columns.is_valid()) throw nb::python_error();

    if (has_param(step, KVT_PARAM("PREDICT_API_GROUND_TRUTH_COL"))) {
        nb::object truth = param(step, KVT_PARAM("PREDICT_API_GROUND_TRUTH_COL"));
        run.url = run.url + nb::str("?ground_truth_column=") + quoted(truth);
        int present = PySequence_Contains(columns.ptr(), truth.ptr());
        if (present < 0) throw nb::python_error();
        if (!present) columns.append(truth);
    }

    nb::object new_name = param_or(step, KVT_PARAM("NEW_COLUMN_NAME"), nb::none());
    kit::require_str(new_name, "NEW_COLUMN_NAME", true);

    nb::object renaming = nb::none();
    nb::object model_columns = param_or(step, KVT_PARAM("MODEL_COLUMN_LIST"), nb::none());
    if (PyList_Check(model_columns.ptr()) && nb::len(model_columns) > 0) {
        // Model names pair with columns by position, after the ground truth column was appended.
        // With columns a and b and an appended truth y, the list must hold three names.
        kit::check(nb::len(model_columns) == nb::len(columns));
        renaming = kit::import("builtins").attr("dict")(kit::import("builtins").attr("zip")(columns, model_columns));
    }

    Py_ssize_t rows = static_cast<Py_ssize_t>(nb::len(df));
    nb::object ratio = nb::steal(PyNumber_TrueDivide(nb::int_(rows).ptr(), batch_size.ptr()));
    if (!ratio.is_valid()) throw nb::python_error();
    // The quotient is cut to a whole number, so a chunk can hold more rows than the batch size:
    // 2500 rows at 1000 give 2 chunks of 1250. An empty or small frame gives 0, raised to 1 so
    // that one request is still made.
    Py_ssize_t chunks = nb::cast<Py_ssize_t>(nb::int_(ratio));
    if (chunks < 1) chunks = 1;

    run.compression = nb::none();
    if (has_param(step, KVT_PARAM("COMPRESSION_ALGO"))) {
        run.compression = param(step, KVT_PARAM("COMPRESSION_ALGO"));
        kit::require_str(run.compression, "COMPRESSION_ALGO", true);
        int known = PySequence_Contains(core_def.attr("PREDICT_API_COMPRESSION_ALGOS").ptr(), run.compression.ptr());
        if (known < 0) throw nb::python_error();
        kit::check(known != 0, nb::str(run.compression) + nb::str(" compression algorithm is not supported"));
    }
    run.timeout = core_def.attr("PREDICT_API_REQUEST_TIMEOUT_SEC");
    // A setting of 0 or less still allows one request.
    run.attempts = std::max(1, nb::cast<int>(core_def.attr("RETRY_API_FAILURE")));

    // Chunks of nearly equal size in row order: the first rows % chunks get one row more.
    if (forecast) chunks = 1;
    // Chunk i covers the rows from bounds[i] up to, not including, bounds[i + 1]. 10 rows in 3
    // chunks give 0, 4, 7, 10.
    std::vector<Py_ssize_t> bounds{0};
    for (Py_ssize_t i = 0; i < chunks; ++i) bounds.push_back(bounds.back() + rows / chunks + (i < rows % chunks));

    bool select = !py_eq(columns, frame_columns);
    nb::list predictions;
    for (Py_ssize_t i = 0; i < chunks; ++i) {
        // `iloc` cuts by position, so the frame's index labels, repeated or unsorted, don't
        // matter.
        nb::object chunk = chunks == 1 ? nb::borrow(df)
                                       : df.attr("iloc")[nb::steal(PySlice_New(
                                             nb::int_(bounds[i]).ptr(), nb::int_(bounds[i + 1]).ptr(), nullptr))];
        nb::object body = nb::none();
        if (!forecast) {
            // Columns are picked under the frame's own names and only then renamed for the model.
            // The rename returns a new frame, so `df` keeps its labels.
            nb::object data = kit::decoded_frame(select ? nb::object(chunk[columns]) : chunk);
            if (!renaming.is_none()) data = data.attr("rename")("columns"_a = renaming);
            body = data.attr("to_csv")("index"_a = false, "lineterminator"_a = "\n").attr("encode")("utf-8");
            if (!run.compression.is_none()) body = wrangle_cls().attr("_compress_df")(run.compression, body);
        }
        nb::object reply = post_chunk(run, body);
        nb::object prediction = run.pd.attr("read_csv")(kit::import("io").attr("BytesIO")(reply));
        if (forecast) {
            // The forecast's first column takes the name of the first input column, so that the
            // final concat puts its dates under that column instead of in a new one.
            if (!new_name.is_none()) relabel(prediction, {columns[0], new_name});
        } else {
            // Rows are matched by position alone, so a chunk that comes back with a different
            // count stops the step before later rows could shift.
            kit::check(nb::len(chunk) == nb::len(prediction), nb::str("Data chunk sent for prediction, and prediction "
                                                                      "result row count must be the same"));
            if (!new_name.is_none()) {
                // Two columns are taken as a prediction and its score: "risk" gives risk and
                // risk_score. With another count, only the first column is renamed.
                if (nb::len(nb::object(prediction.attr("columns"))) == 2)
                    relabel(prediction, {new_name, new_name + nb::str("_score")});
                else
                    relabel(prediction, {new_name});
            }
        }
        predictions.append(prediction);
    }
    // The fresh index runs on across the chunks; without it each chunk would start at 0 again and
    // the column-wise concat below would meet repeated labels.
    nb::object result = nb::len(predictions) == 1 ? nb::object(predictions[0])
                                                  : run.pd.attr("concat")(predictions, "ignore_index"_a = true);

    nb::object logger = nb::getattr(wrangle_cls(), KIT_NAME("logger"));
    log_debug(logger, nb::str("Prediction head: "), result);
    if (forecast) {
        kit::check(nb::len(columns) < 2, nb::str("Time series forecasting prediction only uses date (1) column. ") +
                                             nb::str(nb::int_(nb::len(columns))) + nb::str(" columns were provided."));
        nb::object first = result.attr("columns")[nb::int_(0)];
        // A cast that fails leaves the column as it came; only errors outside Exception stop the
        // step here.
        try {
            result[first] = result[first].attr("astype")(nb::handle((PyObject *)&PyUnicode_Type));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        nb::object dates = result[first];
        // A period written as "2024-01-01/2024-01-07" becomes its second part, "2024-01-07",
        // before the dates are parsed.
        if (kit::truthy(dates.attr("str").attr("contains")("/", "regex"_a = false).attr("any")())) {
            result[first] = dates.attr("str").attr("split")("/").attr("str")[nb::int_(1)];
            log_debug(logger,
                      nb::str("Predicted date column has '/'. Prediction might be a period, taking second part. "
                              "Updated prediction\n:"),
                      result);
        }
        result[first] = run.pd.attr("to_datetime")(result[first]);
    } else {
        kit::check(nb::len(df) == nb::len(result), nb::str("Data sent for prediction, and prediction result row "
                                                           "count must be the same"));
    }
    log_debug(logger, nb::str("Prediction ready to concat: "), result);

    // Concat with axis 1 aligns on index labels, so the frame is renumbered from 0 like the
    // predictions. An index of 5, 9 would otherwise give four half-blank rows instead of two.
    nb::object base = df.attr("reset_index")("drop"_a = true);
    nb::list both;
    both.append(base);
    both.append(result);
    if (forecast) return run.pd.attr("concat")(both, "ignore_index"_a = true);
    return run.pd.attr("concat")(both, "axis"_a = 1);
}

}  // namespace

// The two codec functions are members as well because the step calls them through the class, by
// these names. `.none()` lets None reach them, where codec_of checks the types.
void add_prediction(Members &members) {
    add(members, "_step_predict_with_api", &predict_with_api, "df"_a.none(), "step"_a.none());
    add(members, "_compress_df", &compress_df, "compression_algo"_a.none(), "df_bytes"_a.none());
    add(members, "_decompress_df", &decompress_df, "compression_algo"_a.none(), "df_bytes"_a.none());
}

}  // namespace kvt::wrangle
