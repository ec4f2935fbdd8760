// Byte-level kernels of the samplers and the read statistics.
#include "native/host_file/scan.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace kvt::host_file::scan {

int64_t count_lf(const char *p, size_t n) {
    int64_t count = 0;
    const char *end = p + n;
    while (p < end) {
        const void *hit = std::memchr(p, '\n', (size_t)(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const char *>(hit) + 1;
    }
    return count;
}

size_t find_break(const char *p, size_t n, size_t *len) {
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\n') {
            *len = 1;
            return i;
        }
        if (c == '\r') {
            *len = (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
            return i;
        }
    }
    return npos;
}

size_t end_of_last_break(const char *p, size_t n) {
    for (size_t i = n; i > 0; --i) {
        char c = p[i - 1];
        if (c == '\n' || c == '\r') return i;
    }
    return 0;
}

namespace {

// Bytes of one decoded character of UTF-8 at p (n > 0 bytes left): a valid
// sequence, or the longest valid start of a broken one, which the decoder
// replaces by one U+FFFD. Returns 0 when the sequence runs past the buffer
// and the file goes on (more bytes needed).
size_t utf8_unit(const unsigned char *p, size_t n, bool at_eof) {
    unsigned char c = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c < 0xC2) return 1;
    if (c <= 0xDF) {
        need = 2;
    } else if (c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= n) return at_eof ? n : 0;
        unsigned char b = p[i];
        bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return i;
    }
    return need;
}

}  // namespace

size_t prefix_bytes(const char *p, size_t n, int64_t chars, Codec codec, bool at_eof, int64_t *counted) {
    *counted = chars;
    if (chars < 0) return n;
    size_t i = 0;
    int64_t got = 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    while (got < chars && i < n) {
        if (u[i] == '\r') {
            if (i + 1 < n)
                i += (u[i + 1] == '\n') ? 2 : 1;
            else if (at_eof)
                i += 1;
            else
                break;
        } else if (codec == Codec::SingleByte) {
            i += 1;
        } else {
            size_t step = utf8_unit(u + i, n - i, at_eof);
            if (step == 0) break;
            i += step;
        }
        ++got;
    }
    *counted = got;
    return i;
}

double true_div(int64_t a, int64_t b) {
    if (b == 0) throw ArithmeticFault{ArithmeticFault::ZeroDivision};
    return (double)a / (double)b;
}

int64_t trunc_int(double x) {
    if (std::isnan(x)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(x)) throw ArithmeticFault{ArithmeticFault::Infinity};
    double t = std::trunc(x);
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return (int64_t)t;
}

namespace {

int64_t ceil_int(double x) { return trunc_int(std::ceil(x)); }

}  // namespace

RandomPlan plan_random(int64_t estimate, int64_t file_size, int64_t samples) {
    RandomPlan plan{};
    plan.bytes_per_row = true_div(file_size, estimate);
    int64_t chunks = trunc_int(true_div(estimate, samples));
    if (chunks == 0) chunks = 1;

    // Shrink the count until each chunk's share of the file spans at least ten
    // rows' worth of bytes. The test only gets truer as the count grows, so the
    // stopping point is found by bisection instead of one step at a time.
    double ten_rows = plan.bytes_per_row * 10;
    auto too_many = [&](int64_t c) { return ten_rows > (double)file_size / (double)c; };
    if (chunks > 1 && too_many(chunks)) {
        if (too_many(1)) {
            chunks = 1;
        } else {
            int64_t lo = 1, hi = chunks;  // too_many(lo) false, too_many(hi) true
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                if (too_many(mid))
                    hi = mid;
                else
                    lo = mid;
            }
            chunks = lo;
        }
    }
    if ((__int128)chunks * 10 > (__int128)samples) chunks = trunc_int((double)samples / 10.0);
    if (chunks <= 0) chunks = 1;
    plan.chunks = chunks;

    double q = (double)samples / (double)chunks;
    if (samples < 50000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.3);
    else if (samples < 100000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.2);
    else
        plan.rows_needed_per_chunk = trunc_int(q * 1.05);
    plan.bytes_to_read_per_chunk = trunc_int((double)plan.rows_needed_per_chunk * plan.bytes_per_row);
    plan.bytes_per_chunk = trunc_int((double)file_size / (double)chunks);
    if (plan.bytes_to_read_per_chunk > plan.bytes_per_chunk) plan.bytes_to_read_per_chunk = plan.bytes_per_chunk;
    return plan;
}

