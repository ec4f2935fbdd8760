// Byte-level kernels of the samplers and the read statistics: plain C++ over
// buffers, no Python object, safe to run with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvt::host_file::scan {

constexpr size_t npos = static_cast<size_t>(-1);

// Encodings whose text a sampler can cut on bytes: line breaks are the bytes
// 10 and 13 and characters can be counted without the codec.
enum class Codec { Utf8, Utf8Sig, SingleByte };

// An arithmetic failure of the interpreter's kind, raised by the caller.
struct ArithmeticFault {
    enum Kind { ZeroDivision, NotANumber, Infinity } kind;
};

// Number of line-feed bytes (10).
int64_t count_lf(const char *p, size_t n);

// Index of the first line break (\n, \r\n or a lone \r) of p[0, n); its byte
// length goes to *len. npos when there is none.
size_t find_break(const char *p, size_t n, size_t *len);

// Index just past the last line break of p[0, n); 0 when there is none.
size_t end_of_last_break(const char *p, size_t n);

// Bytes that the first `chars` characters of p[0, n) take when a text-mode
// read decodes them (undecodable bytes replaced, "\r\n" one character).
// at_eof: the file ends at p + n. A negative count takes everything. The
// characters counted go to *counted; fewer than asked (and not at the end of
// the file) means more bytes are needed.
size_t prefix_bytes(const char *p, size_t n, int64_t chars, Codec codec, bool at_eof, int64_t *counted);

// Where a sampler may cut CSV text that is not read from its start: a line
// break can lie inside a quoted field, and the text after it is then no
// record. A place is taken as inside a quoted field when reading on from it
// as quoted text fits the rules of CSV better than reading it as the start
// of a record (fewer quotes inside unquoted fields or after a closing quote,
// and, where the text runs to the end of the file, no quote left open).
bool inside_quotes(const char *p, size_t n, bool at_eof);

// Where the last rows of p[0, n), the end of a file, begin: 0 when `whole`
// (p starts right after the header), else past the first line break, moved
// back to an earlier line break while that place lies inside a quoted field.
// npos when the text holds no such place and more of the text before it is
// needed.
size_t bottom_rows_start(const char *p, size_t n, bool whole);

// The complete records of a chunk p[0, n) cut from a file: from its start
// (`first`, the start of the file) or past its first line break outside
// quotes, up to and including its last line break outside quotes. at_eof:
// the chunk runs to the end of the file.
struct Piece {
    size_t begin = 0, end = 0;
};
Piece chunk_records(const char *p, size_t n, bool first, bool at_eof);

// The codec of UTF-16 or UTF-32 text without a byte-order mark, told by its
// NUL bytes (the high bytes of the ASCII characters every CSV text holds):
// "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be", or nullptr when the
// NULs (if any) fall in no such pattern.
const char *unmarked_wide_text(const char *p, size_t n);

// Line breaks (\n, \r\n or a lone \r) in p[0, n).
int64_t count_breaks(const char *p, size_t n);

// The chunk plan of the random sampler.
struct RandomPlan {
    double bytes_per_row;
    int64_t chunks;
    int64_t rows_needed_per_chunk;
    int64_t bytes_to_read_per_chunk;
    int64_t bytes_per_chunk;
};
RandomPlan plan_random(int64_t estimate, int64_t file_size, int64_t samples);

// Characters the bottom sampler reads from the end of the file.
int64_t bottom_block_size(int64_t samples, double bytes_per_row);

// `a / b` of two integers, as a real (ZeroDivision when b is 0).
double true_div(int64_t a, int64_t b);

// The whole part of a real, toward zero, as int() gives it.
int64_t trunc_int(double x);

