// Local files: data-file loading with sampling, read statistics, file status
// lists, file-system helpers and the worksheet file. One define_* per class,
// called in loading order by module.cpp; the operations live in one unit per
// area and are declared here so that LocalFile can list them in its own order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/file_map.h"
#include "kit/fswalk.h"
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::host_file {

namespace scan {
class LongRows;
}

// ---------------------------------------------------------------- module objects (common.cpp)

void load_imports(nb::module_ &m);
nb::object core_def();                    // CoreDef, read anew at each use
nb::object core_const(const char *name);  // CoreDef.<name>
nb::object pandas();
nb::handle local_file_cls();
nb::handle read_stats_cls();
nb::handle folio_file_cls();
nb::handle file_status_cls();
void set_local_file_cls(nb::handle cls);
void set_read_stats_cls(nb::handle cls);
void set_folio_file_cls(nb::handle cls);

// Logs through LocalFile.logger (looked up at each call). With exc_info the
// exception being handled is attached.
void log(const char *level, nb::handle message, bool exc_info = false);
void log(const char *level, const char *message, bool exc_info = false);
// Whether LocalFile's logger logs records of `level` (a logging level's
// number), so that a message made only for it is made only then.
bool logs_at(int level);

[[noreturn]] void raise_os_error(int err, nb::handle path);
[[noreturn]] void raise_zero_division();

// The exception in flight as a Python exception object (call only inside a
// catch block); the arithmetic faults of the kernels become the interpreter's
// ZeroDivisionError, ValueError or OverflowError.
nb::object exception_object();
[[noreturn]] void raise_object(nb::handle exc);

double wall_clock();

// a > b by the interpreter's rules (errors raised).
bool greater_than(nb::handle a, nb::handle b);

// A file opened for reading bytes, as open(path, "rb") would: the same
// errors (FileNotFoundError, IsADirectoryError, ...) with the path attached.
class InFile {
  public:
    explicit InFile(nb::handle path);
    ~InFile();
    InFile(const InFile &) = delete;
    InFile &operator=(const InFile &) = delete;
    int64_t size() const;                                  // the position of the end
    std::string read_at(int64_t offset, int64_t n) const;  // at most n bytes, GIL released
    void read_at_into(std::string &out, int64_t offset, int64_t n) const;
    // The same without the GIL (call it with the GIL released): returns an
    // errno value, 0 on success; raise it afterwards with raise_error.
    int read_at_nogil(std::string &out, int64_t offset, int64_t n) const;
    // The same into out[0, n), the bytes read going to *got.
    int read_at_nogil(char *out, int64_t offset, int64_t n, int64_t *got) const;
    int64_t size_nogil(int *err) const;
    [[noreturn]] void raise_error(int err) const { raise_os_error(err, path_); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    nb::object path_;
};

// A file's bytes for one thread that reads them part after part, forwards:
// where the system maps the file, straight from its cached pages (a window of
// them at a time), else read into a buffer of the reader's own. Without the
// GIL.
class PartReader {
  public:
    PartReader(const InFile &file, int64_t size) : file_(file), size_(size) {}
    // The `want` bytes from `from` on (to be read before the next call);
    // nullptr where they cannot all be read, *err then the read's errno value
    // (0 for a file that ends before them, or no room to read them into).
    const char *at(int64_t from, int64_t want, int *err);
    // Whether bytes given were not the file's: it was cut short while mapped.
    bool cut();

  private:
    const InFile &file_;
    int64_t size_;
    std::optional<kit::FileMap> window_;
    int64_t window_at_ = 0;
    bool mapping_ = true, cut_ = false;
    std::unique_ptr<char[]> buffer_;
    int64_t buffer_size_ = 0;
};

// ---------------------------------------------------------------- ZIP archives (zip_blocks.cpp)

// One entry of an archive: its name and its bytes (kept alive by the caller).
struct ZipEntry {
    std::string name;
    const char *data;
    size_t size;
};

// The bytes of a ZIP archive of `entries` in their order, each deflated.
nb::bytes zip_archive(const std::vector<ZipEntry> &entries);

// The bytes of the entry `info` (a zipfile.ZipInfo) of the archive at `path`,
// inflated block by block on the data threads where the archive records its
// blocks; an invalid object where it does not, or where anything disagrees
// (zipfile then reads the entry, with its own errors). With `to_file`, where
// the system makes files in memory, an io.FileIO stream of such a file that
// holds them (kit::MemoryFile), which readers open by its path.
nb::object read_blocks(nb::handle path, nb::handle info, bool to_file = false);

// The entries of the archive `input_zip` (extract_zip's dictionary of bytes),
// but those named in `ignored_files`; those named in `in_memory` (when
// valid) as read_blocks gives them to a file in memory, where it can.
nb::dict extract_entries(nb::handle input_zip, nb::handle ignored_files, nb::handle in_memory);

// ---------------------------------------------------------------- read statistics (read_stats.cpp)

void define_read_stats(nb::module_ &m);
// The read statistics' row estimate of a text file, from its line feeds
// alone (nothing decoded).
int64_t text_rows_estimate(nb::handle file_path);

nb::object make_read_stats(nb::handle file_size, nb::handle estimated_rows, nb::handle sec_per_mb, nb::handle encoding,
                           nb::handle confidence, nb::handle preview_text, nb::handle preview_df);
nb::object lf_get_folio_file_read_stats(nb::handle self, nb::handle file_path);
nb::object lf_get_xlsx_file_read_stats(nb::handle self, nb::handle file_path);
bool lf_is_binary_string(nb::handle self, nb::handle input_bytes);
nb::object lf_make_text_pretty(nb::handle self, nb::handle file_path, nb::handle preview_text);
nb::object lf_get_any_file_read_stats(nb::handle self, nb::handle file_path);
nb::object lf_get_file_read_stats_public(nb::handle self, nb::handle file_path, nb::handle encoding);
nb::object lf_get_directory_read_stats(nb::handle self, nb::handle path);
nb::object lf_get_file_read_stats(nb::handle self, nb::handle file_path, nb::handle encoding);
nb::object lf_detect_encoding(nb::handle self, nb::handle bytes_top, nb::handle bytes_bottom);
nb::object lf_detect_encoding_from_path(nb::handle self, nb::handle file_path);

// ---------------------------------------------------------------- a file's kind from its bytes (file_kind.cpp)

// What the file's first bytes say it is where they mark a kind that is no
// text (a zip archive or .xlsx, an old Office file, Parquet, gzip, PDF), with
// what to do instead, as the message tells it; an invalid object otherwise
// (also for a file that cannot be opened: the read that follows tells why).
nb::object not_csv_text(nb::handle path);
// The bytes at a file's start that tell its kind.
inline constexpr int64_t kKindBytes = 8;
// The same of an open file, its first bytes `head` (kKindBytes, or all of a
// smaller file's, or more) read already.
nb::object not_csv_text(const InFile &file, std::string_view head, nb::handle path);
// Raises korvantacore.exceptions.NotCsvTextError with that message.
void require_csv_text(nb::handle path);
void raise_not_csv_text(nb::handle told);
// The bytes of a small file (all of them) that the load_csv running on this
// thread read when it looked at the file's kind, so that the load's later
// looks at the same path do not read it again; null for any other path.
const std::string *held_file_bytes(nb::handle path);

// How sampled bytes read as UTF-8: not at all, as ASCII only, or with
// characters of more than one byte. `cut_start` allows a character cut by the
// block's start, `cut_end` one cut by its end (which tells nothing either
// way: the bytes before it tell).
enum class Utf8Reading { not_utf8, plain, multi_byte };
Utf8Reading utf8_reading(const char *data, size_t n, bool cut_start, bool cut_end);

// The lines of bytes fed that are no UTF-8 text, beside those of UTF-8 text
// with characters past ASCII. Lines end at a line feed, a carriage return or
// both; they are numbered from 1.
class Utf8Lines {
  public:
    struct Bad {
        int64_t line;
        unsigned char byte;  // the line's first byte that is no UTF-8
        int64_t offset;      // that byte's, from the first byte fed
    };
    // Reads p[0, n): the bytes read, short of a character cut by n unless
    // `last` (then it is no UTF-8); the rest is fed again with what follows.
    size_t feed(const char *p, size_t n, bool last);
    // Ends the line fed last (of a block cut from a file).
    void close() { end_line(); }
    // Where lines of UTF-8 text with characters past ASCII outnumber those
    // that are no UTF-8 text: a file of UTF-8 with stray lines,
    // which a single-byte guess would read as mojibake without a word (read
    // as UTF-8, those lines are named).
    bool mostly_utf8() const;
    int64_t wide = 0, bad = 0;
    std::vector<Bad> first_bad;  // the first lines that are not, one past those a message lists

  private:
    void end_line();
    int64_t line_ = 1, offset_ = 0;
    bool line_bad_ = false, line_wide_ = false, after_cr_ = false;
};
// Where file_path's bytes hold lines that are no text of `encoding` (UTF-8,
// or another that writes ASCII as ASCII does), raises
// korvantacore.exceptions.TextDecodeError (a UnicodeDecodeError of
// `encoding`) naming them by their lines in the file, and telling whether
// the rest of it is text with characters past ASCII; else returns (for a
// file of another encoding too).
void raise_undecodable_lines(nb::handle file_path, nb::handle encoding);

// ---------------------------------------------------------------- bottom and random sampling (sampling.cpp)

void define_sampling_helpers(nb::module_ &m);
// The look for long numerals on its own, for the readers of other modules (numeral_marks.cpp).
void define_numeral_marks(nb::module_ &m);
nb::object lf_load_bottom(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                          nb::handle estimated_row_count);
nb::object lf_load_random(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                          nb::handle estimated_row_count);

// ---------------------------------------------------------------- data-file loading (loading.cpp)

nb::object lf_load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                       nb::handle estimated_row_count);
nb::object lf_load_csv_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                            nb::handle estimated_row_count);
nb::object lf_load_non_csv(nb::handle file_name);
// Whether a whole text's read of `bytes` is held to one thread, where a
// memory limit leaves little room beside it (negative: a text not looked at).
bool parse_on_one_thread(int64_t bytes);
// Whether pandas may parse a whole file of `bytes` on threads of its own.
bool parse_threads_may_free(int64_t bytes);
// The same, with what the read changed of the file's values as a text for
// the load's message (None when nothing): (frame, notes).
nb::object lf_load_non_csv_noted(nb::handle self, nb::handle file_name);
// The file's values of each column of a parsed JSON file, by position (an
// invalid object for a layout pandas reads otherwise).
nb::object exact_columns(nb::handle parsed, Py_ssize_t columns, Py_ssize_t rows);
// The file's own values by column (exact_columns of the whole JSON text, its
// decimals as Decimals where `decimals`), read once, at the first call, where
// a column needs them; an invalid object where the text holds numerals past
// Python's limit (pandas' reading stands) or a layout pandas reads otherwise.
class FileColumns {
  public:
    FileColumns(nb::bytes raw, Py_ssize_t columns, Py_ssize_t rows, bool decimals)
        : raw_(std::move(raw)), columns_(columns), rows_(rows), decimals_(decimals) {}
    nb::object operator()();

