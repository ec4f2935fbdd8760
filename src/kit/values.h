// A column's values by what they are, not by the container pandas keeps them
// in. The same numbers arrive as int64, narrower ints, float64, float32,
// objects, nullable Int64 or Float64, Arrow or category columns; the same
// texts as objects, `str`, `string`, Arrow or category; truth values and dates
// likewise. Steps and formulas compute on the plain kind of their values, a
// kind that holds every one of them exactly (the kind a CSV load gives where
// that does), so that one set of values gives one answer whatever held it:
//   whole numbers int64; with a blank float64 (NaN) while every value is
//                within 2**53, else Int64; past int64 Python ints as objects
//                (NaN blanks). Narrower and unsigned ints widen.
//   decimals     float64 where it holds each value as a CSV load of its text
//                would read it (float32 widened); Decimals as Decimal objects
//                (NaN blanks), which keep every digit and compute in decimal,
//                whole amounts with places too (1.00 stays 1.00), and whole
//                Decimals, objects or Arrow decimals of no places (a
//                database's NUMERIC(p,0): 5 / 2 is Decimal('2.5')).
//   texts        the text dtype a CSV load gives (`str`), blanks NaN
//   truth values bool (Python True/False objects with NaN where a value is blank)
//   dates        datetime64[ns], with their zone if they have one; days
//                (Python or Arrow dates) too
//   durations    timedelta64[ns]
// Arrow dictionaries read as their values. Columns of other values (texts
// mixed with numbers, periods, intervals) are left as they are, and so are
// dates in a coarser unit where one of them is past what nanoseconds count
// (before 1677, after 2262): a step treats those by its own rules. Called with
// the GIL held.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "kit/kit.h"

