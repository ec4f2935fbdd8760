// Notebook discovery and batch runs. Discovery walks the folder tree in
// C++ with the GIL released (os.walk's rules: unreadable folders skipped,
// links to folders not entered) and matches exclusion patterns natively
// when they use only "*" and "?"; bracket patterns go through fnmatch.
// The batch runs the notebooks strictly one after another.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kit/fswalk.h"
#include "native/ipynb_exec/ipynb_exec.h"

namespace kvt::ipynb_exec {

namespace {

nb::str s(const char *text) { return nb::str(text); }

constexpr const char *SUFFIX = ".ipynb";
constexpr const char *CHECKPOINTS = ".ipynb_checkpoints";

struct Found {
    std::string path, rel;
};

bool ends_with(const std::string &text, const char *suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void walk(const std::string &dir, const std::string &rel, std::vector<Found> &out) {
    kit::Listing entries;
    if (!kit::list_dir(dir, entries)) return;
    for (const std::string &name : entries.files)
        if (ends_with(name, SUFFIX)) {
            std::string path = kit::path_join(dir, name);
            if (path.find(CHECKPOINTS) == std::string::npos) out.push_back({path, kit::path_join(rel, name)});
        }
    for (size_t i = 0; i < entries.dirs.size(); ++i)
        if (!entries.dir_links[i])
            walk(kit::path_join(dir, entries.dirs[i]), kit::path_join(rel, entries.dirs[i]), out);
}

// UTF-8 to code points; a byte that is not valid UTF-8 stands for itself as
// the interpreter's surrogate escape would.
std::u32string code_points(const std::string &text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= text.size();
        for (int k = 1; ok && k < n; ++k) ok = ((unsigned char)text[i + k] >> 6) == 2;
        if (!ok) {
            out.push_back(0xDC00 + c);
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)text[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// fnmatch for patterns of "*" (any run, "/" included) and "?" (one character).
bool wildcard_match(const std::u32string &pattern, const std::u32string &text) {
    size_t p = 0, t = 0, star = std::u32string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            mark = t;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

// An output that a batch writes is not one of the user's notebooks: a
// "<name>_output.ipynb" beside its "<name>.ipynb" (the default output name),
// and anything under the default output folders.
bool batch_output(nb::handle notebook, nb::handle cls) {
    nb::object os_path = kit::import("os").attr("path");
    nb::object path = kit::str(notebook);
    static const char *const OUTPUT_SUFFIX = "_output.ipynb";
    if (kit::truthy(path.attr("endswith")(OUTPUT_SUFFIX))) {
        nb::object source = kit::concat(
            {kit::slice(path, 0, (Py_ssize_t)nb::len(path) - (Py_ssize_t)std::char_traits<char>::length(OUTPUT_SUFFIX)),
             s(SUFFIX)});
        if (kit::truthy(os_path.attr("isfile")(source))) return true;
    }
    nb::object absolute = os_path.attr("abspath")(path);
    for (const char *name : {"default_output_folder", "default_failed_output_folder"}) {
        nb::object folder = nb::getattr(cls, name, nb::none());
        if (!PyUnicode_Check(folder.ptr()) || !kit::truthy(folder)) continue;
        nb::object inside = kit::concat({nb::str(os_path.attr("abspath")(folder)), nb::str(os_path.attr("sep"))});
        if (kit::truthy(absolute.attr("startswith")(inside))) return true;
    }
    return false;
}

}  // namespace

nb::object find_notebooks(nb::handle start_path, nb::handle exclude) {
    kit::check_arg(start_path, &PyUnicode_Type, "start_path");
    kit::check_arg(exclude, &PyList_Type, "exclude", true);
    nb::object start = kit::import("os").attr("path").attr("expanduser")(start_path);
    std::string root = kit::fs_path(start);
    std::vector<std::u32string> simple;
    nb::list bracket;
    if (!exclude.is_none())
        for (nb::handle pattern : exclude) {
            // A pattern that is not text fails in fnmatch as it would in Python.
            if (PyUnicode_Check(pattern.ptr()) && !kit::truthy(pattern.attr("__contains__")("[")))
                simple.push_back(code_points(kit::fs_encode(pattern)));
            else
                bracket.append(pattern);
        }
    std::vector<Found> found;
    {
        nb::gil_scoped_release unlocked;
        if (!root.empty()) walk(root, "", found);
        if (!simple.empty()) {
            auto excluded = [&](const Found &f) {
                std::u32string rel = code_points(f.rel);
                for (const auto &p : simple)
                    if (wildcard_match(p, rel)) return true;
                return false;
            };
            found.erase(std::remove_if(found.begin(), found.end(), excluded), found.end());
        }
    }
    nb::object fnmatch = kit::import("fnmatch").attr("fnmatch");
    std::vector<std::pair<std::string, nb::object>> kept;
    kept.reserve(found.size());
    for (const Found &f : found) {
        bool out = false;
        if (nb::len(bracket) > 0) {
            nb::object rel = kit::fs_decode(f.rel);
            for (nb::handle pattern : bracket)
                if (kit::truthy(fnmatch(rel, pattern))) {
                    out = true;
                    break;
                }
        }
        if (!out) kept.emplace_back(f.path, nb::object());
    }
    // Byte order of UTF-8 is code-point order: the interpreter's string sort.
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    nb::list result;
    for (auto &k : kept) result.append(kit::fs_decode(k.first));
    return result;
}

void execute_notebooks(nb::handle start_path, nb::handle exclude, nb::handle notebook_params) {
    kit::check_arg(start_path, &PyUnicode_Type, "start_path");
    kit::check_arg(exclude, &PyList_Type, "exclude", true);
    kit::check_arg(notebook_params, &PyDict_Type, "notebook_params", true);
    nb::object cls = facade();
    log().attr("info")(kit::concat({s("Starting to execute notebooks in: "), start_path}));
    cls.attr("reset_history")();
    nb::object params = kit::truthy(notebook_params) ? nb::borrow(notebook_params) : nb::object(nb::dict());
    nb::object found = cls.attr("find_notebooks")("start_path"_a = start_path, "exclude"_a = exclude);
    nb::object os_path = kit::import("os").attr("path");
    nb::object start = os_path.attr("expanduser")(start_path);
    nb::object fnmatch = kit::import("fnmatch").attr("fnmatch");
    for (nb::handle notebook : found) {
        if (batch_output(notebook, cls)) {
            log().attr("debug")(kit::concat_str({s("Not running the output of a notebook run: "), notebook}));
            continue;
        }
        log().attr("info")(kit::concat_str({s("Executing notebook: "), notebook}));
        nb::object rel = os_path.attr("relpath")(notebook, start);
        nb::object chosen = nb::none();
        for (auto [pattern, value] : nb::borrow<nb::dict>(params))
            if (kit::truthy(fnmatch(rel, pattern))) chosen = nb::borrow(value);
        if (!chosen.is_none() && kit::truthy(chosen))
            log().attr("info")(kit::concat_str({s("** Notebook has custom parameters defined:\n"), chosen}));
        cls.attr("execute_notebook")("input_path"_a = notebook, "parameters"_a = chosen);
    }
    size_t success = nb::len(nb::object(cls.attr("successful_notebooks")));
    size_t failed = nb::len(nb::object(cls.attr("failed_notebooks")));
    log().attr("info")(kit::concat_str({s("Completed running notebooks. \nSuccessful: "), nb::int_(success),
                                        s(" \nFailed    : "), nb::int_(failed), s(" \nTotal     : "),
                                        nb::int_(success + failed)}));
}

}  // namespace kvt::ipynb_exec