  private:
    nb::bytes raw_;
    Py_ssize_t columns_, rows_;
    bool decimals_, parsed_ = false;
    nb::object values_;
};
// `df` with the columns at the positions `changed` (ascending) replaced by `arrays`.
nb::object with_columns(nb::handle df, nb::handle changed, nb::handle arrays);

// The kinds record a JSON export writes first, under the first column's key
// (json_kinds.cpp): the parsed record, or None for a file without one.
nb::object json_kinds_record(nb::bytes raw);
// `df`, read by pandas from `raw` (dates not guessed), with each column in the
// kind the record names: dates and durations from their milliseconds (in their
// zone), Decimals and texts as the file writes them, floats as floats with
// their infinities.
nb::object with_recorded_kinds(nb::handle df, nb::handle record, nb::bytes raw, nb::list &notes);

// A spreadsheet file's first sheet (sheet_loading.cpp); notes go to `notes`.
nb::object read_workbook(nb::handle file_name, nb::list &notes);

// ---------------------------------------------------------------- malformed lines (bad_lines.cpp)

// What the parser skipped in one read: the file's line numbers, and how many
// lines it skipped without a number to trust.
struct SkipNotes {
    std::vector<long long> lines;
    long long unnumbered = 0;
    // With index_col false, the parser cut values past the header's fields
    // off the rows that held them (it warns of the loss).
    bool cut = false;
    // The fast parser read the file in chunks whose kinds of these columns
    // differed (its DtypeWarning), positions of the frame's columns; empty
    // when the warning named none it could tell.
    bool mixed = false;
    std::vector<Py_ssize_t> mixed_columns;
};