namespace kit {

// The column in the plain kind of its values: `col` itself when it already
// is (or is no pandas Series), else a new Series with its index and name.
KIT_API nb::object plain_column(nb::handle col);

// Whether the column already holds its values in their plain kind, judged
// from its dtype alone where the dtype tells (a general object column is
// looked into).
KIT_API bool is_plain_column(nb::handle col);
// Whether a whole numeral (a sign, digits) is past both int64 and uint64,
// which pandas' readers refuse.
KIT_API bool past_64_bits(std::string_view numeral);
// A category column's values in their plain kind, row by row, read from the
// categories its rows use, once each, and taken by the rows' codes (what
// plain_column gives of it); invalid where its codes cannot be read in place.
KIT_API nb::object plain_by_codes(nb::handle col);
// The categories' values taken at `codes` as objects, a code one past the
// last category taken as a blank NaN.
KIT_API nb::object categories_with_blank(nb::handle categories, nb::handle codes);

// The frame with every column that is not plain made plain, as a shallow copy
// whose other columns share their data; `df` itself when all are plain or it
// is no pandas DataFrame. Repeated labels are kept, column by position.
// `labels`, where given: only the columns so labelled are made plain, the
// others kept as they are (what reads those labels only reads them so).
// `exact`, where given, gets the label of each column whose plain kind
// exact_column reads as it is (money), which exact_frame need not read again.
KIT_API nb::object plain_frame(nb::handle df, nb::handle labels = nb::handle(), nb::list *exact = nullptr);

// Sets the column at position `at` of `out` (a shallow copy of a frame whose
// index is `index`) to `col`, by position so that repeated labels stay as
// they are: as the Series itself where it carries that index, whose data the
// frame then shares (pandas copies an array it is given), else as its array.
KIT_API void set_column_at(nb::handle out, Py_ssize_t at, nb::handle col, nb::handle index);

// What a kind of values is, for steps that choose how to treat a column.
enum class ValueKind { numbers, texts, truths, dates, durations, blank, other };

// The kind of the values of a plain column (as plain_column returns it).
KIT_API ValueKind value_kind(nb::handle plain_col);

// Whether a plain column holds Decimals (objects, a Decimal among them): it
// computes in decimal, and what meets it (a join key of floats) meets it so.
KIT_API bool holds_decimals(nb::handle plain_col);

// A plain column of numbers as Decimal objects (NaN blanks) on the same index:
// floats by their shortest text, as a CSV load reads them, whole numbers
// exactly.
KIT_API nb::object decimal_objects(nb::handle plain_col);

// ---------------------------------------------------------------- numbers from texts

// A column of texts read as numbers, in the kind the view gives numbers:
// `parsed` (the library's reading of the same texts, blanks NaN) where it
// holds every text's value, else each text's own value: whole numbers as
// int64, Int64 or Python ints (as their size and a blank need), decimals as
// float64 where it holds each, else Decimal objects.
KIT_API nb::object numbers_from_texts(nb::handle texts, nb::handle parsed);

// What numbers_from_texts learns of a column of texts before it chooses a
// kind. Parts of one column (a Dask frame's partitions) merge their
// summaries, so that every part is read in the whole column's kind.
struct KIT_API TextNumbers {
    enum class Reading { parsed, int64s, ints, decimals };
    bool readable = true;   // every value a text or missing
    bool held = true;       // float64 surely holds every text
    bool fit = true;        // whole numbers within int64
    bool whole = true;      // whole numbers
    bool long_held = true;  // the parser's float64 holds each long text as it reads
    bool blanks = false, any = false;
    int64_t low = INT64_MAX, high = INT64_MIN;  // of the texts within int64
    void merge(const TextNumbers &other);
    Reading reading() const;
    const char *dtype() const;  // of the column read so; "object" for ints and Decimals
};

// The summary of a column of texts; `parsed` is the library's reading of
// them, or an invalid object to let the library read them only where a text
// needs it (whose errors it then raises).
KIT_API TextNumbers summarize_number_texts(nb::handle texts, nb::handle parsed);

// A part of a column of texts read as numbers in the kind `column`, the
// whole column's summary, gives: the same values and kind that
// numbers_from_texts gives the whole column.
KIT_API nb::object numbers_from_texts(nb::handle texts, nb::handle parsed, const TextNumbers &column);

// A text read as the number it writes, exactly: a Python int for a whole
// number (a sign and digits), a Decimal for one with a point or an exponent;
// an invalid object for anything else (not a text, "nan", "inf", "abc").
KIT_API nb::object number_of_text(nb::handle text);

// A column of texts of whole numbers (no blank) read as exact integers: int64
// where they fit, else Python ints as objects; int()'s own error for a text
// that is no whole number.
KIT_API nb::object integers_from_texts(nb::handle texts);

// ---------------------------------------------------------------- result kinds
//
// Results worked out from a column (a summary per group, a statistic that
// fills its blanks) follow the column's kind, not the size of their values:
// a nullable column (Int64, Float64, Arrow numbers) gives nullable results
// (whole numbers Int64, others Float64), any other column results by the
// view's rule (int64; float64 with blanks within 2**53). Only where no such
// kind holds every result exactly do they become the exact objects (Python
// ints past int64, Decimals). SQL results, which come from no one column,
// take the view's rule (plain_column).

// A nullable column of whole numbers (Int64 and the narrower or unsigned
// ones, Arrow ints and their dictionaries) as Int64 where every value fits
// int64, read exactly; an invalid object for any other column.
KIT_API nb::object exact_int64(nb::handle col);

// Whole numbers the view reads as float64 beside blanks, from a column that
// holds no floats and no Decimals (Python ints as objects, a category of
// them), as the Int64 that holds them, so that their sums are whole; exact_int64's answer for a nullable column; an invalid object for
// any other column.
KIT_API nb::object whole_int64(nb::handle col);

// Whether a column of this dtype keeps blanks beside numbers itself.
KIT_API bool nullable_numbers(nb::handle dtype);

// `results` (worked out from a column of `source_dtype`) in the kind above.
KIT_API nb::object result_column(nb::handle results, nb::handle source_dtype);

// Exact quotients (means, midpoints: Fractions, NaN blanks) as float64 where
// float64 holds every one of them, else as Decimals (NaN blanks). A quotient
// is held when its float is it, when it ends in decimals a CSV load of the
// float's text reads back, or, where its decimals never end, when it is
// within 2**53 at the `places` decimal places its inputs had. Inputs of
// Decimals (`decimals`, whole ones too, or `places` > 0) give Decimals, as
// their sums do.
KIT_API nb::object exact_quotients(nb::handle results, int places, bool decimals = false);

// ---------------------------------------------------------------- CSV reads

// Reads the columns at the given positions (a list of ints) of the text a CSV
// read took its frame from, again, each as texts (objects, NaN blanks).
using ReadTexts = std::function<nb::object(nb::handle positions)>;

// The frame of a CSV read with every integer column it could not hold
// exactly in its exact kind: a column of whole numbers with a blank that the
// parser took as float64 although one of them is past 2**53 becomes Int64
// (objects of Python ints past int64), as does one it left as texts because
// they pass int64 or uint64. The texts of those columns are read again
// through `read_texts`; a column whose texts are not all whole numbers keeps
// the parser's kind. `df` itself when no column needs it: only the float64
// columns are looked into (natively, stopping at their first value that is no
// whole number), and text columns to their first text that is none.
// A float64 column of decimals a double cannot hold (123456789012.123456789)
// becomes one of Decimals the same way, each its text's, NaN blanks.
// `long_texts`, where the read's bytes were looked at: for each column,
// whether one of its texts may write a number no double spells (more than
// 15 significant digits, or an exponent of 3 digits): a float64 column so
// marked is read again from its texts, one not marked keeps its doubles.
// Without it a float64 column is told by its doubles (float_may_be_rounded).
// `no_long_run`: the look found no run of 16 digits anywhere in the read's
// bytes, so no text column can hold a whole number past int64 (19 digits),
// which is what every look here into text columns seeks: they are passed over.
KIT_API nb::object exact_integers(nb::handle df, const ReadTexts &read_texts,
                                  const std::vector<char> *long_texts = nullptr, bool no_long_run = false);

// The values of a frame's column at position `i` (a numpy array or a pandas
// extension array), to be read only: taken without building a Series, which
// costs a small frame more than the look at its values.
KIT_API nb::object column_values(nb::handle df, Py_ssize_t i);

// The Series at position `i` of a frame, as df.iloc[:, i] gives it (labels
// may repeat), without the indexer's look at its key: a fraction of what the
// indexer costs, which a small frame's export pays once per column and use.
KIT_API nb::object column_at(nb::handle df, Py_ssize_t i);

// The kinds of a frame's columns by position (a sequence of dtypes), without
// the Series of them that `dtypes` builds on every call.
KIT_API nb::object column_dtypes(nb::handle df);

}  // namespace kit