int64_t bottom_block_size(int64_t samples, double bytes_per_row) {
    double wanted = (1.05 * (double)samples) * bytes_per_row;
    if (std::isnan(wanted)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(wanted)) throw ArithmeticFault{ArithmeticFault::Infinity};
    // Halves go to the even neighbour, as round() does.
    double whole = std::floor(wanted);
    double diff = wanted - whole;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return trunc_int(whole);
}

// ---------------------------------------------------------------- cutting at records

namespace {

constexpr int64_t kOpenAtEnd = std::numeric_limits<int64_t>::max();

enum class Cut { FieldStart, Field, Quoted, QuoteInQuoted };

bool is_break(char c) { return c == '\n' || c == '\r'; }

// Quotes out of place when p[0, n) is read from a record start, or from
// inside a quoted field; kOpenAtEnd when a quote is left open at the end of
// the file.
int64_t misplaced_quotes(const char *p, size_t n, bool quoted, bool at_eof) {
    Cut state = quoted ? Cut::Quoted : Cut::FieldStart;
    int64_t odd = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        switch (state) {
            case Cut::FieldStart:
                state = c == '"' ? Cut::Quoted : (c == ',' || is_break(c)) ? Cut::FieldStart : Cut::Field;
                break;
            case Cut::Field:
                if (c == ',' || is_break(c))
                    state = Cut::FieldStart;
                else if (c == '"')
                    ++odd;
                break;
            case Cut::Quoted: {
                const void *q = std::memchr(p + i, '"', n - i);
                if (!q) {
                    i = n;
                    break;
                }
                i = (size_t)(static_cast<const char *>(q) - p);
                state = Cut::QuoteInQuoted;
                break;
            }
            case Cut::QuoteInQuoted:
                if (c == '"') {
                    state = Cut::Quoted;
                } else if (c == ',' || is_break(c)) {
                    state = Cut::FieldStart;
                } else {
                    ++odd;
                    state = Cut::Field;
                }
                break;
        }
    }
    if (at_eof && state == Cut::Quoted) return kOpenAtEnd;
    return odd;
}

// Past the first line break outside quotes of p[0, n) read from inside a
// quoted field; n when there is none.
size_t past_quoted_break(const char *p, size_t n) {
    Cut state = Cut::Quoted;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (state == Cut::Quoted) {
            if (c == '"') state = Cut::QuoteInQuoted;
        } else if (state == Cut::QuoteInQuoted) {
            if (c == '"')
                state = Cut::Quoted;
            else if (is_break(c))
                return i + 1 + (c == '\r' && i + 1 < n && p[i + 1] == '\n');
            else
                state = Cut::Field;
        } else if (is_break(c)) {
            return i + 1 + (c == '\r' && i + 1 < n && p[i + 1] == '\n');
        } else if (state == Cut::FieldStart && c == '"') {
            state = Cut::Quoted;
        } else {
            state = c == ',' ? Cut::FieldStart : Cut::Field;
        }
    }
    return n;
}

bool has_quote(const char *p, size_t n) { return n > 0 && std::memchr(p, '"', n) != nullptr; }

// Past the line break that ends before `pos`, the one nearest to it; npos
// when p[0, pos) holds none before its last character.
size_t previous_line_start(const char *p, size_t pos) {
    if (pos < 2) return npos;
    for (size_t i = pos - 1; i > 0; --i) {
        char c = p[i - 1];
        if (c == '\n' || (c == '\r' && p[i] != '\n')) return i;
    }
    return npos;
}

// The most line starts the bottom sampler steps back over out of quoted fields.
constexpr int kMostStepsBack = 64;

}  // namespace

bool inside_quotes(const char *p, size_t n, bool at_eof) {
    if (!has_quote(p, n)) return false;
    int64_t as_record = misplaced_quotes(p, n, false, at_eof);
    if (as_record == 0) return false;
    return misplaced_quotes(p, n, true, at_eof) < as_record;
}

size_t bottom_rows_start(const char *p, size_t n, bool whole) {
    size_t start = 0;
    if (!whole) {
        size_t len = 0;
        size_t at = find_break(p, n, &len);
        if (at == npos) return npos;
        start = at + len;
        // past the block's first line there must be a row: a block shorter than
        // the last row reaches back
        bool row = false;
        for (size_t i = start; i < n && !row; ++i) row = p[i] != '\n' && p[i] != '\r' && p[i] != ' ' && p[i] != '\t';
        if (!row) return npos;
    }
    for (int steps = 0; inside_quotes(p + start, n - start, true); ++steps) {
        size_t earlier = previous_line_start(p, start);
        if (earlier == npos) {
            if (whole) return 0;
            return npos;
        }
        if (steps == kMostStepsBack) return start + past_quoted_break(p + start, n - start);
        start = earlier;
    }
    return start;
}