// read() (a pandas read passing on_bad_lines "warn") with the parser's notes
// of skipped lines caught into `notes` (unnumbered unless `numbered`). A
// field the tolerant parser cuts off at its size limit fails the read: the
// parser would go on reading the field's text as records.
nb::object reading_noting_skips(const std::function<nb::object()> &read, SkipNotes &notes, bool numbered = true);
// pandas.<reader>(source, **options) (read_csv or read_table) with the notes
// of reading_noting_skips, every column read as one kind over all rows, as a
// small file of the same rows is read (see one_kind.cpp). `options` carries
// the engine.
nb::object read_csv_one_kind(nb::handle source, const nb::kwargs &options, SkipNotes &notes, bool numbered = true,
                             const char *reader = "read_csv");
// `df`, read from `source` with `options` (a chunked reader's options: its
// first chunk is read again with nrows) where the fast parser's chunks gave
// `mixed` columns more than one kind: those columns as a read of the whole
// text at once gives them.
// Notes the columns pandas' DtypeWarning text names into `notes`.
void note_mixed_columns(nb::handle message, SkipNotes &notes);
nb::object one_kind_columns(nb::handle df, nb::handle source, const nb::kwargs &options, const SkipNotes &mixed,
                            const char *reader = "read_csv");
// read(engine, notes) with pandas' fast parser, then, after any error of it,
// with the tolerant one (a stream read again from its start). A text that
// ends inside a quoted field is not handed on: the tolerant parser would read
// what follows the quote as records.
nb::object fast_then_tolerant(nb::handle source, SkipNotes &notes,
                              const std::function<nb::object(const char *engine, SkipNotes &notes)> &read);