// An append-only array of trivially copyable values, grown with realloc:
// the allocator moves a large block by remapping its pages instead of
// copying them, so the notes of millions of records touch their memory once.
template <typename T>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    GrowingArray() = default;
    GrowingArray(const GrowingArray &) = delete;
    GrowingArray &operator=(const GrowingArray &) = delete;
    ~GrowingArray() { std::free(data_); }
    void push_back(const T &value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    void grow() {
        size_t capacity = capacity_ ? capacity_ * 2 : 64;
        void *p = std::realloc(data_, capacity * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T *>(p);
        capacity_ = capacity;
    }
    T *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// The records of CSV text, split as pandas' default reader splits them
// (a byte-order mark at the start left out; fields separated by commas; a
// field that begins with a double quote runs to the closing one, a doubled
// quote inside it being one quote; records ended by "\n", "\r\n" or "\r"
// outside quotes; empty and white-space lines skipped), compared with the
// first record, the header: which records hold values past the header's
// fields, and whether some hold only empty fields there. Lines are counted as
// the reader counts them for its skiprows and its notes: every line break
// outside quotes, blank lines included, from 0.
//
// With `collect`, the text of the records kept is collected (each ended by
// "\n", blank lines left out, empty fields past the header's dropped): the
// header, and every other record that holds no value past the header's
// fields and whose line `take_line` accepts. Fed in pieces of any size.
class LongRows {
  public:
    // Stops (done) after `keep_limit` data records kept; a negative limit
    // reads everything.
    LongRows(int64_t keep_limit, std::function<bool(int64_t)> take_line, bool collect)
        : keep_limit_(keep_limit), take_line_(std::move(take_line)), collect_(collect) {}
    // Stops after the header and the first data record that take_line accepts.
    void stop_after_first_row() { first_row_only_ = true; }
    // Notes, of the data records kept, those shorter than the header, the
    // fields that write a number with leading zeros (0 then a digit, after
    // an optional sign) and the fields whose text (unquoted) is one of
    // `words`.
    void note_cells(std::vector<std::string> words = {});
    struct CellNote {
        int64_t row;     // among the data records kept, from 0
        int64_t line;    // the record's line, counted as for refused()
        int64_t column;  // a short record's field count; a field's position
    };
    const GrowingArray<CellNote> &short_records() const { return short_records_; }
    const GrowingArray<CellNote> &zero_fields() const { return zero_fields_; }
    const GrowingArray<CellNote> &word_fields() const { return word_fields_; }
    // Notes the line of each data record kept, counted as for refused().
    void note_lines() { note_lines_ = true; }
    const GrowingArray<int64_t> &record_lines() const { return record_lines_; }
    int64_t kept() const { return kept_; }
    int64_t lines() const { return line_; }  // line breaks outside quotes so far
    // The line an editor shows (from 1, line breaks inside quoted fields
    // counted) where the record at `line` (counted as for refused()) begins.
    int64_t editor_line(int64_t line) const;
    void feed(const char *p, size_t n);
    void finish();  // the end of the text: a last record without a line break
    // Goes on at a line break of a text whose header holds `header_fields`
    // fields: its records and lines are counted from there.
    void resume_after(int64_t header_fields);
    // Adds the records, lines and notes of `next`, a scan resumed where this
    // one's text ends (at a line break outside quotes).
    void append(const LongRows &next);
    // A quoted field began: a line break inside it may end no record.
    bool met_quote() const { return met_quote_; }
    bool done() const {
        return (keep_limit_ >= 0 && kept_ >= keep_limit_) || (first_row_only_ && first_row_fields_ >= 0);
    }

    int64_t header_fields() const { return header_fields_; }
    // The header's names, unquoted, as the file writes them.
    const std::vector<std::string> &header_names() const { return header_names_; }
    // Fields of the first data record taken (-1: none), and its line.
    int64_t first_row_fields() const { return first_row_fields_; }
    int64_t first_row_line() const { return first_row_line_; }
    // The lines of the records with a value past the header's fields.
    const GrowingArray<int64_t> &refused() const { return refused_; }
    // Of those, the records of exactly one field more than the header.
    int64_t refused_one_more() const { return refused_one_more_; }
    // The data records taken that hold more fields than the header, refused
    // or kept with empty fields past it: the fewest and most fields one
    // holds (-1: none), and how many of those kept.
    int64_t wide_least_fields() const { return wide_least_; }
    int64_t wide_most_fields() const { return wide_most_; }
    int64_t kept_wide() const { return kept_wide_; }
    // Takes the header as `more` fields wider than it is (rows that name
    // themselves in a first field the header leaves out), before any is fed.
    void widen_header(int64_t more) { widen_ = more; }
    // Some record holds more fields than the header, all of them empty.
    bool trailing_empties() const { return trailing_empties_; }
    std::string &kept_text() { return kept_text_; }
    // The text began with a byte-order mark (left out).
    bool had_mark() const { return had_mark_; }
    // The text ends inside a quoted field; the physical line (from 1, every
    // line break counted) where its quote opened.
    bool open_quote() const { return open_quote_line_ > 0; }
    int64_t open_quote_line() const { return open_quote_line_; }

  private:
    enum class State { RecordStart, SpaceLine, FieldStart, Field, Quoted, QuoteInQuoted, AfterCarriage };
    void take(char c);  // counts physical lines, then steps
    // The text of a data record without quotes, from its start up to its
    // line break (left to take), as step would take it character by character.
    void plain_record(const char *q, size_t m);
    // The whole data records without quotes or carriage returns that start
    // at p[0] one after the other, each ending with a line feed within
    // p[0, n): taken with their line breaks, as step would take them, up to
    // the first record of another shape (a blank line, one that begins with
    // white space, holds a quote or a carriage return or runs past p + n),
    // or until done(). Returns the bytes taken.
    size_t plain_records(const char *p, size_t n);
    friend struct PlainRecords;
    void step(char c);
    void start();       // the text does not begin with a byte-order mark
    void end_field();
    void end_record();
    // The end of a data record of `fields` fields, its text text[0, size)
    // without the line break (`cut`: where its fields past the header's
    // begin; `past_value`: one of them holds a value): noted, and kept.
    void end_data_record(const char *text, size_t size, int64_t fields, size_t cut, bool past_value);
    void line_break(char c);
    void content() { field_empty_ = false; }
    // Follows a field's first characters for leading zeros.
    void lead(char c) {
        if (!note_cells_ || lead_ >= kLeadDone) return;
        lead_ = next_lead(lead_, c);
    }
    static int next_lead(int lead, char c) {
        bool digit = c >= '0' && c <= '9';
        if (lead == kLeadStart && (c == ' ' || c == '\t')) return kLeadStart;
        if (lead == kLeadStart && (c == '-' || c == '+')) return kLeadSign;
        if ((lead == kLeadStart || lead == kLeadSign) && c == '0') return kLeadZero;
        return (lead == kLeadZero && digit) ? kLeadZeros : kLeadDone;
    }
    static constexpr int kLeadStart = 0, kLeadSign = 1, kLeadZero = 2, kLeadDone = 3, kLeadZeros = 4;
    // How a whole field p[0, n) (n > 0) begins: kLeadZeros when it writes a
    // number with leading zeros.
    int lead_of(const char *p, size_t n) const {
        char c = p[0];
        if (c != '0' && c != '-' && c != '+' && c != ' ' && c != '\t') return kLeadDone;
        int lead = kLeadStart;
        for (size_t k = 0; k < n && lead < kLeadDone; ++k) lead = next_lead(lead, p[k]);
        return lead;
    }
    // Whether a whole field p[0, n) (n > 0) is one of the words.
    bool is_word(const char *p, size_t n) const {
        if (n > kWordCap || !(word_lengths_ >> n & 1) || !word_starts_[(unsigned char)p[0]]) return false;
        for (const std::string &w : words_)
            if (w.size() == n && std::memcmp(w.data(), p, n) == 0) return true;
        return false;
    }
    // Whether a field that begins at p[0] (n bytes to the end of the text)
    // may be a word, by its first two bytes.
    bool may_be_word(const char *p, size_t n) const {
        if (single_words_ || n < 2) return true;
        unsigned pair = (unsigned)(unsigned char)p[0] << 8 | (unsigned char)p[1];
        return (word_pairs_[pair / 64] >> (pair % 64)) & 1;
    }
    // Follows the current field's text for the words.
    void word_char(char c) {
        if (words_.empty()) return;
        if (word_size_ < kWordCap) word_[word_size_] = c;
        if (word_size_ <= kWordCap) ++word_size_;
    }
    void word_text(const char *p, size_t n) {
        if (words_.empty()) return;
        for (size_t k = 0; k < n && word_size_ <= kWordCap; ++k) word_char(p[k]);
    }
    static constexpr size_t kWordCap = 16;
    bool in_header() const { return header_fields_ < 0; }
    void keep(char c) {
        if (collect_ || in_header()) record_ += c;
    }
    void name_char(char c) {
        if (in_header()) name_ += c;
        word_char(c);
    }

    State state_ = State::RecordStart;
    int64_t keep_limit_;
    std::function<bool(int64_t)> take_line_;
    bool collect_;
    bool first_row_only_ = false;
    bool note_cells_ = false;
    bool note_lines_ = false;
    int lead_ = kLeadStart;
    std::vector<int64_t> record_zeros_;  // fields of the current record with leading zeros
    std::vector<int64_t> record_words_;  // ... and with a word
    GrowingArray<CellNote> short_records_, zero_fields_, word_fields_;
    std::vector<std::string> words_;
    uint32_t word_lengths_ = 0;        // bit n: some word has n characters
    bool word_starts_[256] = {};       // the first characters of the words ...
    char word_start_bytes_[16] = {};   // ... as a list (of more, every field is looked at)
    size_t n_word_starts_ = 0;
    bool word_seconds_[256] = {};      // the second characters of the words ...
    char word_second_bytes_[16] = {};  // ... as a list (of more, or with a word of one byte: any)
    size_t n_word_seconds_ = 0;
    bool word_thirds_[256] = {};       // the third characters (the field's end after two) ...
    char word_third_bytes_[16] = {};   // ... as a list, as the second ones
    size_t n_word_thirds_ = 0;
    std::vector<uint64_t> word_pairs_;  // bit 256 a + b: some word begins with the bytes a, b
    bool single_words_ = false;         // some word has one byte
    char word_[kWordCap] = {};         // the current field's first characters ...
    size_t word_size_ = 0;             // ... and how many it has (kWordCap + 1: more)
    GrowingArray<int64_t> record_lines_;
    std::vector<int64_t> quoted_breaks_;  // line_ at each line break inside a quoted field
    size_t bom_seen_ = 0;  // bytes of a leading byte-order mark met so far
    bool started_ = false, had_mark_ = false;
    int64_t line_ = 0, kept_ = 0;
    int64_t physical_line_ = 0, quote_line_ = 0, open_quote_line_ = 0;
    bool after_cr_ = false;
    bool met_quote_ = false;
    int64_t header_fields_ = -1, first_row_fields_ = -1, first_row_line_ = -1, widen_ = 0;
    int64_t wide_least_ = -1, wide_most_ = -1, kept_wide_ = 0;
    int64_t fields_ = 0;     // ended in the current record
    size_t cut_at_ = 0;      // where the current record's fields past the header's begin
    bool field_empty_ = true, past_header_value_ = false;
    bool trailing_empties_ = false;
    GrowingArray<int64_t> refused_;
    int64_t refused_one_more_ = 0;
    std::vector<std::string> header_names_;
    std::string record_, kept_text_, name_;
};

// A look over CSV text for the fields a scan noting cells (see
// LongRows::note_cells) could note as numbers with leading zeros: a field
// that begins, after blanks, with an optional sign, "0" and a digit. It finds
// every "0" before a digit right after a comma, a line break, a blank or a
// tab, or after a sign right after one, and every quote (quoted fields are
// not followed): every such field, and a few more. Fed in pieces of a text
// from a record's start.
class ZeroLook {
  public:
    // Looks at p[0, n); the byte after it, where p + avail holds one, tells
    // whether its last "0" is before a digit. Every piece but the last holds
    // a multiple of 64 bytes.
    void feed(const char *p, size_t n, size_t avail);
    bool found() const { return found_; }

  private:
    // the classes of the two bytes before the next piece (bits 62 and 63):
    // one a field may begin after, a sign
    uint64_t opens_ = uint64_t(3) << 62, signs_ = 0;
    bool found_ = false;
};

}  // namespace kvt::host_file::scan
