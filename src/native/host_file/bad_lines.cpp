// Malformed lines: the CSV readers skip a line with more fields than the
// header, as they always have, and now say so. A read passes on_bad_lines
// "warn", which keeps exactly the rows "skip" keeps, and the parser's
// "Skipping line N" notes are caught instead of printed. The lines skipped by
// one load gather in LocalFile.skipped_lines; each read logs a warning.
//
// The notes travel as warnings, so they are caught with catch_warnings, which
// swaps the interpreter's warning state: other warnings of the read are
// passed on afterwards.
//
// When the first data row is longer than the header (a trailing separator is
// a common export artefact), pandas takes the leading columns as the row
// index and every value lands one column over; a later row with a trailing
// separator is skipped as malformed. So every read passes index_col false,
// which keeps the default row index and drops one trailing column that holds
// nothing. Where the parser still cut values off or skipped lines, the read
// is done again once its records are scanned: extra fields that are all
// empty are dropped, and a record with a real value past the header's fields
// is left out (the second read parses the text of the other records) and
// noted as any malformed line. The parser's own skiprows is not used for
// that: it misreads some lines, one that ends in a lone "\r", or one that
// begins with an empty field before a quoted line break. A clean file is
// read once.
#include <algorithm>
#include <map>
#include <optional>

#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"
#include "kit/statements.h"
#include "kit/values.h"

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
        bool parser_note = PyObject_IsSubclass(w.attr("category").ptr(), parser_warning.ptr()) == 1;
        nb::str text(message);
        if (parser_note && kit::truthy(text.attr("startswith")("Skipping line ")))
            take_notes(message, notes, numbered);
        else if (parser_note && kit::truthy(text.attr("startswith")("Length of header or names does not match")))
            notes.cut = true;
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

namespace {

// The bytes scanned per read of a file.
constexpr int64_t kScanBlock = int64_t(1) << 20;

// Feeds a file to the scan: UTF-8 and ASCII as they are, with the GIL
// released; any other encoding decoded by the interpreter and fed as UTF-8.
void scan_file(scan::LongRows &rows, nb::handle path, nb::handle encoding) {
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    if (name == "utf-8" || name == "utf-8-sig" || name == "ascii") {
        InFile file(path);
        int err = 0;
        {
            nb::gil_scoped_release nogil;
            std::string block;
            for (int64_t at = 0; !rows.done(); at += kScanBlock) {
                block.clear();
                err = file.read_at_nogil(block, at, kScanBlock);
                if (err || block.empty()) break;
                rows.feed(block.data(), block.size());
            }
        }
        if (err) file.raise_error(err);
        return;
    }
    nb::object stream = kit::import("io").attr("open")(path, "r", "encoding"_a = encoding, "errors"_a = "replace",
                                                       "newline"_a = "");
    kit::within(stream, [&](nb::handle) {
        while (!rows.done()) {
            nb::object block = stream.attr("read")(kScanBlock);
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(block.ptr(), &n);
            if (!p) throw nb::python_error();
            if (n == 0) break;
            rows.feed(p, (size_t)n);
        }
        return nb::none();
    });
}

void scan_records(scan::LongRows &rows, const CsvText &source) {
    if (source.text.is_valid()) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(source.text.ptr(), &n);
        if (!p) throw nb::python_error();
        nb::gil_scoped_release nogil;
        rows.feed(p, (size_t)n);
    } else {
        scan_file(rows, source.path, source.encoding);
    }
    rows.finish();
}

[[noreturn]] void raise_parser_error(nb::handle message) {
    kit::raise(kit::import_attr("pandas.errors", "ParserError").ptr(), message);
}

}  // namespace

void put_over(nb::kwargs &options, nb::handle extra) {
    if (PyDict_Update(options.ptr(), extra.ptr()) < 0) throw nb::python_error();
}

void rewind(nb::handle source) {
    if (!PyUnicode_Check(source.ptr())) source.attr("seek")(0);
}

namespace {

// The frame with its integer columns in their exact kind (see
// kit::exact_integers), the columns that need it read again as texts by the
// read that gave the frame: its source, its options and `extra` over them.
nb::object exact_columns(nb::handle df, const CsvRead &read, nb::handle source, nb::handle extra) {
    return kit::exact_integers(df, [&](nb::handle positions) {
        nb::kwargs again;
        put_over(again, extra);
        again["usecols"] = positions;
        again["dtype"] = "object";
        rewind(source);
        SkipNotes ignored;
        return read(source, again, ignored);
    });
}

}  // namespace

nb::object read_unshifted(const CsvRead &read, const CsvText &source, SkipNotes &notes, const Unshift &how) {
    nb::handle first_source = source.text.is_valid() ? source.text : source.path;
    SkipNotes first;
    nb::object df;
    std::optional<nb::python_error> failed;  // the parse error of a refusing read
    nb::kwargs no_index;
    no_index["index_col"] = false;
    try {
        df = read(first_source, no_index, first);
    } catch (nb::python_error &e) {
        if (!how.refuse || !e.matches(kit::import_attr("pandas.errors", "ParserError"))) throw;
        failed.emplace(std::move(e));
    }
    bool skipped = !first.lines.empty() || first.unnumbered > 0;
    if (!failed && !first.cut && !skipped) {
        notes = first;
        return exact_columns(df, read, first_source, no_index);
    }
    scan::LongRows rows(how.keep_limit, how.read_line, false);
    scan_records(rows, source);
    int64_t width = rows.header_fields();
    if (how.refuse && !rows.refused().empty()) {
        if (failed) throw std::move(*failed);
        size_t n = rows.refused().size();
        raise_parser_error(nb::str("{} {} values past the header's {} {}")
                               .format(n, n == 1 ? "row holds" : "rows hold", width, width == 1 ? "field" : "fields"));
    }
    if (width < 0 || (rows.refused().empty() && !rows.trailing_empties())) {
        if (failed) throw std::move(*failed);
        notes = first;  // nothing the scan can mend
        return exact_columns(df, read, first_source, no_index);
    }
    SkipNotes refused;
    for (int64_t line : rows.refused()) {
        if (how.read_line && !how.read_line(line)) continue;
        if (how.numbered)
            refused.lines.push_back(line + 1);  // numbered from 1, as the parser's notes
        else
            ++refused.unnumbered;
    }
    // The header's columns only; with records to leave out, the text of the
    // others, as UTF-8.
    nb::kwargs extra;
    nb::list columns;
    for (int64_t i = 0; i < width; ++i) columns.append(nb::int_(i));
    extra["usecols"] = columns;
    extra["index_col"] = false;
    nb::object second_source = nb::borrow(first_source);
    if (!rows.refused().empty()) {
        scan::LongRows kept(how.keep_limit, how.read_line, true);
        scan_records(kept, source);
        std::string &text = kept.kept_text();
        second_source = kit::import("io").attr("BytesIO")(nb::bytes(text.data(), text.size()));
        extra["encoding"] = "utf-8";
    }
    SkipNotes second;
    df = read(second_source, extra, second);
    refused.lines.insert(refused.lines.end(), second.lines.begin(), second.lines.end());
    std::sort(refused.lines.begin(), refused.lines.end());
    refused.unnumbered += second.unnumbered;
    refused.cut = second.cut;
    notes = refused;
    return exact_columns(df, read, second_source, extra);
}

nb::object lf_skipped_lines_text(nb::handle self) {
    nb::object entries = nb::getattr(self, "skipped_lines", nb::none());
    if (entries.is_none()) return nb::none();
    return skipped_lines_text(entries);
}

}  // namespace kvt::host_file