// Logs a warning about the lines skipped in file_path, and adds them to
// self.skipped_lines when self is given.
//
// A file can skip hundreds of thousands of lines, and making their (path,
// line) pairs costs as much as pandas' whole read of it: during a load_csv
// (see hold_skips) the lines are held compactly in self._skipped_parts, and
// LocalFile.skipped_lines (a cached property, lf_skipped_lines) makes the
// list of pairs the first time it is read. The list, once made or set by a
// caller, is extended as before.
void record_skips(nb::handle self, nb::handle file_path, const SkipNotes &notes);
// Starts a load's skipped lines afresh, held until they are read.
void hold_skips(nb::handle self);
// The list of pairs of the lines held (AttributeError when nothing is held).
nb::object lf_skipped_lines(nb::handle self);
// "3 malformed lines skipped (lines 4, 9, 12)" for a list of (path, line or
// None) pairs; None for an empty list.
nb::object skipped_lines_text(nb::handle entries);
nb::object lf_skipped_lines_text(nb::handle self);

// The most line numbers a message lists; the rest is "…".
inline constexpr size_t kLinesListed = 10;

// "line 3" or "lines 3, 5" (with the file's name before them when the
// entries name several files, or a file other than `load_path`, the folder
// loaded) for (path, line or None) entries; None when no line is known.
nb::object lines_listing(nb::handle entries, nb::handle load_path = nb::handle());

// The path the last load_csv was given (None outside one).
nb::object load_path_of(nb::handle self);

// What a read changed of the values as the file writes them, for the load's
// message: pandas reads its missing-value words ("NA", "null", "None", ...)
// as blanks, pads rows shorter than the header with blanks, reads numbers
// written with leading zeros ("00501") without them, and renames repeated
// headers ("amount.1").
struct ValueNotes {
    // The cells so changed: truth values over the frame's rows, a column
    // (kind, column name) for each column that holds any, the kinds being
    // "words", "padded", "zeros" and "rounded"; with a column ("line", "") of
    // the file's line of each noted row where the read knows it. None when
    // there are none. As a reader notes them, a tuple (labels, columns, the
    // frame's index), which a single file's notes are told from; a frame
    // (cells_frame) where rows are picked from them or files joined.
    nb::object cells = nb::none();
    nb::list renamed;  // (the header's name, the column's name) pairs
    // Where every row holds one field more than the header names, the column
    // the rows' first fields were read into as row names (R's files).
    nb::object row_names = nb::none();
    // The file's line (from 1) of each of the frame's rows, made only when a
    // note names rows: a list, or None when the read cannot tell them.
    std::function<nb::object()> lines;
};
// ValueNotes.cells as a frame, its columns (kind, name) a MultiIndex; a
// frame as it is.
nb::object cells_frame(nb::handle cells);
// Keeps the notes in step with the frame's rows: the rows of `index` (a
// sample), or the last `n` rows.
void pick_rows(ValueNotes &values, nb::handle index);
void last_rows(ValueNotes &values, int64_t n);
// Hands the notes of the frame a reader returns to a load_csv in progress
// (through its list self._read_values: (frame, cells, a callable giving the
// rows' lines or None)) and adds the renamed headers to self.renamed_headers.
void remember_values(nb::handle self, nb::handle file_path, nb::handle df, ValueNotes &values);
// What the reader of a frame noted of its values (see remember_values): the
// cells, or None, and a callable giving the rows' lines, or None.
struct ReadNotes {
    nb::object cells = nb::none(), lines = nb::none();
};
// The cells with a column ("line", "") of every row's line, where a row with
// a note that names lines has none yet and the reader tells them.
nb::object with_lines(const ReadNotes &notes);
// The noted cells of the files combined as their frames are (rows in the
// same order), with a column ("file", "") of each row's path where lines are
// known; None when no file has any.
nb::object combine_words(const std::vector<nb::object> &frames, const std::vector<nb::object> &words,
                         const std::vector<nb::object> &paths);