// ---------------------------------------------------------------- kinds of saved columns
//
// A worksheet file's data entries are CSV text, which keeps every digit of a
// value but not its kind. Beside the text the worksheet JSON records, under
// kColumnKindsKey and then the entry's name, each column's kind by position
// (column_kinds); a reopen reads the columns back in those kinds
// (in_column_kinds). Files without the record read as before.

namespace kit {

// The key of the worksheet JSON that holds the record.
inline constexpr const char *kColumnKindsKey = "data_kinds";

// The key of the record that holds, by entry and then by position, each
// column's fields beside its kind (the fifth item of column_kinds). A file
// keeps each entry in the shape the releases before read (three items, or four
// with the rows of empty texts): they drop a record of any other shape, and
// ignore this key.
inline constexpr const char *kColumnFieldsKey = "columns";

// The key of the record that lists the data entries whose columns of doubles
// the save wrote as each double's shortest text (to_csv's): a reopen takes
// those columns' parse as the values saved (kinds_settle_numerals). The
// releases before ignore it, and a file without it is looked at as any CSV
// text is.
inline constexpr const char *kShortestDoublesKey = "shortest_doubles";

// [saved dtype, dtype of its plain kind, what its values are, for texts the
// rows of its empty texts (which the CSV text writes as blanks) or none,
// {"name": the column's label as the CSV header writes it, "categories": a
// category's categories' dtype, "texts": the rows of the texts of a column
// that holds other values beside them}] of each column of `frame`, by
// position.
KIT_API nb::list column_kinds(nb::handle frame);

// The record as a worksheet file holds it, from {entry: column_kinds(...)}:
// each entry's kinds in their written shape, their fields under
// kColumnFieldsKey.
KIT_API nb::dict kinds_record(nb::handle kinds_by_entry);

// The frame whose CSV text a data entry holds: `frame` with its object
// columns of float16 or float32 scalars (whose own texts are shorter than
// their values: 65504 writes as 6.55e+04) as their float64 plain column, and
// its Arrow dictionaries as their values (decoded_frame).
KIT_API nb::object frame_to_write(nb::handle frame);

// A frame with no rows and the columns `kinds` records (by their names, in
// their saved kinds where pandas makes them again): what a data entry of no
// rows, which is not written, held. None for a record that names no columns.
KIT_API nb::object frame_of_kinds(nb::handle kinds);

// The record of the data entry `entry` in a worksheet JSON dictionary, in
// the shape column_kinds gives (its fields read back from kColumnFieldsKey),
// or none when it has none.
KIT_API nb::object saved_column_kinds(nb::handle folio_dict, const char *entry);

// `df` (the CSV read of an entry, its integers read exactly) with each column
// in the kind `kinds` records for it: its plain kind made from its texts
// (read again through `read_texts` where needed; texts through
// `read_written`, which reads every cell as its text, no word such as "NA"
// taken for a blank and an empty cell as the empty text), then the dtype it
// was saved in where pandas makes that dtype again and it holds every value.
// `df` itself when `kinds` is none. A record that names its columns applies
// by name, one that does not by position; what of it does not fit a column
// (an entry of no column, a column of no entry, a kind that does not hold
// the values) is ignored, with a warning.
KIT_API nb::object in_column_kinds(nb::handle df, nb::handle kinds, const ReadTexts &read_texts,
                                   const ReadTexts &read_written);

// Whether the worksheet JSON dictionary's record lists the data entry `entry`
// under kShortestDoublesKey.
KIT_API bool doubles_written_shortest(nb::handle folio_dict, const char *entry);

// Whether a data entry's record, before its CSV text is parsed, settles every
// numeral the parse may round, where the record lists the entry under
// kShortestDoublesKey: each column it records is of doubles saved so (the
// record's claim), of int64, or of values the kinds restore makes again from
// their texts (texts, dates, moments, durations). The look for numerals no
// double spells (a text by another producer) may then wait for the parse,
// whose float64 columns floats_settled tells of.
KIT_API bool kinds_settle_numerals(nb::handle kinds);

// Whether each float64 column of `df`, the parse of a data entry, is one its
// record (fitting it column by column, by name where it names them) holds
// as doubles saved so, or as texts: its doubles are the values saved, and
// no look at its text's numerals is needed. False for a column the parse
// took for doubles that the record says are anything else (a file edited by
// hand), whose text is looked at as any CSV text's. `texts_settled`: where
// it is true, whether each column the parse gave texts the record holds as
// texts too, which the kinds restore reads as written: no look into their
// values for whole numbers is needed either.
KIT_API bool floats_settled(nb::handle df, nb::handle kinds, bool *texts_settled);

}  // namespace kit