Piece chunk_records(const char *p, size_t n, bool first, bool at_eof) {
    Piece piece;
    if (!first) {
        size_t len = 0;
        size_t at = find_break(p, n, &len);
        if (at == npos) return piece;
        piece.begin = at + len;
        if (inside_quotes(p + piece.begin, n - piece.begin, at_eof))
            piece.begin += past_quoted_break(p + piece.begin, n - piece.begin);
    }
    const char *q = p + piece.begin;
    size_t m = n - piece.begin;
    if (!has_quote(q, m)) {
        piece.end = piece.begin + end_of_last_break(q, m);
        return piece;
    }
    Cut state = Cut::FieldStart;
    size_t end = 0;
    for (size_t i = 0; i < m; ++i) {
        char c = q[i];
        switch (state) {
            case Cut::FieldStart:
            case Cut::Field:
                if (is_break(c)) {
                    end = i + 1;
                    state = Cut::FieldStart;
                } else if (c == '"' && state == Cut::FieldStart) {
                    state = Cut::Quoted;
                } else {
                    state = c == ',' ? Cut::FieldStart : Cut::Field;
                }
                break;
            case Cut::Quoted:
                if (c == '"') state = Cut::QuoteInQuoted;
                break;
            case Cut::QuoteInQuoted:
                if (c == '"') {
                    state = Cut::Quoted;
                } else if (is_break(c)) {
                    end = i + 1;
                    state = Cut::FieldStart;
                } else {
                    state = c == ',' ? Cut::FieldStart : Cut::Field;
                }
                break;
        }
    }
    piece.end = piece.begin + end;
    return piece;
}

namespace {

uint32_t unit_at(const unsigned char *p, size_t bytes, bool little) {
    uint32_t u = 0;
    for (size_t k = 0; k < bytes; ++k) u |= (uint32_t)p[k] << (8 * (little ? k : bytes - 1 - k));
    return u;
}

// Whether p[0, n) is UTF-16 in this byte order: each surrogate in a pair (a
// block may end on a half).
bool reads_as_utf16(const unsigned char *p, size_t n, bool little) {
    n -= n % 2;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = unit_at(p + i, 2, little);
        if (u >= 0xDC00 && u < 0xE000) return false;
        if (u < 0xD800 || u >= 0xDC00) continue;
        if (i + 2 >= n) return true;
        uint32_t low = unit_at(p + i + 2, 2, little);
        if (low < 0xDC00 || low >= 0xE000) return false;
        i += 2;
    }
    return true;
}

bool reads_as_utf32(const unsigned char *p, size_t n, bool little) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t u = unit_at(p + i, 4, little);
        if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return false;
    }
    return true;
}

}  // namespace

const char *unmarked_wide_text(const char *p, size_t n) {
    int64_t zeros[4] = {0, 0, 0, 0}, all[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        ++all[i % 4];
        if (p[i] == 0) ++zeros[i % 4];
    }
    int64_t total = zeros[0] + zeros[1] + zeros[2] + zeros[3];
    if (n < 2 || total == 0) return nullptr;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    // UTF-32: the top byte of every unit is 0, and most of the byte below it
    // (all but characters past U+FFFF); the lowest byte rarely is
    auto wide32 = [&](int top, int next, int low) {
        return zeros[top] * 100 >= all[top] * 99 && zeros[next] * 2 >= all[next] && zeros[low] * 2 < zeros[top];
    };
    if (n >= 8 && wide32(3, 2, 0) && reads_as_utf32(u, n, true)) return "utf-32-le";
    if (n >= 8 && wide32(0, 1, 3) && reads_as_utf32(u, n, false)) return "utf-32-be";
    // UTF-16: the high bytes of the ASCII characters (separators, line
    // breaks, digits) are NULs; the low bytes of other characters seldom
    int64_t even = zeros[0] + zeros[2], odd = zeros[1] + zeros[3];
    int64_t odd_all = all[1] + all[3], even_all = all[0] + all[2];
    if (odd * 10 >= odd_all && even * 2 < odd && reads_as_utf16(u, n, true)) return "utf-16-le";
    if (even * 10 >= even_all && odd * 2 < even && reads_as_utf16(u, n, false)) return "utf-16-be";
    return nullptr;
}

