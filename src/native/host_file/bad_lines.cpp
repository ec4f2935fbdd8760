// Malformed lines: the CSV readers skip a line with more fields than the
// header, as they always have, and now say so. A read passes on_bad_lines
// "warn", which keeps exactly the rows "skip" keeps, and the parser's
// "Skipping line N" notes are caught instead of printed. The lines skipped by
// one load gather in LocalFile.skipped_lines; each read logs a warning.
//
// The notes travel as warnings, so they are caught with catch_warnings, which
// swaps the interpreter's warning state: other warnings of the read are
// passed on afterwards.
#include <map>

#include "native/host_file/host_file.h"
#include "kit/statements.h"

namespace kvt::host_file {

namespace {

// The most line numbers a message lists; the rest is "…".
constexpr size_t kLinesListed = 10;

void take_notes(nb::handle text, SkipNotes &notes, bool numbered) {
    std::string s = nb::str(text).c_str();
    static const std::string marker = "Skipping line ";
    for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + 1)) {
        size_t i = at + marker.size();
        long long n = 0;
        bool digits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            n = n * 10 + (s[i++] - '0');
            digits = true;
        }
        if (numbered && digits)
            notes.lines.push_back(n);
        else
            ++notes.unnumbered;
    }
}

nb::object plural(size_t n, const char *one, const char *many) {
    return nb::str(n == 1 ? one : many);
}

}  // namespace

nb::object reading_noting_skips(const std::function<nb::object()> &read, SkipNotes &notes, bool numbered) {
    nb::object warnings = kit::import("warnings");
    nb::object caught;
    nb::object df = kit::within(warnings.attr("catch_warnings")("record"_a = true), [&](nb::handle recorded) {
        caught = nb::borrow(recorded);
        warnings.attr("simplefilter")("always");
        return read();
    });
    nb::object parser_warning = kit::import_attr("pandas.errors", "ParserWarning");
    for (nb::handle w : caught) {
        nb::object message = w.attr("message");
        bool skip_note = PyObject_IsSubclass(w.attr("category").ptr(), parser_warning.ptr()) == 1 &&
                         kit::truthy(nb::str(message).attr("startswith")("Skipping line "));
        if (skip_note)
            take_notes(message, notes, numbered);
        else
            warnings.attr("warn_explicit")(message, w.attr("category"), w.attr("filename"), w.attr("lineno"));
    }
    return df;
}

nb::object skipped_lines_text(nb::handle entries) {
    size_t total = nb::len(entries);
    if (total == 0) return nb::none();
    std::vector<nb::object> files;  // in order of first appearance
    std::map<size_t, std::vector<nb::object>> lines;
    for (nb::handle entry : entries) {
        nb::object path = entry[0], line = entry[1];
        size_t k = 0;
        while (k < files.size() && !files[k].equal(path)) ++k;
        if (k == files.size()) files.push_back(path);
        if (!line.is_none()) lines[k].push_back(line);
    }
    nb::object text = nb::str("{} malformed {} skipped").format(total, plural(total, "line", "lines"));
    nb::list parts;
    size_t listed = 0;
    bool cut = false;
    for (size_t k = 0; k < files.size(); ++k) {
        const auto &numbers = lines[k];
        if (numbers.empty()) continue;
        nb::list shown;
        for (const nb::object &n : numbers) {
            if (listed == kLinesListed) {
                cut = true;
                break;
            }
            shown.append(nb::str(n));
            ++listed;
        }
        if (nb::len(shown) == 0) break;
        nb::object part = plural(numbers.size(), "line ", "lines ") + nb::str(", ").attr("join")(shown);
        if (files.size() > 1)
            part = nb::str(kit::import("os.path").attr("basename")(files[k])) + nb::str(": ") + part;
        parts.append(part);
        if (cut) break;
    }
    if (nb::len(parts) == 0) return text;
    nb::object listing = nb::str("; ").attr("join")(parts);
    if (cut) listing = listing + nb::str(", …");
    return text + nb::str(" (") + listing + nb::str(")");
}

void record_skips(nb::handle self, nb::handle file_path, const SkipNotes &notes) {
    if (notes.lines.empty() && notes.unnumbered == 0) return;
    nb::list mine;
    for (long long n : notes.lines) mine.append(nb::make_tuple(file_path, n));
    for (long long i = 0; i < notes.unnumbered; ++i) mine.append(nb::make_tuple(file_path, nb::none()));
    log("warning", skipped_lines_text(mine) + nb::str(" reading ") + nb::str(file_path));
    if (!self.is_valid() || self.is_none()) return;
    nb::object all = nb::getattr(self, "skipped_lines", nb::none());
    if (!PyList_Check(all.ptr())) {
        all = nb::list();
        nb::setattr(self, "skipped_lines", all);
    }
    nb::borrow<nb::list>(all).extend(mine);
}

nb::object lf_skipped_lines_text(nb::handle self) {
    nb::object entries = nb::getattr(self, "skipped_lines", nb::none());
    if (entries.is_none()) return nb::none();
    return skipped_lines_text(entries);
}

}  // namespace kvt::host_file
