// LocalFile: the class of the local-file operations, in the order the class
// declares them. The operations themselves live in the unit of their area.
#include "native/host_file/host_file.h"

namespace kvt::host_file {

// The declared argument and result types of LocalFile's operations.
static void describe_types(kit::ClassBuilder &c) {
    // These three take a path and nothing else, so one loop gives them the same table. The keys
    // are parameter names as text and have to match the names given to c.def below; the C++
    // compiler can't notice when the two drift apart.
    for (const char *name : {"_get_folio_file_read_stats", "_get_xlsx_file_read_stats", "_get_any_file_read_stats"})
        c.types(name, {{"file_path", "str"}, {"return", "LocalFileReadStats"}});
    // The encoding may be None here, in step with the nb::none() default this method is registered
    // with. The result is never declared as None, unlike that of the public method declared next.
    c.types("_get_file_read_stats", {{"file_path", "str"}, {"encoding", "str | None"}, {"return", "LocalFileReadStats"}});
    // Callers of the public form have to be ready for None in place of statistics, which the
    // underscored form above does not declare.
    c.types("get_file_read_stats",
            {{"file_path", "str"}, {"encoding", "str | None"}, {"return", "LocalFileReadStats | None"}});
    c.types("_get_directory_read_stats", {{"path", "str"}, {"return", "LocalFileReadStats | None"}});
    c.types("is_binary_string", {{"input_bytes", "bytes"}, {"return", "bool"}});
    c.types("is_zip_file", {{"file_path", "str"}, {"return", "bool"}});
    // None is a declared input here, not just a tolerated one, so a caller may ask about a path it
    // does not have and still get a bool.
    c.types("can_app_open", {{"path", "str | None"}, {"return", "bool"}});
    c.types("_make_text_pretty", {{"file_path", "str"}, {"preview_text", "str"}, {"return", "str"}});
    // The result is a pair, a str and a float, while _detect_encoding_from_path below declares the
    // str alone. The second sample of bytes is optional, so a caller holding a single block can
    // pass just that.
    c.types("_detect_encoding", {{"bytes_top", "bytes"}, {"bytes_bottom", "bytes | None"}, {"return", "tuple[str, float]"}});
    c.types("_detect_encoding_from_path", {{"file_path", "str"}, {"return", "str"}});
    // Both samplers share one signature, so a parameter added to one has to be added to the other
    // or moved out of this loop. The estimate may be None by type, although the default registered
    // for it is 0.
    for (const char *name : {"_load_bottom", "_load_random"})
        c.types(name, {{"file_name", "str"},
                       {"encoding", "str"},
                       {"samples", "int"},
                       {"estimated_row_count", "int | None"},
                       {"return", "pandas.DataFrame"}});
    // Here the encoding may be None. In _load_csv, declared next, it is a plain str, so the choice
    // of an encoding has to be made before that method is called.
    c.types("load_csv", {{"file_path", "str"},
                         {"sampling_settings", "SamplingSettings"},
                         {"encoding", "str | None"},
                         {"estimated_row_count", "int | None"},
                         {"return", "pandas.DataFrame"}});
    c.types("_load_csv", {{"file_path", "str"},
                          {"sampling_settings", "SamplingSettings"},
                          {"encoding", "str"},
                          {"estimated_row_count", "int | None"},
                          {"return", "pandas.DataFrame"}});
    c.types("load_non_csv", {{"file_name", "str"}, {"return", "pandas.DataFrame"}});
    // Carries the same frame as load_non_csv plus a text or None, so that a caller can get the
    // note along with the data.
    c.types("_load_non_csv_noted", {{"file_name", "str"}, {"return", "tuple[pandas.DataFrame, str | None]"}});
    c.types("skipped_lines_text", {{"return", "str | None"}});
    c.types("load_notes_text", {{"return", "str | None"}});
    // These three name their parameter "path". _is_directory has the same shape but names it
    // "key", which is why it is declared apart further down.
    for (const char *name : {"is_cloud_file", "_is_hidden", "_has_file_extension"})
        c.types(name, {{"path", "str"}, {"return", "bool"}});
    // The result is a list even when the path is a single file, so callers iterate in both cases.
    c.types("get_file_status", {{"file_path", "str"},
                                {"recursive", "bool"},
                                {"is_top_level", "bool"},
                                {"exclude_hidden", "bool"},
                                {"exclude_with_no_extension", "bool"},
                                {"return", "list[FileStatus]"}});
    c.types("get_full_path", {{"file_name_or_path", "str"}, {"parent_dir", "str"}, {"return", "str"}});
    // Only the optional argument and the result are declared; the table has no entry for
    // input_zip, the first parameter in the registration below.
    c.types("extract_zip", {{"ignored_files", "list[str] | None"}, {"return", "dict[str, bytes]"}});
    c.types("create_folder", {{"full_path", "str"}, {"return", "None"}});
    c.types("delete_keys", {{"keys", "list[str]"}, {"delete_sub_keys", "bool"}, {"return", "None"}});
    c.types("_delete_directory", {{"key", "str"}, {"delete_sub_keys", "bool"}, {"return", "None"}});
    c.types("_delete_file", {{"key", "str"}, {"return", "None"}});
    c.types("_is_directory", {{"key", "str"}, {"return", "bool"}});
}

// Builds the Python class step by step on one builder: attributes and methods first, then
// docstrings and declared types, which refer to those methods by name, and at the end finish(),
// whose result is kept for the rest of the unit.
void define_local_file(nb::module_ &m) {
    kit::ClassBuilder c(m, "LocalFile");
    c.doc("Reads local CSV, spreadsheet, JSON and pickle files, whole or sampled.");
    c.attr("logger", kit::logger("CORE"));
    // The methods are free functions, so "self" is named as an ordinary first argument. The
    // .none() mark lets None through nanobind's argument check; without it a call with None would
    // end in a TypeError before the function ran. The C++ side therefore has to cope with None
    // itself, here and in the registrations below.
    c.def("_get_folio_file_read_stats", &lf_get_folio_file_read_stats, "self"_a, "file_path"_a.none());
    c.def("_get_xlsx_file_read_stats", &lf_get_xlsx_file_read_stats, "self"_a, "file_path"_a.none());
    c.def("is_binary_string", &lf_is_binary_string, "self"_a, "input_bytes"_a.none());
    // A static method has no "self" entry: the argument names must line up one to one with the
    // function's parameters, so changing def to def_static also means changing the C++ signature.
    c.def_static("is_zip_file", &lf_is_zip_file, "file_path"_a.none());
    c.def_static("can_app_open", &lf_can_app_open, "path"_a.none());
    c.def("_make_text_pretty", &lf_make_text_pretty, "self"_a, "file_path"_a.none(), "preview_text"_a.none());
    c.def("_get_any_file_read_stats", &lf_get_any_file_read_stats, "self"_a, "file_path"_a.none());
    // The public name is bound to the function with the _public suffix, and _get_file_read_stats
    // below to the one without it. Both take the same arguments, so take care not to exchange the
    // two pointers.
    c.def("get_file_read_stats", &lf_get_file_read_stats_public, "self"_a, "file_path"_a.none(),
          "encoding"_a.none() = nb::none());
    c.def("_get_directory_read_stats", &lf_get_directory_read_stats, "self"_a, "path"_a.none());
    c.def("_get_file_read_stats", &lf_get_file_read_stats, "self"_a, "file_path"_a.none(),
          "encoding"_a.none() = nb::none());
    c.def("_detect_encoding", &lf_detect_encoding, "self"_a, "bytes_top"_a.none(),
          "bytes_bottom"_a.none() = nb::none());
    // Leaving out the estimate passes 0, not None, whereas load_csv defaults it to None. The
    // function can thus receive 0, None or a real count and has to tell them apart.
    c.def("_load_bottom", &lf_load_bottom, "self"_a, "file_name"_a.none(), "encoding"_a.none(), "samples"_a.none(),
          "estimated_row_count"_a.none() = 0);
    c.def("_load_random", &lf_load_random, "self"_a, "file_name"_a.none(), "encoding"_a.none(), "samples"_a.none(),
          "estimated_row_count"_a.none() = 0);
    // Only the path and the sampling settings are required. A caller who leaves out the other two
    // hands over None for each, which the declared types allow.
    c.def("load_csv", &lf_load_csv, "self"_a, "file_path"_a.none(), "sampling_settings"_a.none(),
          "encoding"_a.none() = nb::none(), "estimated_row_count"_a.none() = nb::none());
    c.def("_detect_encoding_from_path", &lf_detect_encoding_from_path, "self"_a, "file_path"_a.none());
    // No defaults here: the caller must supply the encoding and the estimate, even if the latter
    // is None. The C++ function is named lf_load_csv_file, so a search for the Python name won't
    // find it.
    c.def("_load_csv", &lf_load_csv_file, "self"_a, "file_path"_a.none(), "sampling_settings"_a.none(),
          "encoding"_a.none(), "estimated_row_count"_a.none());
    // Static, so it can be called without an instance. Its noted counterpart on the next line
    // takes "self" and needs one.
    c.def_static("load_non_csv", &lf_load_non_csv, "file_name"_a.none());
    c.def("_load_non_csv_noted", &lf_load_non_csv_noted, "self"_a, "file_name"_a.none());
    {
        // made on first reading (see record_skips), then an ordinary attribute
        nb::object lines = kit::annotated(nb::cpp_function(&lf_skipped_lines, nb::name("skipped_lines"), "self"_a),
                                          "skipped_lines", {{"return", "list[tuple[str, int | None]]"}},
                                          "LocalFile.skipped_lines", c.module_name());
        // The docstring has to be set before the function is wrapped: functools.cached_property
        // copies __doc__ from its function when it is constructed, so text set on the function
        // afterwards would not show on the property.
        nb::setattr(lines, "__doc__",
                    nb::str("The lines the last `load_csv` skipped, as (file path, line number) pairs in\n"
                            "the order of the files and their lines; the number is None where the parser\n"
                            "gave none to trust (random samples)."));
        // cached_property stores the result in the instance's __dict__ under the attribute's name,
        // so later reads return the same list object without calling lf_skipped_lines. Deleting
        // the attribute makes the next read compute it again.
        c.attr("skipped_lines", kit::import_attr("functools", "cached_property")(lines));
    }
    c.def("skipped_lines_text", &lf_skipped_lines_text, "self"_a);
    c.def("load_notes_text", &lf_load_notes_text, "self"_a);
    c.def_static("is_cloud_file", &lf_is_cloud_file, "path"_a.none());
    // The recursive flag has no default, so each caller must decide it. The exclusions are off
    // unless asked for: a plain call leaves hidden files and files without an extension in the
    // result.
    c.def_static("get_file_status", &lf_get_file_status, "file_path"_a.none(), "recursive"_a.none(),
                 "is_top_level"_a.none() = true, "exclude_hidden"_a.none() = false,
                 "exclude_with_no_extension"_a.none() = false);
    c.def_static("get_full_path", &lf_get_full_path, "file_name_or_path"_a.none(), "parent_dir"_a.none());
    c.def_static("extract_zip", &lf_extract_zip, "input_zip"_a.none(), "ignored_files"_a.none() = nb::none());
    c.def_static("create_folder", &lf_create_folder, "full_path"_a.none());
    c.def_static("_is_hidden", &lf_is_hidden, "path"_a.none());
    c.def_static("_has_file_extension", &lf_has_file_extension, "path"_a.none());
    // The default is the cautious one: without an explicit true, a folder's contents are not to be
    // deleted. _delete_directory below repeats the same default, and the two should stay equal.
    c.def("delete_keys", &lf_delete_keys, "self"_a, "keys"_a.none(), "delete_sub_keys"_a.none() = false);
    c.def("_delete_directory", &lf_delete_directory, "self"_a, "key"_a.none(), "delete_sub_keys"_a.none() = false);
    c.def("_delete_file", &lf_delete_file, "self"_a, "key"_a.none());
    c.def_static("_is_directory", &lf_is_directory, "key"_a.none());
    // With two arguments, doc() attaches a text to the method of that name; with one, as at the
    // top, it describes the class.
    c.doc("is_binary_string", "Whether `input_bytes` look like binary rather than text content.");
    c.doc("is_zip_file", "Whether the file at `file_path` is a ZIP archive; false when it cannot be opened.");
    c.doc("can_app_open", "Whether the file at `path` is of a kind the application opens (CSV, worksheet,\nParquet, part or spreadsheet files).");
    c.doc("get_file_read_stats", "Measures a local file, or the files of a folder. Returns their read statistics.\n"
                                 "A CSV file is measured in `encoding` when one is given, else in the encoding\n"
                                 "detected.");
    c.doc("load_csv", "Loads a CSV file, or every CSV file under a folder, whole or sampled by\n`sampling_settings`. "
                      "Returns the data frame. Empty fields past the header's are dropped;\na row with a value there "
                      "is skipped (see `load_notes_text`). A file that ends\ninside a quoted field is refused, and a file "
                      "whose first bytes mark another kind\n(an archive, a spreadsheet, Parquet, a PDF) raises "
                      "`NotCsvTextError`. A file the\nreading would make into other rows than it writes (a header of ';', tabs "
                      "or\n'|' above rows that hold ',', rows all wider than the header) raises\n`CsvShapeError`, an "
                      "empty one `EmptyDataError`. Without\n`encoding`, a byte-order mark, wide text without one or UTF-8 "
                      "tell it from the\nbytes; the encoding detector decides the rest.");
    c.doc("skipped_lines_text", "What the last `load_csv` skipped, as \"N malformed lines skipped (lines ...)\";\n"
          "None when it skipped nothing. The lines themselves are in `skipped_lines`, as\n"
          "(file path, line number) pairs; the number is None where the parser gave none\n"
          "to trust (random samples).");
    // The attributes named in this text, such as row_names and blank_words, are not registered in
    // this function, so renaming one means editing the string by hand. The 2**53 limit is where
    // doubles stop holding each whole number: 9007199254740993 read into a column of decimals
    // becomes 9007199254740992.
    c.doc("load_notes_text", "What the last `load_csv` did to the file's text, as one text: the lines it\n"
          "skipped (as `skipped_lines_text`), the rows whose first field it read as row\n"
          "names (\"the first field of each row, one more than the header names, is read as\n"
          "row names into `index`\", in `row_names` as (path, column)), the values it read as blank from pandas'\n"
          "missing-value words (\"976 values read as blank from missing-value words\n"
          "(country: 976)\", counted in `blank_words` as (path, column, count)), the numbers\n"
          "it read without their leading zeros (\"2 numbers read without their leading zeros\n"
          "(zip: 2; lines 2, 3)\", in `dropped_zeros`, the lines in `dropped_zeros_lines`),\n"
          "the short rows it padded with blanks (\"1 short row padded with blanks (city: 1;\n"
          "line 4)\", in `padded_blanks` and `padded_rows`, the lines in `padded_lines`) and\n"
          "the whole numbers past 2**53 it rounded into a column of decimals (\"2 whole numbers\n"
          "rounded by the reading (id: 2; lines 2, 4)\", in `rounded_values`, the lines in\n"
          "`rounded_lines`), the header rows repeated inside a file (\"1 header row repeated\n"
          "inside the file read as data (line 4)\", in `repeated_headers` as (path, count),\n"
          "the lines in `repeated_header_lines`), the byte sequences a sampler read as U+FFFD (in\n"
          "`replaced_characters` as (path, encoding, count), the first lines of their rows in\n"
          "`replaced_lines`) and the repeated headers it\n"
          "renamed (\"1 repeated header renamed (amount → amount.1)\", in `renamed_headers` as\n"
          "(path, header, column)); None when nothing. The lines of a folder's files name\n"
          "their file.");
    c.doc("load_non_csv",
          "Loads a spreadsheet (.xlsx), JSON or pickle file into a data frame and returns it. A spreadsheet's "
          "first sheet is read as its cells are written (a prepared export's in the kinds of its kinds sheet, "
          "without its row numbers); what the read changes of the values is logged as a warning.");
    // Refers to load_non_csv for the loading itself, so a change to what that method reads needs
    // to be described only in the text above.
    c.doc("_load_non_csv_noted",
          "`load_non_csv`, returning (the frame, what the read changed of the file's values or None).");
    c.doc("is_cloud_file", "Whether `path` names an object storage location (it starts with \"s3\").");
    c.doc("get_file_status", "Sizes and modification times of a file or of the files under a folder, recursively\nwhen asked. Returns the list of file status records; a missing path gives one\nrecord with size -1.");
    c.doc("get_full_path", "Resolves a file name or path inside `parent_dir`. Returns the existing path;\nraises FileNotFoundError when it is missing or lies outside that folder.");
    c.doc("extract_zip", "Reads every member of a ZIP archive except those in `ignored_files`.\nReturns a dictionary from member name to its bytes.");
    c.doc("create_folder", "Creates the folder `full_path` with its missing parents, unless it exists.");
    c.doc("delete_keys", "Deletes the listed files and folders; a folder's contents only with\n`delete_sub_keys`.");
    // Runs after the registrations, so the names in its tables are already on the builder, and
    // before finish() turns the builder into the class.
    describe_types(c);
    // Must stay last: the class object exists only once finish() returns, and it is handed on at
    // once so that other code can reach the class without looking it up in the module.
    set_local_file_cls(c.finish());
}

}  // namespace kvt::host_file