int64_t count_breaks(const char *p, size_t n) {
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *hit = static_cast<const char *>(std::memchr(p + i, '\n', n - i));
        size_t upto = hit ? (size_t)(hit - p) : n;
        for (size_t j = i; j < upto; ++j)
            if (p[j] == '\r' && (j + 1 >= n || p[j + 1] != '\n')) ++count;
        if (!hit) break;
        ++count;
        i = upto;
    }
    return count;
}

// ---------------------------------------------------------------- long rows

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

void LongRows::end_field() {
    if (!in_header() && fields_ >= header_fields_ && !field_empty_) past_header_value_ = true;
    if (note_cells_ && !in_header() && lead_ == kLeadZeros && fields_ < header_fields_)
        record_zeros_.push_back(fields_);
    lead_ = kLeadStart;
    if (in_header()) header_names_.push_back(std::move(name_));
    name_.clear();
    ++fields_;
    field_empty_ = true;
}

void LongRows::end_record() {
    if (in_header()) {
        header_fields_ = fields_;
        if (collect_) {
            kept_text_ += record_;
            kept_text_ += '\n';
        }
    } else {
        end_data_record(record_.data(), record_.size(), fields_, cut_at_, past_header_value_);
    }
    record_zeros_.clear();
    record_.clear();
    fields_ = 0;
    past_header_value_ = false;
}

void LongRows::end_data_record(const char *text, size_t size, int64_t fields, size_t cut, bool past_value) {
    bool taken = !take_line_ || take_line_(line_);
    if (taken && first_row_fields_ < 0) first_row_fields_ = fields;
    if (past_value) {
        refused_.push_back(line_);
        return;
    }
    size_t length = size;
    if (fields > header_fields_) {
        trailing_empties_ = true;
        length = cut;
    }
    if (!taken) return;
    if (note_lines_) record_lines_.push_back(line_);
    if (note_cells_) {
        if (fields < header_fields_) short_records_.push_back({kept_, line_, fields});
        for (int64_t field : record_zeros_) zero_fields_.push_back({kept_, line_, field});
    }
    ++kept_;
    if (!collect_) return;
    // A record cut to one blank field would read as a blank line: quoted, it
    // stays a row.
    bool blank = length < size && std::string_view(text, length).find_first_not_of(" \t") == std::string_view::npos;
    if (blank) kept_text_ += '"';
    kept_text_.append(text, length);
    if (blank) kept_text_ += '"';
    kept_text_ += '\n';
}

void LongRows::line_break(char c) {
    ++line_;
    record_.clear();  // a blank line's white space
    state_ = c == '\r' ? State::AfterCarriage : State::RecordStart;  // "\r\n" or a lone "\r"
}

