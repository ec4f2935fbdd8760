// ModelConfParser: the model configuration file (INI text, section "model"):
// its settings as attributes, the check of the required ones, and the list of
// local paths that make up the model (what the worksheet manager uploads).
// All reading happens in the constructor; the other operations read the
// attributes as they stand, so a caller may change one between calls.
#include "kit/describe.h"
#include "native/predictor_spec_reader/predictor_spec_reader.h"

namespace kvt::predictor_spec_reader {

namespace {

nb::object os_path() { return kit::import("os").attr("path"); }

// None, an empty string and an empty list all count as missing, so one test serves the text
// settings and features_list alike.
bool empty(nb::handle value) { return value.is_none() || !kit::truthy(value); }

// One pass of str.strip(chars) for each set of characters, in order.
nb::object trimmed(nb::object text, std::initializer_list<const char *> passes) {
    // A set is not tried again after a later one has stripped something, so the order matters:
    // with the passes space, " and ', the text "'a'" becomes a, while '"a"' keeps its double
    // quotes.
    for (const char *chars : passes) text = text.attr("strip")(chars);
    return text;
}

// Falls back to default_value only when the section or the key is absent. Other errors go on to
// the caller, such as configparser's interpolation error for a lone % in a value.
nb::object read(nb::handle self, nb::handle section, nb::handle key, nb::handle default_value) {
    kit::check_arg(section, &PyUnicode_Type, "section");
    kit::check_arg(key, &PyUnicode_Type, "key");
    nb::object configparser = kit::import("configparser");
    try {
        nb::object value = nb::getattr(self, KIT_NAME("config")).attr("get")(section, key);
        return trimmed(kit::str(value), {" ", "\"", "'", "\n"});
    } catch (nb::python_error &e) {
        if (!e.matches(configparser.attr("NoSectionError")) && !e.matches(configparser.attr("NoOptionError"))) throw;
    }
    kit::check_arg(default_value, &PyUnicode_Type, "default_value", true);
    return nb::borrow(default_value);
}

// Goes through the Python attribute _read, so a subclass may override it. No default is passed, so
// an absent key gives None.
nb::object setting(nb::handle self, const char *key) { return self.attr("_read")(KIT_NAME("model"), nb::str(key)); }

nb::object get_model_root_path(nb::handle self) {
    nb::object root = os_path().attr("dirname")(nb::getattr(self, KIT_NAME("model_conf_path")));
    kit::check(kit::truthy(os_path().attr("exists")(root)));
    return root;
}

// Appends to features_list and features_help_list in place, so both must already hold lists, and a
// second call would add the features again.
void fill_features(nb::handle self) {
    nb::list features = nb::borrow<nb::list>(nb::getattr(self, KIT_NAME("features_list")));
    nb::object value = setting(self, "features");
    // _read has already stripped the outer quotes of the whole value: "a", "b" arrives as a", "b,
    // and trimming each piece gives a and b. An empty piece, as in a,,b, stays as an empty text.
    if (!empty(value))
        for (nb::handle piece : value.attr("split")(",")) features.append(trimmed(nb::borrow(piece), {" ", "\"", "'"}));

    nb::object help = setting(self, "features_help");
    if (empty(help)) return;
    nb::list pieces = nb::borrow<nb::list>(help.attr("split")(","));
    // Help texts pair with features by position, so the counts must agree. A comma inside a help
    // text splits it too: Age, in years,Height gives three pieces, which for two features drops
    // all the help while construction goes on.
    if (pieces.size() != features.size()) {
        nb::object line =
            kit::concat_str({nb::str("Error reading 'features_help' key in model .conf file. Number of help info ("),
                             nb::int_(pieces.size()), nb::str(") does not match number of items in 'features' ("),
                             nb::int_(features.size()), nb::str("). Feature help will be ignored")});
        kit::import("builtins").attr("print")(line, "file"_a = kit::import("sys").attr("stderr"));
        return;
    }
    nb::list help_list = nb::borrow<nb::list>(nb::getattr(self, KIT_NAME("features_help_list")));
    for (nb::handle piece : pieces) {
        nb::object text = nb::borrow(piece);
        // Each round can uncover a further layer: '" x "' loses its single quotes in round one,
        // the double quotes in round two and the inner blanks in round three.
        for (int round = 0; round < 3; ++round) text = trimmed(text, {" ", "\"", "'", "\n", "\t"});
        help_list.append(text);
    }
}

void init(nb::handle self, nb::handle model_conf_path, nb::handle model_conf_content) {
    kit::check_arg(model_conf_path, &PyUnicode_Type, "model_conf_path");
    kit::check_arg(model_conf_content, &PyUnicode_Type, "model_conf_content", true);
    // Applies even when the content is passed in. A path that begins with s3, in either letter
    // case, skips the look at the local disk here.
    kit::check(kit::truthy(nb::borrow(model_conf_path).attr("lower")().attr("startswith")("s3")) ||
               kit::truthy(os_path().attr("exists")(model_conf_path)));
    nb::object config = kit::import_attr("configparser", "ConfigParser")();
    // config must be set before the first setting call, and model_conf_path before
    // get_model_root_path, since those methods read them from self.
    nb::setattr(self, KIT_NAME("config"), config);
    nb::setattr(self, KIT_NAME("model_conf_content"), model_conf_content);
    nb::setattr(self, KIT_NAME("model_conf_path"), model_conf_path);
    nb::setattr(self, KIT_NAME("model_root_dir"), self.attr("get_model_root_path")());
    nb::object content = nb::borrow(model_conf_content);
    // None and an empty string both mean that the file is read; its text is stored back, so
    // model_conf_content holds what was parsed.
    if (empty(content)) {
        content = kit::read_text(model_conf_path);
        nb::setattr(self, KIT_NAME("model_conf_content"), content);
    }
    kit::check(!empty(content), nb::str("A local path with model conf or model conf content needs to passed"));
    // ConfigParser is strict by default, so a section or key given twice raises here.
    config.attr("read_string")(content);

    // An absent setting becomes None without an error; verify_model_conf reports the required ones
    // when asked.
    nb::setattr(self, KIT_NAME("name"), setting(self, "name"));
    nb::setattr(self, KIT_NAME("desc"), setting(self, "desc"));
    nb::setattr(self, KIT_NAME("features_list"), nb::list());
    nb::setattr(self, KIT_NAME("predicted_label_name"), setting(self, "predicted_label_name"));
    nb::setattr(self, KIT_NAME("contact"), setting(self, "contact"));
    nb::setattr(self, KIT_NAME("features_help_list"), nb::list());
    nb::setattr(self, KIT_NAME("model_artifacts"), setting(self, "model_artifacts"));
    nb::setattr(self, KIT_NAME("model_artifacts_include_sub_dirs"), setting(self, "model_artifacts_include_sub_dirs"));
    nb::setattr(self, KIT_NAME("model_file"), setting(self, "model_file"));
    fill_features(self);
}

// Looks at the attributes, not at the parsed text, so a value set after construction counts.
nb::object verify_model_conf(nb::handle self) {
    struct Required {
        const char *attr;
        const char *message;
    };
    // attr is the attribute's name, which can differ from the key in the message: features_list is
    // filled from the key features.
    static const Required required[] = {
        {"name", "'name' key (model name) is missing.\n"},
        {"desc", "'desc' key (model description) is missing.\n"},
        {"features_list", "'features' key with a list of features separated by comma (,) is missing.\n"},
        {"predicted_label_name", "'predicted_label_name' key is missing.\n"},
        {"model_file", "'model_file' key needs to be defined.\n"},
    };
    nb::list problems;
    for (const Required &r : required)
        if (empty(nb::getattr(self, r.attr))) problems.append(nb::str(r.message));
    return nb::str("").attr("join")(problems);
}

// Membership goes by Python's == on the whole path. A failed comparison returns -1 with the Python
// error set, which is thrown on.
void append_once(nb::list &out, nb::handle path) {
    int present = PySequence_Contains(out.ptr(), path.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) out.append(path);
}

nb::object get_model_artifact_list(nb::handle self) {
    nb::object conf_path = nb::getattr(self, KIT_NAME("model_conf_path"));
    nb::object root = nb::getattr(self, KIT_NAME("model_root_dir"));
    kit::check(!empty(conf_path));
    kit::check(!empty(root));
    nb::object get_full_path = kit::import("korvantacore.host_file").attr("LocalFile").attr("get_full_path");
    nb::list out;
    nb::object artifacts = nb::getattr(self, KIT_NAME("model_artifacts"));
    if (!empty(artifacts)) {
        if (kit::equals(artifacts, nb::str("*"))) {
            out.append(root);
        } else {
            for (nb::handle piece : artifacts.attr("split")(",")) {
                nb::object name = piece.attr("strip")().attr("replace")("*", "");
                out.append(get_full_path(name, root));
            }
        }
    }
    append_once(out, conf_path);
    nb::object model_file = nb::getattr(self, KIT_NAME("model_file"));
    // model_file is required here even when the whole folder is already listed.
    kit::check(!empty(model_file));
    append_once(out, get_full_path(model_file, root));
    return out;
}

}  // namespace

void define_model_conf_parser(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelConfParser");
    c.attr("__doc__", nb::str("Reads a model configuration file (INI text with the section \"model\"): the model's "
                              "name, description, features with their help texts, predicted label, contact, model "
                              "file and further files, and the list of local paths that make up the model."));
    // The none() marks let None through nanobind to init, whose own argument checks then decide.
    c.attr("__init__", kit::shaped_member(c, "__init__",
                                          nb::cpp_function(&init, "self"_a, "model_conf_path"_a.none(),
                                                           "model_conf_content"_a.none() = nb::none()),
                                          "(self, model_conf_path: str, model_conf_content: str | None = None)",
                                          "Reads the configuration from `model_conf_content`, or from the file at "
                                          "`model_conf_path` when no content is given."));
    c.attr("verify_model_conf",
           kit::shaped_member(c, "verify_model_conf", nb::cpp_function(&verify_model_conf, "self"_a), "(self) -> str",
                              "The missing required settings, one line each; the empty text when the configuration "
                              "is complete."));
    // setting calls this member by name, so renaming it here breaks the constructor at run time.
    c.attr("_read", kit::shaped_member(c, "_read",
                                       nb::cpp_function(&read, "self"_a, "section"_a.none(), "key"_a.none(),
                                                        "default_value"_a.none() = nb::none()),
                                       "(self, section: str, key: str, default_value=None) -> str | None",
                                       "The trimmed value of `key` in `section`, or `default_value` when either is "
                                       "absent."));
    c.attr("get_model_root_path",
           kit::shaped_member(c, "get_model_root_path", nb::cpp_function(&get_model_root_path, "self"_a), "(self)",
                              "The model folder: the folder part of the configuration file's path."));
    c.attr(
        "get_model_artifact_list",
        kit::shaped_member(c, "get_model_artifact_list", nb::cpp_function(&get_model_artifact_list, "self"_a), "(self)",
                           "The local paths that make up the model: the further files (or the whole model folder "
                           "for \"*\"), the configuration file and the model file, each once."));
    c.finish();
}

}  // namespace kvt::predictor_spec_reader
