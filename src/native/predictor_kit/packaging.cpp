// The model archive: `models.zip` packs a model folder's further files and
// folders into "model.zip" beside them (stored, not compressed, ZIP64 where
// needed, as the interpreter's zipfile writes), and `models.unzip` extracts it
// into the same folder.
//
// Packing works out every entry first: which items are skipped, which are
// missing, and each file's entry with its name, size, time and permissions.
// Two files that would share an entry name stop the packing before the old
// archive is touched, since extraction would keep only the last of them. The
// archive itself is never packed into itself.
#include <vector>

#include "native/predictor_kit/predictor_kit.h"

namespace kvt::predictor_kit {

namespace {

// Files are copied into the archive in pieces of this size: memory stays flat
// whatever the file's size, and the per-piece work of the writer stays small
// beside the copying itself.
constexpr Py_ssize_t COPY_CHUNK = 1 << 20;

struct Step {
    enum Kind { SKIP_STANDARD, ADD, MISSING } kind;
    nb::object item;   // the item as given (SKIP_STANDARD), the file's path (ADD), the joined path (MISSING)
    nb::object entry;  // ADD: the ZipInfo of the entry
    nb::object shown;  // ADD: the name the progress line gives
};

nb::object logger() { return PK_GLOBAL("models_logger"); }
nb::object os_path() { return kit::import("os.path"); }

nb::object model_folder(nb::handle model_dir) {
    if (!model_dir.is_none()) return nb::borrow(model_dir);
    nb::object cwd = kit::import("os").attr("getcwd")();
    logger().attr("info")(kit::concat_str({nb::str("Defaulting model_dir to "), cwd}));
    return cwd;
}

class Planner {
  public:
    Planner(nb::handle model_dir, nb::handle archive)
        : model_dir_(nb::borrow(model_dir)),
          archive_(os_path().attr("realpath")(archive)),
          from_file_(kit::import_attr("zipfile", "ZipInfo").attr("from_file")) {}

    void item(nb::handle item, nb::handle standard) {
        int is_standard = PySequence_Contains(standard.ptr(), item.ptr());
        if (is_standard < 0) throw nb::python_error();
        if (is_standard) {
            steps.push_back({Step::SKIP_STANDARD, nb::borrow(item), {}, {}});
            return;
        }
        nb::object path = os_path().attr("join")(model_dir_, item);
        if (kit::truthy(os_path().attr("isdir")(path))) {
            folder(path);
        } else if (kit::truthy(os_path().attr("isfile")(path))) {
            add(path, os_path().attr("basename")(path), nb::borrow(item));
        } else {
            steps.push_back({Step::MISSING, path, {}, {}});
        }
    }

    std::vector<Step> steps;

  private:
    void folder(nb::handle path) {
        nb::object relpath = os_path().attr("relpath");
        for (nb::handle level : kit::import("os").attr("walk")(path)) {
            nb::object root = level[0];
            for (nb::handle name : level[2]) {
                nb::object file = os_path().attr("join")(root, name);
                nb::object entry_name = relpath(file, model_dir_);
                add(file, entry_name, entry_name);
            }
        }
    }

    void add(nb::handle file, nb::handle entry_name, nb::handle shown) {
        if (kit::equals(os_path().attr("realpath")(file), archive_)) return;
        nb::object entry = from_file_(file, entry_name);
        nb::object name = nb::getattr(entry, "filename");
        PyObject *earlier = PyDict_GetItemWithError(sources_.ptr(), name.ptr());
        if (earlier) {
            nb::object zip_name = PK_GLOBAL("CoreDef").attr("MODEL_ZIP");
            kit::raise(PyExc_ValueError,
                       kit::concat_str({nb::str("Two items give the entry name '"), name, nb::str("' ("),
                                        nb::handle(earlier), nb::str(" and "), file,
                                        nb::str("); extracting would keep only one of them. Nothing was written to "),
                                        zip_name, nb::str(".")}));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        sources_[name] = file;
        steps.push_back({Step::ADD, nb::borrow(file), entry, nb::borrow(shown)});
    }

    nb::object model_dir_, archive_, from_file_;
    nb::dict sources_;  // entry name -> file
};

// Closes `obj` (a file, an archive) when the scope ends early; an error of
// that closing gives way to the error that ended the scope.
class Closing {
  public:
    explicit Closing(nb::object obj) : obj_(std::move(obj)) {}
    ~Closing() {
        if (!obj_.is_none()) kit::close_quietly(obj_);
    }
    // Closes now; its errors propagate.
    void close() {
        nb::object obj = std::move(obj_);
        obj_ = nb::none();
        if (!obj.is_none()) obj.attr("close")();
    }
    Closing(const Closing &) = delete;
    Closing &operator=(const Closing &) = delete;

