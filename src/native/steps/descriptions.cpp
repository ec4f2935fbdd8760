// Step.get_friendly_name: one line of text for people that says what a
// recorded step does, built from its type and parameters alone.
#include "native/steps/steps.h"

namespace kvt::steps {

namespace {

// The name is looked up on the Python module at each call, so an attribute replaced there later
// takes effect. The names used below must exist on korvantacore.steps.
nb::object module_attr(const char *name) { return kit::import("korvantacore.steps").attr(name); }

// Pieces of one description, joined once at the end.
class Text {
  public:
    Text &operator<<(const char *s) {
        parts_.append(nb::str(s));
        return *this;
    }
    Text &operator<<(nb::handle h) {
        // Join accepts only text items, so other values pass through str() first: 5 is written as
        // "5" and None as "None".
        parts_.append(PyUnicode_CheckExact(h.ptr()) ? nb::borrow(h) : nb::object(nb::str(h)));
        return *this;
    }
    nb::object str() const {
        PyObject *r = PyUnicode_Join(KIT_NAME("").ptr(), parts_.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

  private:
    nb::list parts_;
};

bool has(nb::handle params, SP key) {
    // Contains returns -1 when the lookup itself fails, for instance on a params object that is no
    // container. Read as a plain truth value, that would count as "present".
    int r = PySequence_Contains(params.ptr(), param_name(key).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Read by key: a parameter the step does not hold raises KeyError naming it.
nb::object get(nb::handle params, SP key) {
    PyObject *r = PyObject_GetItem(params.ptr(), param_name(key).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

Py_ssize_t length(nb::handle h) {
    // An object without a length, such as None, gives -1 with a TypeError set, which is passed on
    // here.
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *r =
        PySequence_Check(seq.ptr()) ? PySequence_GetItem(seq.ptr(), i) : PyObject_GetItem(seq.ptr(), nb::int_(i).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The text of each element, first to last, joined by ", ".
Text &joined(Text &t, nb::handle seq, Py_ssize_t n) {
    // The caller passes n from length(). With n at 0 nothing is written, so any lead-in text the
    // caller has already added stays as it is.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) t << ", ";
        t << item(seq, i);
    }
    return t;
}

nb::object replace(nb::handle text, nb::handle from, nb::handle to) {
    PyObject *r = PyUnicode_Replace(text.ptr(), from.ptr(), to.ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// An expression on one line: line feeds become blanks, then the ends are stripped.
nb::object one_line(nb::handle expression) {
    // Stripping comes after the replacement, so a final line feed disappears too: "a\n+ b\n"
    // becomes "a + b".
    return replace(nb::str(expression), KIT_NAME("\n"), KIT_NAME(" ")).attr("strip")();
}

// Stored code: standard base64 of its UTF-8 bytes.
nb::object decode_code(nb::handle code_block) {
    nb::object raw = kit::import("base64").attr("b64decode")(code_block);
    // Decoding is strict: bytes that are not UTF-8 raise UnicodeDecodeError. get_friendly_name
    // catches it and falls back to the step type.
    PyObject *r = PyUnicode_FromEncodedObject(raw.ptr(), "utf-8", "strict");
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A column list given as a text names one column (as the step engine reads
// it), not one column per letter.
nb::object column_list(nb::handle params) {
    nb::object cols = get(params, SP::COLUMN_LIST);
    // The text "age" has length 3, so without the wrapping the callers would count three columns
    // and write "a, g, e".
    if (!PyUnicode_Check(cols.ptr())) return cols;
    nb::list one;
    one.append(cols);
    return one;
}

// The column-list part of the missing-value steps, when the list holds anything.
void columns_part(Text &t, nb::handle params) {
    // A missing key and an empty list both leave the text unchanged. With ["a", "b"] the part
    // reads " for column(s): a, b".
    if (!has(params, SP::COLUMN_LIST)) return;
    nb::object cols = column_list(params);
    Py_ssize_t n = length(cols);
    if (n > 0) joined(t << " for column(s): ", cols, n);
}

nb::object conf_desc(nb::handle stored) {
    nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(stored);
    return nb::getattr(conf, KIT_NAME("friendly_long_desc"));
}

// Load and save steps name their connection, through the configuration factory
// whatever form the stored value has (object, dictionary or JSON text).
nb::object connection(nb::handle params, const char *with_conf, const char *with_file) {
    Text t;
    // An inline configuration wins over a file name. When the step holds neither, reading
    // CONN_CONF_FILE raises the KeyError that names the missing parameter.
    if (has(params, SP::CONN_CONF))
        t << with_conf << conf_desc(get(params, SP::CONN_CONF));
    else
        t << with_file << get(params, SP::CONN_CONF_FILE);
    return t.str();
}

// Parameters read with get() are required, those tested with has() first are optional. An error
// anywhere drops the text gathered so far, because get_friendly_name then returns the step type
// instead of a half-finished line.
nb::object describe(ST type, nb::handle p) {
    Text t;
    switch (type) {
        case ST::LOAD: return connection(p, "Loading ", "Loading using conn file ");
        case ST::SAVE: return connection(p, "Saving ", "Saving using conn file ");
        case ST::JOIN: {
            nb::object left = get(p, SP::LEFT_KEY_COLUMN_NAME), right = get(p, SP::RIGHT_KEY_COLUMN_NAME);
            nb::object technique = get(p, SP::JOIN_TECHNIQUE);
            t << technique << " join " << left << " to " << right;
            break;
        }
        case ST::DELETE_COLUMNS: {
            nb::object cols = column_list(p);
            Py_ssize_t n = length(cols);
            // The singular is used for exactly one column; an empty list takes the plural wording
            // with nothing after it.
            joined(t << (n == 1 ? "Delete column " : "Delete columns "), cols, n);
            break;
        }
        case ST::RENAME_COLUMN: {
            nb::object from = get(p, SP::FROM_COLUMN_NAME), to = get(p, SP::TO_COLUMN_NAME);
            t << "Rename column " << from << " to " << to;
            break;
        }
        case ST::RENAME_COLUMNS: {
            nb::object names = get(p, SP::COLUMNS_DICT);
            // The loop below walks keys and looks each one up, which needs a real dict. Pairs come
            // out in insertion order: {"a": "b", "c": "d"} gives "Rename columns a to b, c to d".
            if (!PyDict_Check(names.ptr())) kit::raise_type("COLUMNS_DICT", "dict", names);
            t << "Rename columns ";
            bool first = true;
            for (nb::handle old_name : names) {
                if (!first) t << ", ";
                first = false;
                t << old_name << " to " << names[old_name];
            }
            break;
        }
        case ST::CHANGE_COLUMN_TYPE: {
            nb::object col = get(p, SP::COLUMN_NAME), col_type = get(p, SP::COLUMN_TYPE);
            t << "Change column " << col << " type to " << col_type;
            break;
        }
        case ST::RUN_FILTER: t << "Filter with: " << one_line(get(p, SP::FILTER_EXPRESSION)); break;
        case ST::RUN_FORMULA: {
            nb::object col = get(p, SP::NEW_COLUMN_NAME);
            nb::object expression = one_line(get(p, SP::FORMULA_EXPRESSION));
            t << "Formula: " << col << "=" << expression;
            if (has(p, SP::FORMULA_RETURN_TYPE)) {
                nb::object return_type = get(p, SP::FORMULA_RETURN_TYPE);
                // An empty return type is shown as "auto". None is tested first because it has no
                // length and would raise; it is written as "None".
                if (!return_type.is_none() && length(return_type) == 0) return_type = nb::str("auto");
                t << " Return Type: " << return_type;
            }
            break;
        }
        case ST::ONE_HOT: {
            nb::object col = get(p, SP::COLUMN_NAME), prefix = get(p, SP::COLUMN_PREFIX);
            t << "One Hot Encoding for " << col << " using prefix " << prefix;
            break;
        }
        case ST::CATEGORICAL_MAP: {
            nb::object col = get(p, SP::COLUMN_NAME), suffix = get(p, SP::COLUMN_SUFFIX);
            t << "Categorical Mapping for " << col << " using suffix " << suffix;
            break;
        }
        case ST::SPLIT_COLUMN: {
            nb::object col = get(p, SP::COLUMN_NAME), sep = get(p, SP::SPLIT_USING);
            t << "Splitting column for " << col << " using '" << sep << "'";
            if (has(p, SP::NUMBER_OF_SPLITS)) {
                nb::object splits = get(p, SP::NUMBER_OF_SPLITS);
                // The count is shown from 0 upwards, while -1 and lower add nothing. A value that
                // cannot be compared with an integer, such as a text, raises TypeError and makes
                // the whole description fall back.
                int gt = PyObject_RichCompareBool(splits.ptr(), nb::int_(-1).ptr(), Py_GT);
                if (gt < 0) throw nb::python_error();
                if (gt) t << " number of splits: " << splits;
            }
            break;
        }
        case ST::HANDLE_MISSING: {
            t << "Handling missing values with technique: " << get(p, SP::HANDLE_MISSING_TECHNIQUE);
            columns_part(t, p);
            if (has(p, SP::HANDLE_MISSING_CUSTOM_VALUE)) {
                // Converting to text before testing for emptiness keeps the number 0, which is
                // shown as "0". A truth test on the raw value would drop it.
                nb::str custom(get(p, SP::HANDLE_MISSING_CUSTOM_VALUE));
                if (PyUnicode_GET_LENGTH(custom.ptr()) > 0) t << " custom_value: " << custom;
            }
            break;
        }
        case ST::NODE_HANDLE_MISSING_INFER:
            t << "Handling missing values using AI (infer)";
            columns_part(t, p);
            break;
        case ST::PREDICT_API:
            // The step's access token is never part of its description.
            t << "Predicting using API";
            // The URL is optional; without it the description is just "Predicting using API".
            if (has(p, SP::PREDICT_API_URL)) t << " URL: " << get(p, SP::PREDICT_API_URL);
            break;
        case ST::NODE_PREDICT:
            t << "Predicting using AI/ML model ";
            if (has(p, SP::NODE_MODEL_MLFLOW_MODEL_URI)) t << get(p, SP::NODE_MODEL_MLFLOW_MODEL_URI);
            if (has(p, SP::MODEL_CONF_FILE)) t << get(p, SP::MODEL_CONF_FILE);
            break;
        case ST::UPDATE_VALUES: {
            nb::object col = get(p, SP::COLUMN_NAME), old_value = get(p, SP::OLD_VALUE);
            nb::object new_value = get(p, SP::NEW_VALUE);
            t << "Update values " << col << " from value: " << old_value << " to value: " << new_value;
            break;
        }
        case ST::RUN_CODE:
            // A snippet path takes precedence: CODE_BLOCK is then not read or decoded, so it may
            // be absent.
            if (has(p, SP::SNIPPET_PATH)) {
                nb::object meta = module_attr("SnippetMeta");
                nb::object file_name = meta.attr("get_file_name")(get(p, SP::SNIPPET_PATH));
                t << "Snippet: " << meta.attr("get_name_for_users")(file_name);
            } else {
                nb::object code = decode_code(get(p, SP::CODE_BLOCK));
                t << "Run custom code " << module_attr("CodeMetaUtil").attr("get_last_function_name")(code) << "()";
            }
            break;
        case ST::RUN_SQL: {
            nb::object query = decode_code(get(p, SP::CODE_BLOCK));
            Py_ssize_t n = PyUnicode_GET_LENGTH(query.ptr());
            nb::object sample = query;
            // Queries of up to 30 characters are shown whole. A longer one keeps its first and
            // last 15 around the 5-character " ... ", 35 in all: a 31-character query loses only
            // its middle character yet comes out longer than it was.
            if (n > 30) {
                sample = nb::steal(PyUnicode_Substring(query.ptr(), 0, 15)) + nb::str(" ... ") +
                         nb::steal(PyUnicode_Substring(query.ptr(), n - 15, n));
            }
            // Line feeds are removed after the cut, so the limit of 30 is measured on the query as
            // stored and the sample shown can be shorter than 35 characters.
            t << "Run SQL Query (" << replace(sample, KIT_NAME("\n"), KIT_NAME("")) << ")";
            break;
        }
        case ST::SORT: {
            nb::object cols = column_list(p);
            // Without an ASCENDING_LIST the flags are an empty list, which the loop below reads as
            // "all ascending".
            nb::object flags = has(p, SP::ASCENDING_LIST) ? get(p, SP::ASCENDING_LIST) : nb::object(nb::list());
            Py_ssize_t n = length(cols), n_flags = length(flags);
            t << "Sort ";
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) t << ", ";
                // Once there is at least one flag, there must be one for each column, since a
                // shorter list raises IndexError. Columns ["a", "b"] with flags [True, False] give
                // "Sort a Ascending, b Descending".
                bool ascending = n_flags == 0 || kit::truthy(item(flags, i));
                t << item(cols, i) << (ascending ? " Ascending" : " Descending");
            }
            break;
        }
        case ST::GROUP_BY: {
            // The column list is written here in Python's own list form, so ["a", "b"] appears as
            // "['a', 'b']"; a single text appears bare.
            nb::object cols = get(p, SP::COLUMN_LIST), aggregations = get(p, SP::GROUP_BY_AGG_DICT);
            t << "Group by " << cols << " and summarize using " << aggregations;
            break;
        }
        case ST::TIME_SAMPLE: {
            nb::object date_col = get(p, SP::TIME_SAMPLE_DATE_COL), summary_col = get(p, SP::TIME_SAMPLE_SUMMARY_COL);
            nb::object method = get(p, SP::TIME_SAMPLE_AGG_METHOD), frequency = get(p, SP::TIME_SAMPLE_FREQUENCY);
            t << "Time interval for " << date_col << " summarizing " << summary_col << " wth " << method << " by "
              << frequency << " frequency";
            break;
        }
        // With the remaining enumerators listed and no default label, a compiler that warns about
        // unhandled enum values can point out a newly added step type.
        case ST::NODE_MODEL_BUILD:
        case ST::NODE_RUN_SQL:
        case ST::COUNT: t << "Unknown step type"; break;
    }
    return t.str();
}

}  // namespace

nb::object get_friendly_name(nb::handle self) {
    // This read stands outside the try block because both handlers need step_type for their
    // fallback text; a failure here reaches the caller.
    nb::object step_type = nb::getattr(self, KIT_NAME("step_type"));
    try {
        // Both the type lookup and the parameter read happen inside the try block, so a failure in
        // either also ends in the fallback text.
        return describe(type_of(step_type), nb::getattr(self, KIT_NAME("step_params")));
    } catch (nb::python_error &e) {
        // Interrupts and exit requests are no description failure.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object line = nb::str("Could not get friendly name: ") + nb::str(e.value());
        // Printing goes through Python's print, so the message follows a redirected sys.stdout. An
        // error raised while printing is not caught and reaches the caller.
        kit::import("builtins").attr("print")(line);
        return nb::str(step_type);
    } catch (nb::builtin_exception &e) {
        // nanobind's own C++ exceptions, such as its type_error, do not derive from python_error
        // and need this second handler. Their message comes from what(), as there is no Python
        // exception object to print.
        nb::object line = nb::str("Could not get friendly name: ") + nb::str(e.what());
        kit::import("builtins").attr("print")(line);
        return nb::str(step_type);
    }
}

}  // namespace kvt::steps
