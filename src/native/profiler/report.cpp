// Profile reports. A failure leaves an HTML error page at the report's path,
// its error texts HTML-escaped (the page is opened in a browser), and the
// same error object is raised again. The report generator writes column
// names and the title into the page as markup in places; both are data (a
// CSV header, a caller's text) in a page that is opened and shared, so they
// reach it HTML-escaped.
#include "kit/extras.h"
#include "native/profiler/profiler.h"

namespace kvt::profiler {

namespace {

// Titles longer than this become their first 12 characters, "..", and their last 5.
constexpr Py_ssize_t kTitleLimit = 19;

const char *const kRetry =
    "<p>Please <b>retry without comparing</b> to original dataset since comparing while profiling is an "
    "<b>error-prone</b> operation.</p>";

nb::object short_title(nb::handle title) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(title.ptr());
    if (n <= kTitleLimit) return nb::borrow(title);
    return kit::concat({nb::steal(PyUnicode_Substring(title.ptr(), 0, 12)), nb::str(".."),
                        nb::steal(PyUnicode_Substring(title.ptr(), n - 5, n))});
}

// `text` as the page may hold it, escaped where it holds markup's characters;
// a text without them, and a name that is no text, as it is.
nb::object page_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    nb::object escaped = PF_GLOBAL("html").attr("escape")(text);
    return kit::equals(escaped, text) ? nb::borrow(text) : escaped;
}

// The frame the generator is given: `df` itself, unless a column name holds
// markup's characters; then a shallow copy (the same data) whose column names
// are escaped.
nb::object page_frame(nb::handle df) {
    nb::object columns = nb::getattr(df, "columns", nb::none());
    if (columns.is_none()) return nb::borrow(df);
    nb::list names;
    bool changed = false;
    for (nb::handle name : columns) {
        nb::object shown = page_text(name);
        changed = changed || !shown.is(name);
        names.append(shown);
    }
    if (!changed) return nb::borrow(df);
    nb::object copy = df.attr("copy")("deep"_a = false);
    copy.attr("columns") = names;
    return copy;
}

nb::object report_generator() {
    try {
        return nb::module_::import_("ydata_profiling").attr("ProfileReport");
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_EnvironmentError,
                        kit::with_extra(kit::concat_str({nb::str("Profiler is not installed. Please consider using a "
                                                                 "fresh Worker. "),
                                                         error}),
                                        "profile"),
                        error);
    }
}

void show_link(nb::handle path) {
    try {
        nb::object display = nb::module_::import_("IPython.display");
        display.attr("display")(display.attr("FileLink")(path));
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        say(kit::concat_str({nb::str("Could not display link to: "), path,
                               nb::str(". Please open file directly.\n"), error}));
    }
}

struct Run {
    nb::object path;        // the report's path as far as it is completed
    bool compared = false;  // the comparison branch has begun
};

void make_report(Run &run, nb::handle df, nb::handle df_to_compare, nb::handle title, bool link) {
    nb::object profile_report = report_generator();
    if (!kit::truthy(run.path.attr("endswith")(".html"))) run.path = kit::concat({run.path, nb::str(".html")});
    nb::object folder = run.path.attr("rpartition")("/")[0];
    nb::object os = PF_GLOBAL("os");
    if (kit::truthy(folder) && !kit::truthy(os.attr("path").attr("exists")(folder))) {
        say(kit::concat({nb::str(" > "), folder, nb::str(" doesn't exist, creating")}));
        os.attr("makedirs")(folder);
    }
    nb::object logo = PF_GLOBAL("Profiler").attr("PROFILE_REPORT_LOGO_B64");
    auto html = [&] {
        nb::dict style, settings;
        style["logo"] = logo;
        settings["style"] = style;
        return settings;
    };
    nb::object report = profile_report(page_frame(df), "title"_a = page_text(short_title(title)), "html"_a = html());
    if (!df_to_compare.is_none()) {
        run.compared = true;
        nb::object original = profile_report(page_frame(df_to_compare), "title"_a = "Original", "html"_a = html());
        report = report.attr("compare")(original);
    }
    report.attr("to_file")(run.path);
    PF_GLOBAL("Profiler").attr("_format_report")(run.path);
    say(kit::concat({nb::str("\n > Completed profile and saved to: "), run.path,
                       nb::str(". Click the below link to open.\n")}));
    if (link) show_link(run.path);
}

nb::object error_page(bool compared, nb::handle error) {
    nb::object escape = PF_GLOBAL("html").attr("escape");
    nb::object trace;
    {
        kit::HandledException handled(error);
        trace = kit::import_attr("korvantacore.base_terms", "Err").attr("get_err_traceback")();
    }
    return kit::concat_str(
        {nb::str("\n<!DOCTYPE html>\n<html>\n<body style=\"font-family: Arial, Helvetica, sans-serif;\">\n\n"
                 "<h3>A profiling error occurred.</h3>\n\n"),
         nb::str(compared ? kRetry : ""), nb::str("\n\n<h4>Error Details</h4>\n\n<p>"),
         escape(nb::borrow((PyObject *)Py_TYPE(error.ptr())).attr("__name__")), nb::str(": "),
         escape(kit::str(error)), nb::str(".</p>\n\n<hr />\n\n<p><small>"), escape(trace),
         nb::str("</small></p>\n\n</body></html>")});
}

void write_page(nb::handle path, nb::handle page) {
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "w");
    try {
        f.attr("write")(page);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

}  // namespace

nb::object profile(nb::handle df, nb::handle df_to_compare, nb::handle title, nb::handle file,
                   nb::handle display_file_link_in_jupyter) {
    kit::require_str(title, "title");
    kit::require_str(file, "file");
    Run run{nb::borrow(file)};
    try {
        make_report(run, df, df_to_compare, title, kit::truthy(display_file_link_in_jupyter));
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        write_page(run.path, error_page(run.compared, error));
        say(kit::concat({nb::str(" > Saved profile error to: "), run.path}));
        throw;
    }
    return nb::none();
}

}  // namespace kvt::profiler