void LongRows::step(char c) {
    for (;;) {
        switch (state_) {
            case State::AfterCarriage:
                state_ = State::RecordStart;
                if (c == '\n') return;
                continue;  // the character starts the next line
            case State::RecordStart:
                if (c == '\n' || c == '\r') {  // a blank line: counted, not a record
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    state_ = State::SpaceLine;
                    return;
                }
                state_ = State::FieldStart;
                continue;
            case State::SpaceLine:
                if (c == '\n' || c == '\r') {
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    return;
                }
                // Not blank after all: the spaces begin the first field.
                content();
                if (in_header()) name_ = record_;
                state_ = State::Field;
                continue;
            case State::FieldStart:
                if (c == '"') {
                    keep(c);
                    quote_line_ = physical_line_ + 1;
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;
                continue;
            case State::Field:
                if (c == '\n' || c == '\r') {
                    end_field();
                    end_record();
                    line_break(c);
                    return;
                }
                if (c == ',') {
                    end_field();
                    if (fields_ == header_fields_) cut_at_ = record_.size();
                    keep(c);
                    state_ = State::FieldStart;
                } else {
                    keep(c);
                    name_char(c);
                    content();
                    lead(c);
                }
                return;
            case State::Quoted:
                keep(c);
                if (c == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    name_char(c);
                    content();
                    lead(c);
                }
                return;
            case State::QuoteInQuoted:
                if (c == '"') {  // a doubled quote: one quote of the text
                    keep(c);
                    name_char(c);
                    content();
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;  // the field goes on after its closing quote
                continue;
        }
    }
}

void LongRows::plain_record(const char *q, size_t m) {
    size_t base = record_.size();
    if (collect_) record_.append(q, m);
    for (size_t start = 0;;) {
        const char *comma = static_cast<const char *>(std::memchr(q + start, ',', m - start));
        size_t end = comma ? (size_t)(comma - q) : m;
        if (end > start) {
            content();
            if (note_cells_)
                for (size_t k = start; k < end && lead_ < kLeadDone; ++k) lead(q[k]);
        }
        if (!comma) {
            state_ = end > start ? State::Field : State::FieldStart;
            return;
        }
        end_field();
        if (fields_ == header_fields_) cut_at_ = collect_ ? base + end : base;
        start = end + 1;
    }
}

size_t LongRows::whole_plain_record(const char *p, size_t n) {
    const int64_t header = header_fields_;
    int64_t field = 0;  // the index of the field being read
    size_t cut = npos;  // where the fields past the header's begin
    bool has_value = false, past_value = false;
    int lead = kLeadStart;
    size_t j = 0;
    for (;; ++j) {
        if (j == n) {
            record_zeros_.clear();
            return 0;
        }
        char c = p[j];
        if (c == ',' || c == '\n') {
            if (field >= header && has_value) past_value = true;
            if (note_cells_ && lead == kLeadZeros && field < header) record_zeros_.push_back(field);
            if (c == '\n') break;
            ++field;
            if (field == header) cut = j;
            has_value = false;
            lead = kLeadStart;
        } else if (c == '"' || c == '\r') {
            record_zeros_.clear();
            return 0;
        } else {
            has_value = true;
            if (note_cells_ && lead < kLeadDone) lead = next_lead(lead, c);
        }
    }
    end_data_record(p, j, field + 1, cut, past_value);
    record_zeros_.clear();
    ++physical_line_;
    ++line_;
    return j + 1;
}

void LongRows::take(char c) {
    if (c == '\n' || after_cr_) ++physical_line_;  // "\r\n" counts once
    after_cr_ = c == '\r';
    step(c);
}

void LongRows::start() {
    started_ = true;
    for (size_t k = 0; k < bom_seen_; ++k) take(kByteOrderMark[k]);  // not a mark after all
}

void LongRows::feed(const char *p, size_t n) {
    size_t i = 0;
    while (!started_ && i < n) {
        if (p[i] != kByteOrderMark[bom_seen_]) {
            start();
            break;
        }
        ++i;
        if (++bom_seen_ == 3) {
            bom_seen_ = 0;
            started_ = had_mark_ = true;
        }
    }
    while (i < n && !done()) {
        // A data record without quotes that starts a line and ends in this
        // piece: its text up to the line break is taken at once.
        if (state_ == State::RecordStart && !after_cr_ && !in_header() && p[i] != ' ' && p[i] != '\t') {
            if (p[i] != '\n' && p[i] != '\r' && p[i] != '"') {
                size_t m = whole_plain_record(p + i, n - i);
                if (m) {
                    i += m;
                    continue;
                }
            }
            size_t j = i;
            while (j < n && p[j] != '\n' && p[j] != '\r' && p[j] != '"') ++j;
            if (j < n && j > i && p[j] != '"') {
                plain_record(p + i, j - i);
                i = j;
                continue;
            }
        }
        // A run of characters that only add to the current field (none ends
        // it or a line) is taken at once; a field's first characters still
        // go one by one while their leading zeros are followed.
        bool plain = !after_cr_ && (state_ == State::Field || state_ == State::Quoted) &&
                     (!note_cells_ || lead_ >= kLeadDone);
        if (plain) {
            char ender = state_ == State::Field ? ',' : '"';
            size_t j = i;
            while (j < n && p[j] != ender && p[j] != '\n' && p[j] != '\r') ++j;
            if (j > i) {
                if (collect_ || in_header()) record_.append(p + i, j - i);
                if (in_header()) name_.append(p + i, j - i);
                content();
                i = j;
                continue;
            }
        }
        take(p[i++]);
    }
}

void LongRows::finish() {
    if (!started_) start();
    if (done()) return;
    if (state_ == State::Quoted) open_quote_line_ = quote_line_;
    if (state_ == State::Field || state_ == State::FieldStart || state_ == State::Quoted ||
        state_ == State::QuoteInQuoted) {
        end_field();
        end_record();
    }
    state_ = State::RecordStart;
}

}  // namespace kvt::host_file::scan