// Adds the counts of the noted cells to self.blank_words, self.dropped_zeros
// and self.padded_blanks as (path, column, count), the padded rows to
// self.padded_rows as (path, count), and the first lines of the rows with
// dropped zeros or padding to self.dropped_zeros_lines and self.padded_lines.
void count_words(nb::handle self, nb::handle path, nb::handle cells);
// Counts a file's rows that repeat its header (self.repeated_headers: (path,
// count)) with their lines where the reader tells them
// (self.repeated_header_lines: (path, line)).
void note_header_rows(nb::handle self, nb::handle path, nb::handle df, nb::handle row_lines);
// What the last load_csv read as blank from missing-value words, padded,
// read without leading zeros and which headers it renamed, as one text; None
// when nothing.
nb::object value_notes_text(nb::handle self);
// Notes, for a load_csv in progress, the byte sequences of file_path that did
// not decode in `encoding` and were read as U+FFFD (self.replaced_characters:
// (path, encoding, count)); outside a load, logs a warning.
void note_replaced(nb::handle self, nb::handle file_path, nb::handle encoding, int64_t count);
// The load's whole note: the lines skipped, then the values' notes.
nb::object lf_load_notes_text(nb::handle self);

// Data rows longer than the header: pandas then takes the leading columns
// as the row index and shifts every value one column over. Where the text of
// a read comes from, so that its records can be scanned: a file read in its
// encoding, or text in memory.
struct CsvText {
    nb::handle path, encoding;  // a file ...
    nb::handle text;            // ... or this text
};

// Whether a file in `encoding` is scanned as its bytes are (UTF-8, ASCII).
bool scanned_as_bytes(nb::handle encoding);

// What one look at a CSV text's bytes tells (byte_look.cpp), in parts on the
// data threads without the GIL: whether it may write a long numeral (a run
// of 16 digits and points, or an exponent marker before three digits), and
// whether it may write a number with leading zeros (a "0" before a digit at
// the start of a field, quoted or not, after blanks and a sign). Both are
// true for a file whose bytes cannot all be read. With `numeral_enough`, the
// look stops at the first long numeral, and zero_leads tells only of the
// bytes before it (the walk of the fields that follows tells of them all).
struct BytesTold {
    bool long_numeral = false, zero_leads = false;
};
BytesTold look_at_text_bytes(const char *p, size_t n, bool numeral_enough = false);
// With `lines`, the look at a file's bytes also counts its line breaks (\n,
// \r\n or a lone \r) in the same reads, and stops once they are more than
// lines->most; a read that fails or falls short fails the count.
struct LineCount {
    int64_t most = 0;
    std::atomic<int64_t> breaks{0};
    std::atomic<bool> failed{false};
    std::atomic<int> error{0};  // an errno value, where a read failed
    // set by a NumeralLook that counted them in its look (see count_lines)
    std::atomic<bool> counted{false};
};
BytesTold look_at_file_bytes(const InFile &file, int64_t size, bool numeral_enough = false,
                             LineCount *lines = nullptr);

