// The texts of a load's notes: the values read as blank from words, the
// numbers read without their leading zeros or rounded, the rows padded, the
// headers renamed or repeated and the characters replaced, each counted per
// column with the first lines known, and the whole message of a load.
#include <string>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// "country: 975, city: 1" for (path, column, count) entries, the counts of a
// column added up, in order of first appearance; their sum goes to *total.
nb::object per_column_counts(nb::handle entries, long long *total) {
    nb::dict per_column;
    for (nb::handle entry : entries) {
        nb::object column = nb::str(entry[1]);
        long long n = nb::cast<long long>(entry[2]);
        *total += n;
        per_column[column] = nb::int_(n + (per_column.contains(column) ? nb::cast<long long>(per_column[column]) : 0));
    }
    nb::list shown;
    size_t listed = 0;
    for (auto [column, n] : per_column) {
        if (listed++ == kLinesListed) {
            shown.append(nb::str("…"));
            break;
        }
        shown.append(nb::str("{}: {}").format(column, n));
    }
    return nb::str(", ").attr("join")(shown);
}

// "976 values read as blank from missing-value words (country: 975, city: 1)"
// for (path, column, count) entries; the counts of a column are added up.
nb::object blank_words_text(nb::handle entries) {
    long long total = 0;
    nb::object shown = per_column_counts(entries, &total);
    if (total == 0) return nb::none();
    return nb::str("{} {} read as blank from {} ({})")
        .format(total, total == 1 ? "value" : "values", total == 1 ? "a missing-value word" : "missing-value words",
                shown);
}

// "1 repeated header renamed (amount → amount.1)" for (path, header, column)
// entries; a rename met in several files is told once.
nb::object renamed_headers_text(nb::handle entries) {
    nb::list pairs;
    for (nb::handle entry : entries) {
        nb::object pair = nb::make_tuple(entry[1], entry[2]);
        if (!nb::cast<bool>(pairs.attr("__contains__")(pair))) pairs.append(pair);
    }
    size_t n = nb::len(pairs);
    if (n == 0) return nb::none();
    nb::list shown;
    for (size_t i = 0; i < n; ++i) {
        if (i == kLinesListed) {
            shown.append(nb::str("…"));
            break;
        }
        shown.append(nb::str("{} → {}").format(pairs[i][0], pairs[i][1]));
    }
    return nb::str("{} repeated {} renamed ({})")
        .format(n, n == 1 ? "header" : "headers", nb::str(", ").attr("join")(shown));
}

nb::object joined(std::initializer_list<nb::object> parts) {
    nb::list told;
    for (const nb::object &part : parts)
        if (!part.is_none()) told.append(part);
    return nb::len(told) == 0 ? nb::none() : nb::object(nb::str("; ").attr("join")(told));
}

nb::object text_of(nb::handle self, const char *name, nb::object (*text)(nb::handle)) {
    nb::object entries = nb::getattr(self, name, nb::none());
    return entries.is_none() ? nb::none() : text(entries);
}

}  // namespace

namespace {

// "3 numbers read without their leading zeros (zip: 2, phone: 1; lines 2, 4,
// 7)" or "2 short rows padded with blanks (b: 2, c: 1; lines 3, 5)": the
// counts per column of (path, column, count) entries, and the first lines.
nb::object changed_cells_text(nb::handle self, const char *counts_name, const char *lines_name, long long total,
                              const char *one, const char *many) {
    nb::object entries = nb::getattr(self, counts_name, nb::none());
    if (entries.is_none() || total == 0) return nb::none();
    long long ignored = 0;
    nb::object inside = per_column_counts(entries, &ignored);
    nb::object lines = nb::getattr(self, lines_name, nb::none());
    nb::object listing = lines.is_none() ? nb::none() : lines_listing(lines, load_path_of(self));
    if (!listing.is_none()) inside = inside + nb::str("; ") + listing;
    return nb::str("{} {} ({})").format(total, total == 1 ? one : many, inside);
}

long long sum_counts(nb::handle self, const char *name, size_t at) {
    nb::object entries = nb::getattr(self, name, nb::none());
    long long total = 0;
    if (!entries.is_none())
        for (nb::handle entry : entries) total += nb::cast<long long>(entry[at]);
    return total;
}

}  // namespace

