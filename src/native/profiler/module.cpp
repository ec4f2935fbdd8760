// The data profiler: Profiler, HTML data-profile reports of a data frame (or
// of two compared) made by ydata-profiling, with our logo and without the
// generator's attribution. The generator and IPython are imported only when
// a report is made, so the module loads without them.
#include "native/profiler/profiler.h"
#include "native/profiler/logo.h"

namespace kvt::profiler {

// The one definition behind PF_GLOBAL; report.cpp finds html, os and Profiler through it by name.
kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    // A name dropped from this list still compiles; a report that looks it up through PF_GLOBAL
    // fails only when it runs.
    for (const char *name : {"base64", "html", "os", "re", "tempfile"}) nb::setattr(m, name, kit::import(name));
}

// Wraps f as a Python function with its own metadata and adds it as a static method, so f receives
// no self. The annotations are plain strings, and a parameter left out of the list, such as df,
// has none.
template <typename F, typename... Extra>
void put_static(kit::ClassBuilder &c, const char *name, F &&f,
                std::initializer_list<std::pair<const char *, const char *>> annotations, const char *doc,
                const Extra &...extra) {
    std::string qualname = "Profiler.";
    qualname += name;
    nb::object fn = kit::function(nb::cpp_function(std::forward<F>(f), nb::name(name), extra...), name,
                                  qualname.c_str(), "korvantacore.profiler");
    nb::dict ann;
    for (auto &[k, v] : annotations) ann[k] = v;
    nb::setattr(fn, "__annotations__", ann);
    nb::setattr(fn, "__doc__", nb::str(doc));
    c.static_method(name, fn);
}

void define_profiler(nb::module_ &m) {
    kit::ClassBuilder c(m, "Profiler");
    c.attr("__doc__", nb::str("HTML data-profile reports of a data frame, or of two compared."));
    // make_report reads the logo from the class for each report, so a value set on Profiler later
    // is used by the next one.
    c.attr("PROFILE_REPORT_LOGO_B64", nb::str(kLogoDataUrl));
    put_static(c, "image_to_base64", &image_to_base64, {{"image_path", "str"}, {"return", "str"}},
               "A PNG file as a data URL (\"data:image/png;base64,...\"), the form of PROFILE_REPORT_LOGO_B64.",
               "image_path"_a.none());
    // make_report calls this through the class once the report is written, so the name must stay
    // the same in both places.
    put_static(c, "_format_report", &format_report, {{"return", "None"}},
               "Removes the report generator's attribution from a written report, in place.",
               "profile_file_path"_a.none());
    // With the defaults, the report is titled Profile and goes to profile.html in the current
    // folder, since make_report appends the missing ending.
    put_static(c, "profile", &profile,
               {{"title", "str"}, {"file", "str"}, {"return", "None"}},
               "Writes an HTML data-profile report of `df` (compared with `df_to_compare` when given) to `file` "
               "(\".html\" appended when missing).\n\n"
               "Args:\n"
               "    df: the data frame to profile.\n"
               "    df_to_compare: a second data frame, shown as \"Original\" beside `df`.\n"
               "    title: the report's title (shortened to 19 characters).\n"
               "    file: the report's path.\n"
               "    display_file_link_in_jupyter: show a link to the report in the notebook.\n\n"
               "When the report fails, an HTML error page is written at the path and the error is raised.",
               "df"_a.none(), "df_to_compare"_a.none() = nb::none(), "title"_a.none() = "Profile",
               "file"_a.none() = "profile", "display_file_link_in_jupyter"_a.none() = true);
    c.finish();
}

}  // namespace

}  // namespace kvt::profiler

KIT_MODULE(profiler, m) {
    m.doc() = "Data profiles: HTML reports of a data frame, optionally comparing two.";
    using namespace kvt::profiler;
    // Binding comes before the rest of the body, so g_names is ready by the time Python code can
    // call a Profiler method.
    g_names.bind(m);
    define_imports(m);
    define_profiler(m);  // Profiler
}