// For each of the first `columns` fields of a CSV text's records (in
// memory, or a file: its bytes where its encoding writes digits and
// separators as ASCII does, else the text it decodes to), whether one of them may write a
// number no double spells: a run of more than 15 digits and points, or an
// exponent of three digits (long_numerals.cpp). Made with the GIL held, the
// look runs on a thread of its own (beside the parser's read of the same
// text) from start() to finish(). With `records`, only as far as the
// header and that many data records (a sample of the text's first ones).
class NumeralLook {
  public:
    // For `columns`: as many as the fields of the text's first record (its header).
    static constexpr size_t kHeaderFields = ~size_t(0);
    NumeralLook(const CsvText &source, size_t columns, int64_t records = -1);
    // bytes held by the caller until finish()
    NumeralLook(const char *bytes, size_t n, size_t columns, int64_t records = -1);
    ~NumeralLook();
    NumeralLook(const NumeralLook &) = delete;
    NumeralLook &operator=(const NumeralLook &) = delete;
    void start();
    // Waits for the look: a flag per column, or null for a file that
    // cannot be read.
    const std::vector<char> *finish();
    // After finish(): what the look at the bytes told, where they were looked
    // at as such (a text in memory, a file read as its bytes).
    const std::optional<BytesTold> &told() const { return told_; }
    // What a look at the whole file's bytes told before the read (with the
    // count of its lines), which a look at all its records then takes
    // instead of looking again. Called before start().
    void told_before(const BytesTold &told) { given_ = told; }
    // Where the look reads a whole file, counts its lines in the same reads
    // (look_at_file_bytes), setting lines->counted once they are told; a look
    // of another text counts none. Called before start().
    void count_lines(LineCount *lines) { lines_ = lines; }

  private:
    void run() noexcept;  // without the GIL
    void wait();
    nb::object keep_;  // the text looked at, where it is one
    std::optional<InFile> file_;
    const char *p_ = nullptr;
    size_t n_ = 0, columns_;
    int64_t records_;  // records looked at, the header among them (negative: all)
    std::vector<char> marked_;
    bool looked_ = false;
    std::optional<BytesTold> told_, given_;
    LineCount *lines_ = nullptr;
    std::thread worker_;
};

// The line (from 1, counted as the parser counts lines) of each data record
// a read of `source` takes: `keep_limit` of them at most (negative: all), of
// the lines `read_line` accepts (all when unset). A list of ints.
nb::object record_lines(const CsvText &source, int64_t keep_limit, const std::function<bool(int64_t)> &read_line);

// One read of a CSV text: of `source` (the file's path or the text, or, for
// a second read that leaves records out, a byte stream of the others as UTF-8
// text), with `extra` options put over its own; the lines the parser skipped
// go to `notes`.
using CsvRead = std::function<nb::object(nb::handle source, nb::kwargs extra, SkipNotes &notes)>;

// How read_unshifted treats a read.
struct Unshift {
    int64_t keep_limit = -1;  // the data rows the read returns at most (negative: all)
    bool numbered = true;     // skipped lines are noted with their numbers
    // A record with a value past the header's fields fails the read (a
    // parser error) instead of being skipped, for a read that passes no
    // option for malformed lines.
    bool refuse = false;
    std::function<bool(int64_t)> read_line;  // the lines the read takes (all when unset)
    // A quote left open is named by its line in the text also when the
    // skipped lines are not numbered: the caller, which cut the text from a
    // file, makes it the file's line.
    bool name_open_quote = false;
    // Whether the file may hold a number with leading zeros, where the look
    // at its bytes beside the read told.
    std::optional<bool> zero_leads;
    // What a look at the whole file's bytes told before the read, which the
    // look beside a read of all its records takes.
    std::optional<BytesTold> bytes_told;
    // The lines of the file read whole, counted by the look beside the read
    // (NumeralLook::count_lines), where it looks at the file.
    LineCount *lines = nullptr;
};

// Runs work(k) for the parts k < n with the GIL released, each after the
// first on a thread of its own and the first on this one; false, when a
// thread cannot start, after the parts begun are done (the first not run).
// The first exception a part threw is rethrown once all are done.
bool run_parts(size_t n, const std::function<void(size_t)> &work);

// read() with index_col false, so that no column becomes the row index; when
// the parser cut values off rows or skipped lines (or, when refusing, failed
// to parse), the records are scanned and read again. Extra fields that are
// all empty are dropped; a record with a value past the header's fields is
// left out and noted like any malformed line.
//
// The header's width is known before the parse: a first data row wider than
// the header (which makes the parser build a column of every row for each of
// its fields) goes straight to the scanned read. A text that ends inside a
// quoted field is refused, naming the line where the quote opened. With
// `values`, what the read changed of the values is noted there.
nb::object read_unshifted(const CsvRead &read, const CsvText &source, SkipNotes &notes, const Unshift &how = {},
                          ValueNotes *values = nullptr);

