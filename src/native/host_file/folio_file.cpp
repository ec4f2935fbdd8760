// FolioFile: the worksheet file, a zip archive of the library version, the
// worksheet JSON (base64-encoded twice) and the original and present data as
// CSV text.
#include "native/host_file/host_file.h"
#include "kit/memory_file.h"

namespace kvt::host_file {

namespace {

// These names are written by save_folio_file and looked up by read_folio, so changing one makes
// the data in files already saved unreachable.
constexpr const char *kOriginal = "original_data.csv";
constexpr const char *kPresent = "present_data.csv";

// Returns ASCII text rather than bytes, so that the result can be passed in again; save_folio_file
// does this twice.
nb::object b64encode_text(nb::handle text) {
    return kit::import("base64").attr("b64encode")(text.attr("encode")("utf-8")).attr("decode")("ascii");
}

// The inverse of b64encode_text. It raises on malformed base64 or on bytes that are not UTF-8,
// which read_folio turns into its SystemError.
nb::object b64decode_text(nb::handle text) {
    return kit::import("base64").attr("b64decode")(text).attr("decode")("utf-8");
}

// These defaults are what a reader sees for an entry the archive lacks, since take_data leaves the
// fields alone then: None for the stream and 0 for the size.
void folio_init(nb::handle self) {
    nb::setattr(self, KIT_NAME("saving_core_version"), nb::none());
    nb::setattr(self, KIT_NAME("folio_data_dict"), nb::none());
    nb::setattr(self, KIT_NAME("original_data_bytes_io"), nb::none());
    nb::setattr(self, KIT_NAME("original_data_size"), nb::int_(0));
    nb::setattr(self, KIT_NAME("present_data_bytes_io"), nb::none());
    nb::setattr(self, KIT_NAME("present_data_size"), nb::int_(0));
}

// Rewinds first, because a stream that has just been written stands at its end and would read as
// empty. The position is left at the end.
nb::object read_stream(nb::handle stream) {
    stream.attr("seek")(0);
    return stream.attr("read")();
}

void save_folio_file(nb::handle path, nb::handle folio_data_json, nb::handle original_df_str_io,
                     nb::handle present_df_str_io) {
    kit::require_str(path, "path");
    kit::require_str(folio_data_json, "folio_data_json");
    nb::object os = kit::import("os");
    nb::object os_path = os.attr("path");

    // The whole archive is made in memory before the disk is touched.
    std::vector<nb::object> texts{nb::str(core_const("CORE_VERSION")), b64encode_text(b64encode_text(folio_data_json))};
    // Runs parallel to texts: names[i] is the entry name of texts[i], so both must grow together.
    std::vector<std::string> names{"core_version", "meta_data"};
    if (!original_df_str_io.is_none()) {
        texts.push_back(read_stream(original_df_str_io));
        names.push_back(kOriginal);
    }
    if (!present_df_str_io.is_none()) {
        texts.push_back(read_stream(present_df_str_io));
        names.push_back(kPresent);
    }
    // texts stored UTF-8 encoded; bytes as they are, as zipfile's writestr takes both
    std::vector<ZipEntry> entries;
    // The entries only point into the objects held by texts: a str keeps its UTF-8 form cached and
    // bytes expose their own storage. texts must therefore stay alive and unchanged until
    // zip_archive has returned.
    for (size_t i = 0; i < texts.size(); ++i) {
        PyObject *o = texts[i].ptr();
        Py_ssize_t size = 0;
        const char *data = nullptr;
        if (PyUnicode_Check(o)) {
            data = PyUnicode_AsUTF8AndSize(o, &size);
        } else if (PyBytes_Check(o)) {
            data = PyBytes_AS_STRING(o);
            size = PyBytes_GET_SIZE(o);
        } else {
            kit::raise(PyExc_TypeError, nb::str("a data stream reads text, not {}")
                                            .format(nb::handle((PyObject *)Py_TYPE(o)).attr("__name__")));
        }
        // Null means the text has no UTF-8 form, as with a lone surrogate; Python's error is
        // already set and is passed on.
        if (!data) throw nb::python_error();
        entries.push_back({names[i], data, (size_t)size});
    }
    nb::object content = zip_archive(entries);

    // The temporary file lies beside the target, so the final replace stays within one file
    // system, as an atomic rename needs.
    nb::object temp = nb::str(path) + nb::str(".temp");
    // A file of this name may remain from a save that was interrupted.
    if (kit::truthy(os_path.attr("exists")(temp))) os.attr("remove")(temp);
    nb::object folder = os_path.attr("dirname")(path);
    // For a bare file name dirname gives an empty string, which makedirs would refuse; the first
    // test skips it.
    if (kit::truthy(folder) && !kit::truthy(os_path.attr("exists")(folder))) os.attr("makedirs")(folder);
    // If writing fails, the exception leaves before the replace, and the file at path is still the
    // old one.
    kit::write_synced(kit::import("io").attr("open")(temp, "wb"), content);
    // One atomic step: the old file stays whole until the new one takes its name.
    os.attr("replace")(temp, path);
}

// Used only to choose the wording of an error, so a missing or unparsable version simply counts as
// not newer. Versions are compared parsed, not as text: 1.10.0 is newer than 1.9.0, though it
// sorts before it as a string.
bool is_newer_version(nb::handle saved) {
    if (saved.is_none()) return false;
    try {
        nb::object parse = nb::module_::import_("packaging.version").attr("parse");
        int r = PyObject_RichCompareBool(parse(saved).ptr(), parse(core_const("CORE_VERSION")).ptr(), Py_GT);
        // A negative result means the comparison itself raised.
        if (r < 0) throw nb::python_error();
        return r != 0;
    } catch (nb::python_error &e) {
        // Only ordinary exceptions are absorbed; KeyboardInterrupt and SystemExit, which do not
        // derive from Exception, go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Works like Python's "raise SystemError(message) from cause"; an empty handle as cause leaves the
// error unchained.
[[noreturn]] void raise_system_error(nb::handle message, nb::handle cause) {
    PyObject *exc = PyObject_CallOneArg(PyExc_SystemError, message.ptr());
    if (!exc) throw nb::python_error();
    if (cause.is_valid()) {
        // Both setters steal a reference, so each needs an inc_ref of its own; sharing one would
        // release the cause too often.
        PyException_SetCause(exc, cause.inc_ref().ptr());
        PyException_SetContext(exc, cause.inc_ref().ptr());
    }
    raise_object(nb::steal(exc));
}

// The stream and size fields of one data entry.
bool has_entry(nb::handle entries, nb::handle name) {
    int r = PySequence_Contains(entries.ptr(), name.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// An entry inflated into a file in memory (read_blocks) is its own stream.
void take_data(nb::handle self, nb::handle entries, const char *entry, nb::handle stream_field, nb::handle size_field) {
    // An absent entry leaves the defaults of folio_init. An entry that is present always sets the
    // stream field, but the size field only when there is data.
    nb::str name(entry);
    if (!has_entry(entries, name)) return;
    nb::object value = entries[name];
    if (kit::file_stream_path(value).is_valid()) {
        // The size is asked of the file behind the stream, so the data need not be copied into a
        // bytes object.
        int64_t size = kit::file_stream_lines(value, false).size;
        if (size > 0) nb::setattr(self, size_field, nb::int_(size));
        nb::setattr(self, stream_field, value);
        return;
    }
    // None, the placeholder of a preview, and empty bytes both end as an empty BytesIO with the
    // size left at 0.
    bool has_bytes = !value.is_none() && nb::len(value) > 0;
    if (has_bytes) nb::setattr(self, size_field, nb::int_(nb::len(value)));
    nb::object bytes_io = kit::import("io").attr("BytesIO");
    nb::setattr(self, stream_field, has_bytes ? bytes_io(value) : bytes_io());
}

// read_folio_file's work; with `to_files`, the data entries' streams are of
// files in memory where the archive's blocks give them so (read_blocks).
nb::object read_folio(nb::handle path, bool preview, bool to_files) {
    // Three ways of extracting lead to one mapping of entry names to contents, and all that
    // follows is shared. Metadata is checked and decoded before the data entries are attached, so
    // a file without usable metadata raises and yields no partial object.
    kit::require_str(path, "path");
    nb::object entries;
    if (preview) {
        nb::list ignored;
        ignored.append(kOriginal);
        entries = local_file_cls().attr("extract_zip")(path, "ignored_files"_a = ignored);
        // The skipped entry is put back as None so that take_data finds it: a preview then has an
        // empty original stream instead of None, even if the archive held no such entry.
        entries[kOriginal] = nb::none();
    } else if (to_files) {
        // Only the two data entries are asked for as files; the version and the metadata are
        // decoded as bytes below.
        nb::list data;
        data.append(kOriginal);
        data.append(kPresent);
        entries = extract_entries(path, nb::none(), data);
    } else {
        entries = local_file_cls().attr("extract_zip")(path);
    }

    nb::object folio = folio_file_cls()();
    nb::object version = nb::none();
    // The version serves only the error messages and the saved field, so a missing or undecodable
    // one does not stop the reading.
    try {
        version = entries["core_version"].attr("decode")("utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        version = nb::none();
    }
    nb::setattr(folio, KIT_NAME("saving_core_version"), version);

    if (!has_entry(entries, nb::str("meta_data")))
        raise_system_error(
            nb::str("Could not find worksheet meta_data. File was saved with version:") + nb::str(version),
            nb::handle());
    nb::object meta = entries["meta_data"].attr("decode")("utf-8");
    // An entry that exists but is empty is caught here, because base64 would decode it to empty
    // text without an error.
    if (nb::len(meta) == 0)
        raise_system_error(
            nb::str("Could not find worksheet metadata. File was saved with version:") + nb::str(version),
            nb::handle());
    nb::object json_text;
    try {
        // Undoes the two encodings made on saving; a failure in either round lands in the handler
        // below.
        json_text = b64decode_text(b64decode_text(meta));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Held as an object of its own so that it can be both quoted in the message and chained as
        // the cause.
        nb::object cause = nb::borrow(e.value());
        nb::object detail = nb::str(cause);
        // If the file's version is higher than the running one, the advice is to upgrade; for an
        // equal, older or unknown version the general message below is raised.
        if (is_newer_version(version))
            raise_system_error(nb::str("File was saved with a newer version ") + nb::str(version) +
                                   nb::str(" and you have ") + nb::str(core_const("CORE_VERSION")) +
                                   nb::str("\n\nPlease upgrade Korvanta Mosaik and try opening the file again. ") +
                                   detail,
                               cause);
        raise_system_error(nb::str("Could not load worksheet metadata. File was saved with version:") +
                               nb::str(version) +
                               nb::str("\n\nPlease consider upgrading or re-installing Korvanta Mosaik. ") + detail,
                           cause);
    }
    // This stands outside the try block, so text that decodes but is not valid JSON raises json's
    // own error, not SystemError.
    nb::setattr(folio, KIT_NAME("folio_data_dict"), kit::import("json").attr("loads")(json_text));
    take_data(folio, entries, kOriginal, KIT_NAME("original_data_bytes_io"), KIT_NAME("original_data_size"));
    take_data(folio, entries, kPresent, KIT_NAME("present_data_bytes_io"), KIT_NAME("present_data_size"));
    return folio;
}

// Here preview_only may be any object, judged by its truth value; the data streams are BytesIO
// objects unless extract_zip itself returns file streams.
nb::object read_folio_file(nb::handle path, nb::handle preview_only) {
    kit::require_str(path, "path");
    return read_folio(path, kit::truthy(preview_only), false);
}

nb::object read_folio_file_to_files(nb::handle path) { return read_folio(path, false, true); }

}  // namespace

void define_folio_file(nb::module_ &m) {
    kit::ClassBuilder c(m, "FolioFile");
    c.doc("Worksheet files: reading and writing them.");
    c.def("__init__", &folio_init, "self"_a);
    // none() lets None past the binding's own argument check, so that the methods decide:
    // require_str sees it for the path and the JSON, while a data stream of None means that no
    // such entry is written.
    c.def_static("save_folio_file", &save_folio_file, "path"_a.none(), "folio_data_json"_a.none(),
                 "original_df_str_io"_a.none() = nb::none(), "present_df_str_io"_a.none() = nb::none());
    c.def_static("read_folio_file", &read_folio_file, "path"_a.none(), "preview_only"_a.none() = false);
    c.def_static("_read_folio_file_to_files", &read_folio_file_to_files, "path"_a.none());
    c.doc("save_folio_file", "Writes a worksheet file at `path`: a ZIP archive of the worksheet data given as\nJSON text and of the original and present data frames (CSV text, or its UTF-8 bytes).");
    c.doc("_read_folio_file_to_files",
          "read_folio_file, with each data entry whose blocks the file records inflated into a file in memory:\n"
          "its stream is an io.FileIO, which readers open by its path (/proc/self/fd).");
    c.doc("read_folio_file", "Reads the worksheet file at `path`; with `preview_only`, without its original data.\nReturns a FolioFile; raises SystemError when the file holds no worksheet metadata.");
    c.fields({{"saving_core_version", "str | None"},
              {"folio_data_dict", "Any"},
              {"original_data_bytes_io", "io.BytesIO | None"},
              {"original_data_size", "int"},
              {"present_data_bytes_io", "io.BytesIO | None"},
              {"present_data_size", "int"}});
    c.types("__init__", {{"return", "None"}});
    c.types("save_folio_file", {{"path", "str"},
                                {"folio_data_json", "str"},
                                {"original_df_str_io", "io.StringIO | io.BytesIO | None"},
                                {"present_df_str_io", "io.StringIO | io.BytesIO | None"},
                                {"return", "None"}});
    c.types("read_folio_file", {{"path", "str"}, {"return", "FolioFile"}});
    c.types("_read_folio_file_to_files", {{"path", "str"}, {"return", "FolioFile"}});
    set_folio_file_cls(c.finish());
}

}  // namespace kvt::host_file