  private:
    nb::object obj_;
};

void write_entry(nb::handle archive, const Step &step) {
    nb::object source = kit::import("builtins").attr("open")(step.item, "rb");
    Closing source_closing(source);
    nb::object target = archive.attr("open")(step.entry, "w");
    Closing target_closing(target);
    nb::object read = source.attr("read"), write = target.attr("write");
    nb::object chunk_size = nb::int_(COPY_CHUNK);
    for (;;) {
        nb::object chunk = read(chunk_size);
        if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
        write(chunk);
    }
    target_closing.close();
    source_closing.close();
}

void zip(nb::handle files_to_add, nb::handle model_dir) {
    kit::check_arg(files_to_add, &PyList_Type, "files_to_add");
    kit::check_arg(model_dir, &PyUnicode_Type, "model_dir", true);
    nb::object folder = model_folder(model_dir);
    nb::object core_def = PK_GLOBAL("CoreDef");
    nb::object zip_name = core_def.attr("MODEL_ZIP");
    nb::object archive_path = os_path().attr("join")(folder, zip_name);

    Planner plan(folder, archive_path);
    nb::object standard = core_def.attr("MODEL_FILES");
    for (nb::handle item : nb::list(nb::borrow(files_to_add))) plan.item(item, standard);

    nb::object log = logger();
    if (kit::truthy(os_path().attr("lexists")(archive_path))) {
        log.attr("info")(kit::concat_str({nb::str("Removing existing "), zip_name}));
        kit::import("os").attr("remove")(archive_path);
    }
    nb::object archive = kit::import_attr("zipfile", "ZipFile")(archive_path, "w");
    Closing archive_closing(archive);
    for (const Step &step : plan.steps) {
        switch (step.kind) {
            case Step::SKIP_STANDARD:
                log.attr("warning")(kit::concat_str({nb::str("Skipping "), step.item,
                                                     nb::str(" since model deployment system already uploads it, "
                                                             "and adding it to "),
                                                     zip_name, nb::str(" can create ambiguity.")}));
                break;
            case Step::ADD:
                write_entry(archive, step);
                log.attr("info")(kit::concat_str({nb::str("Added "), step.shown, nb::str(" to "), zip_name}));
                break;
            case Step::MISSING:
                log.attr("error")(
                    kit::concat_str({nb::str("Item "), step.item, nb::str(" does not exist and was skipped.")}));
                break;
        }
    }
    archive_closing.close();
}

void unzip(nb::handle model_dir) {
    kit::check_arg(model_dir, &PyUnicode_Type, "model_dir", true);
    nb::object folder = model_folder(model_dir);
    nb::object archive_path = os_path().attr("join")(folder, "model.zip");
    if (!kit::truthy(os_path().attr("exists")(archive_path)))
        kit::raise(PyExc_FileNotFoundError, kit::concat_str({archive_path, nb::str(" not found")}));
    logger().attr("info")(kit::concat_str({nb::str("Unzipping "), archive_path}));
    nb::object archive = kit::import_attr("zipfile", "ZipFile")(archive_path, "r");
    Closing archive_closing(archive);
    archive.attr("extractall")(folder);
    archive_closing.close();
}

void add(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature, const char *doc) {
    c.static_method(name, kit::shaped_member(c, name, impl, signature, doc));
}

}  // namespace

void add_packaging_members(kit::ClassBuilder &c) {
    add(c, "zip", nb::cpp_function(&zip, "files_to_add"_a.none(), "model_dir"_a.none() = nb::none()),
        "(files_to_add: list[str], model_dir: str | None = None)",
        "Packs further files and folders of a model folder into its archive, model.zip.\n\n"
        "A file is stored under its own name at the archive's root; a folder's files keep\n"
        "their paths relative to the model folder. The standard model files (model.json,\n"
        "model.zip, model.pkl, model.ubj, model.py) are left out with a warning, since the\n"
        "deployment uploads them by themselves; a missing item is reported and skipped.\n"
        "An existing model.zip is replaced. Two items that would give the same entry name\n"
        "raise ValueError before anything is written.\n\n"
        "Args:\n"
        "    files_to_add: names of files and folders inside `model_dir`, as a list.\n"
        "    model_dir: the model folder; None for the current working folder.\n\n"
        "Example:\n"
        "    models.zip([\"requirements.txt\", \"preprocessing\"], model_dir=\"/home/me/churn\")\n");
    add(c, "unzip", nb::cpp_function(&unzip, "model_dir"_a.none() = nb::none()), "(model_dir: str | None = None)",
        "Extracts a model folder's archive, model.zip, into that folder.\n\n"
        "Existing files of the same paths are overwritten; the archive stays in place.\n\n"
        "Args:\n"
        "    model_dir: the folder holding model.zip; None for the current working folder.\n\n"
        "Example:\n"
        "    models.unzip(model_dir=\"/home/me/churn\")\n");
}

}  // namespace kvt::predictor_kit