// ---------------------------------------------------------------- the frame's columns the notes look into (frame_columns.cpp)

// The kind letter of a numpy dtype ('i', 'f', 'O', ...); 0 for another
// (pandas' own dtypes), read without a call into Python code.
char numpy_kind(nb::handle dtype);

// What the notes ask of a column of doubles: whether one is a blank (NaN),
// and whether one is past 2**53, where float64 no longer holds every whole
// number; `read` false for a column of another kind.
struct FloatLook {
    bool read = false, blank = false, past = false;
};
// FloatLook of each of the frame's float64 columns, by position (from their buffers, on the data threads).
std::vector<FloatLook> look_at_float_columns(nb::handle df);
// The positions of the frame's columns that hold a blank.
nb::list blank_columns(nb::handle df, const std::vector<FloatLook> &floats);
// The positions of the frame's columns of numbers (not truth values).
std::vector<Py_ssize_t> number_columns(nb::handle df);
// Whether one of the frame's columns of objects begins with a whole number or a Decimal.
bool opens_with_exact_number(nb::handle df);

// ---------------------------------------------------------------- shapes the loads refuse (csv_shape.cpp)

// A header of one field that holds another separator (';', a tab, '|') and
// no ',' above rows that hold ',' (some refused): read with commas, as the
// loads read CSV text, each row splits where a file of that separator writes
// a decimal or thousands comma (a column of cents). Neither reading is taken:
// raises CsvShapeError saying what the file holds.
void refuse_other_separator(const scan::LongRows &rows, const Unshift &how);
// Every data row read holds more fields than the header, and rows with
// values past its fields would be skipped: what is left are at most rows
// whose other fields are empty, more than a trailing separator leaves.
// Raises CsvShapeError naming the first line with the rows' field counts: it
// is most often a title or a line of counts above the header, or a header
// short of names.
[[noreturn]] void refuse_every_row(const scan::LongRows &rows);

// options.update(extra), for the second read of read_unshifted.
void put_over(nb::kwargs &options, nb::handle extra);
// A read's source handed to the other parser after a failure: a stream is
// read again from its start.
void rewind(nb::handle source);

// ---------------------------------------------------------------- long ids with blanks (exact_ids.cpp)

// The columns at `positions` read again as Int64 by the read that gave a
// frame: its source, its options and `extra` over them.
// The columns at `positions` read again by the read that gave a frame (its
// source, its options and `extra` over them) in `dtype`.
nb::object read_again(const CsvRead &read, nb::handle source, nb::handle extra, nb::handle positions,
                      const char *dtype);
nb::object read_as_ints(const CsvRead &read, nb::handle source, nb::handle extra, nb::handle positions);
// `df` with each float64 column of whole numbers with a blank, one past
// 2**53, as Int64 of its texts' digits where `read_ints` (read_as_ints) reads
// it so; `df` itself when none is.
nb::object ids_as_ints(nb::handle df, const std::function<nb::object(nb::handle positions)> &read_ints);

// ---------------------------------------------------------------- file status lists (file_status.cpp)

bool lf_is_cloud_file(nb::handle path);
nb::list lf_get_file_status(nb::handle file_path, nb::handle recursive, nb::handle is_top_level,
                            nb::handle exclude_hidden, nb::handle exclude_with_no_extension);
bool lf_is_hidden(nb::handle path);
bool lf_has_file_extension(nb::handle path);

// ---------------------------------------------------------------- file-system helpers (fs_helpers.cpp)

bool lf_is_zip_file(nb::handle file_path);
bool lf_can_app_open(nb::handle path);
nb::object lf_get_full_path(nb::handle file_name_or_path, nb::handle parent_dir);
nb::dict lf_extract_zip(nb::handle input_zip, nb::handle ignored_files);
void lf_create_folder(nb::handle full_path);
void lf_delete_keys(nb::handle self, nb::handle keys, nb::handle delete_sub_keys);
void lf_delete_directory(nb::handle self, nb::handle key, nb::handle delete_sub_keys);
void lf_delete_file(nb::handle self, nb::handle key);
bool lf_is_directory(nb::handle key);

// ---------------------------------------------------------------- classes

void define_local_file(nb::module_ &m);  // local_file.cpp
void define_folio_file(nb::module_ &m);  // folio_file.cpp

}  // namespace kvt::host_file