namespace {

// "2 byte sequences that are not utf-8 text read as �" for (path, encoding,
// count) entries.
nb::object replaced_text(nb::handle entries) {
    long long total = 0;
    nb::list encodings;
    for (nb::handle entry : entries) {
        total += nb::cast<long long>(entry[2]);
        if (!nb::cast<bool>(encodings.attr("__contains__")(entry[1]))) encodings.append(entry[1]);
    }
    if (total == 0) return nb::none();
    return nb::str("{} {} not {} text read as \ufffd")
        .format(total, total == 1 ? "byte sequence that is" : "byte sequences that are",
                nb::str(", ").attr("join")(encodings));
}

}  // namespace

namespace {

// The same with the first lines of the rows that hold them: "2 byte sequences
// that are not utf-8 text read as � (line 2502)".
nb::object replaced_lines_text(nb::handle self) {
    nb::object text = text_of(self, "replaced_characters", replaced_text);
    nb::object lines = nb::getattr(self, "replaced_lines", nb::none());
    if (text.is_none() || lines.is_none()) return text;
    nb::object listing = lines_listing(lines, load_path_of(self));
    return listing.is_none() ? text : text + nb::str(" (") + listing + nb::str(")");
}

}  // namespace

void note_replaced(nb::handle self, nb::handle file_path, nb::handle encoding, int64_t count) {
    nb::object entry = nb::make_tuple(file_path, encoding, count);
    nb::object notes = nb::getattr(self, "replaced_characters", nb::none());
    if (PyList_Check(notes.ptr()))  // told with the load's notes
        nb::borrow<nb::list>(notes).append(entry);
    else
        log("warning", replaced_text(nb::make_tuple(entry)) + nb::str(" reading ") + nb::str(file_path));
}

namespace {

// "2 header rows repeated inside the file read as data (lines 4, 9)".
nb::object repeated_headers_text(nb::handle self) {
    long long total = sum_counts(self, "repeated_headers", 1);
    if (total == 0) return nb::none();
    nb::object text = nb::str("{} header {} repeated inside the file read as data")
                          .format(total, total == 1 ? "row" : "rows");
    nb::object lines = nb::getattr(self, "repeated_header_lines", nb::none());
    nb::object listing = lines.is_none() ? nb::none() : lines_listing(lines, load_path_of(self));
    return listing.is_none() ? text : text + nb::str(" (") + listing + nb::str(")");
}

}  // namespace

namespace {

// "the first field of each row, one more than the header names, is read as
// row names into `index`" for (path, column) entries, each column named once.
nb::object row_names_text(nb::handle entries) {
    nb::list columns;
    for (nb::handle entry : entries)
        if (!nb::cast<bool>(columns.attr("__contains__")(entry[1]))) columns.append(entry[1]);
    if (nb::len(columns) == 0) return nb::none();
    nb::list named;
    for (nb::handle column : columns) named.append(nb::str("`{}`").format(column));
    return nb::str("the first field of each row, one more than the header names, is read as row names into {}")
        .format(nb::str(", ").attr("join")(named));
}

}  // namespace

nb::object value_notes_text(nb::handle self) {
    return joined({text_of(self, "row_names", row_names_text), replaced_lines_text(self),
                   text_of(self, "blank_words", blank_words_text),
                   changed_cells_text(self, "dropped_zeros", "dropped_zeros_lines", sum_counts(self, "dropped_zeros", 2),
                                      "number read without its leading zeros",
                                      "numbers read without their leading zeros"),
                   changed_cells_text(self, "padded_blanks", "padded_lines", sum_counts(self, "padded_rows", 1),
                                      "short row padded with blanks", "short rows padded with blanks"),
                   changed_cells_text(self, "rounded_values", "rounded_lines", sum_counts(self, "rounded_values", 2),
                                      "whole number rounded by the reading", "whole numbers rounded by the reading"),
                   repeated_headers_text(self), text_of(self, "renamed_headers", renamed_headers_text)});
}

nb::object lf_load_notes_text(nb::handle self) {
    return joined({lf_skipped_lines_text(self), value_notes_text(self)});
}

}  // namespace kvt::host_file
