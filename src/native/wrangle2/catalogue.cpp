// The class WrangleC2 and its catalogue arr_fn: one row per formula function,
// each followed by its row-wise member and, where it has one, its
// whole-column member, in the order users see them.
#include "native/wrangle2/wrangle2.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kvt::wrangle2 {

namespace {

// Parameter and result types of the catalogue.
#define ID "Integer, Decimal"
// Counts as a number type in is_number_type, although it lets booleans in. That test compares the
// whole text, so rewording one of these macros has to keep them distinct.
#define IDB "Integer, Decimal, Boolean"
// Not a number type for is_number_type, since it also admits texts. INT2 uses it and its argument
// is therefore flagged as not numeric.
#define IDT "Integer, Decimal, Text"
#define INT "Integer"
#define DEC "Decimal"
#define TXT "Text"
#define BOOL "Boolean"
#define ANY "Any"
#define DT "DateTime"
// Result type of CREATE_INDICES only. It is not a number type, so that row's result is flagged as
// not numeric.
#define GRID "GRID"

// Annotation texts of the members.
#define NUM "Union[int, float]"

// Frequent signatures.
#define N1 "(n: " NUM ") -> " NUM
// Every whole-column signature starts with the engine and the row count. Functions without
// arguments take only these two, as there is no column from which the length of the result could
// be read.
#define F0 "(engine, row_count)"
#define F1 "(engine, row_count, col)"
#define F2 "(engine, row_count, col1, col2)"
#define T1 "(t: str) -> str"
#define TB "(t: str) -> bool"

// The note that ends the descriptions of functions whose values come before a fixed parameter.
#define FIXED_AFTER                                                                                   \
    "\nIMPORTANT NOTE: This Excel Function has a dynamic param AND a fixed param afterwards. Please " \
    "manually type to add as many columns as you need below. The first two are added as placeholders"

// One parameter of a row; row() turns it into a Python list of three texts. The first character of
// the label is a mark: "!" as on LOG's Number, which has no default, nothing as on its Base, which
// defaults to 10, and "*" as on SUMSQ's Number, which stands for any count of arguments.
struct P {
    const char *label, *types, *description;
};

std::string lower(const char *s) {
    std::string r(s);
    // The cast to unsigned char matters: tolower on a negative char value is undefined.
    for (char &c : r) c = (char)std::tolower((unsigned char)c);
    return r;
}

// Help pages: the spreadsheet vendor's function reference, numpy's and pandas' API reference.
std::string xl(const char *function) {
    // Builds the page name from the function's spreadsheet name: "PERCENTILE.INC" becomes
    // "percentile.inc" and then "percentile-inc". Callers pass the dotted spreadsheet name even
    // where the catalogue's own name has an underscore, as in PERCENTILE_INC.
    std::string slug = lower(function);
    for (char &c : slug)
        if (c == '.' || c == '_') c = '-';
    return "https://support.microsoft.com/en-us/office/" + slug + "-function";
}
// One page shared by the rows whose help is the group of IS functions, such as ISTEXT, ISBLANK and
// ISLOGICAL, so it does not go through xl().
const std::string xl_is = "https://support.microsoft.com/en-us/office/is-functions";
// The routine name goes into the address as written, with no change of case, so it has to be
// spelled as numpy spells it.
std::string npy(const char *routine) {
    return std::string("https://numpy.org/doc/stable/reference/generated/numpy.") + routine + ".html";
}
// Takes the dotted path below pandas with its capitals kept, for example "Series.str.title";
// lower-casing it as xl() does would give another page name.
std::string pds(const char *api) {
    return std::string("https://pandas.pydata.org/docs/reference/api/pandas.") + api + ".html";
}
// Passed as help_url by rows without a help page, such as FIND2 and CEILING2. It is a std::string
// of this namespace and has nothing to do with Python's None.
const std::string none;

// Joins two sources: the bodies in the member tables and the rows written out below. The
// constructor indexes the bodies by member name, row() and add() take them out by name and mark
// them used, and finish() reports a body that no one asked for. Together the checks keep rows and
// bodies in step in both directions.
class Catalogue {
  public:
    // Indexes every table before the first row is added, because a row may draw its body from any
    // of them: the lookup goes by member name alone, not by category.
    explicit Catalogue(kit::ClassBuilder &cls) : cls_(cls) {
        for (ImplTable t : {math_members(), text_members(), text_column_members(), text_join_members(), logic_members(),
                            datetime_members(), stats_members(), column_members()})
            for (size_t i = 0; i < t.size; ++i) {
                // emplace leaves the map unchanged when the name is already there, and the false
                // it returns is raised as an error, so two tables cannot both supply one member.
                // The map keeps the entry's address, not a copy, so the tables have to outlive the
                // catalogue.
                if (!impls_.emplace(t.entries[i].member, &t.entries[i]).second)
                    kit::raise(PyExc_SystemError, t.entries[i].member);
            }
        // The list is attached while still empty, ahead of the members. row() keeps appending to
        // this same list object, so the rows show up in the class attribute without a second
        // assignment.
        cls_.attr("arr_fn", arr_fn_);
    }

    // One catalogue row and its members. `fast` is nullptr for a function
    // that has only its row-wise form.
    void row(const char *category, const char *name, const char *description, const char *example,
             const std::string &help_url, std::initializer_list<P> params, const char *return_type, const char *scalar,
             const char *fast) {
        // One list of label, types and description per parameter. A "*" parameter is a single
        // entry however many arguments a call gives, and a function without parameters gets an
        // empty list.
        nb::list arr_param;
        for (const P &p : params) {
            nb::list triple;
            triple.append(nb::str(p.label));
            triple.append(nb::str(p.types));
            triple.append(nb::str(p.description));
            arr_param.append(triple);
        }
        // The row is a plain list that readers index by position: counted from 0, the name is item
        // 1, the help address item 4, the parameters item 6 and the return type item 7. An
        // insertion in the middle would shift all items after it.
        nb::list r;
        r.append(nb::str(category));
        r.append(nb::str(name));
        r.append(nb::str(description));
        r.append(nb::str(example));
        r.append(nb::str(help_url.c_str()));
        r.append(nb::str(""));
        r.append(arr_param);
        r.append(nb::str(return_type));
        arr_fn_.append(r);

        // Derives the member name from the row's name: IS_NTH_ELEMENT gives kvt_is_nth_element.
        // The prefix also keeps names such as AND and NOT from turning into Python keywords. A dot
        // would become an underscore, so names that differ only in that would meet in one member.
        std::string member = "kvt_" + lower(name);
        for (char &c : member)
            if (c == '.') c = '_';
        // One flag per listed parameter, in order. ZFILL, with Text and Integer, gives false,
        // true; LOG gives true, true; a row without parameters gives no flags.
        std::vector<bool> numeric;
        for (const P &p : params) numeric.push_back(is_number_type(p.types));
        // the statistics read the texts of numbers as their numbers and
        // texts as such where they rank or count them
        CatalogueNumbers numbers{name, numeric, is_number_type(return_type)};
        // Rows of the STATISTICS category hand over a null pointer instead of the flags. The
        // category text is compared exactly, so this text in a row decides how its arguments are
        // treated. The pointer refers to a local and is valid only for the two add calls below.
        const CatalogueNumbers *checked = std::strcmp(category, "STATISTICS") == 0 ? nullptr : &numbers;
        // The row-wise member is registered first, with its result checked; the whole-column one
        // follows without that check. Both get the same number flags.
        add(member, scalar, true, checked);
        if (fast) add(member + "_fast", fast, false, checked);
    }

    // A static member without a row (the column helpers).
    void add(const std::string &member, const char *signature, bool check_result,
             const CatalogueNumbers *numbers = nullptr) {
        // A name without a body raises at load time with the member in the message, so a new row
        // needs an entry in one of the member tables, and a second one ending in _fast when it
        // gives a whole-column signature.
        auto it = impls_.find(member);
        if (it == impls_.end()) kit::raise(PyExc_SystemError, ("no body for " + member).c_str());
        // Recorded for finish(), which compares this set with the index of bodies.
        used_.insert(member);
        // The remaining settings of the member come from its table entry, next to the body, and
        // not from the row. A change to how blanks or whole numbers are handled therefore belongs
        // in the member table.
        const ImplEntry &e = *it->second;
        cls_.static_method(member.c_str(),
                           make_member(member.c_str(), signature, e.impl, check_result, e.float_first, numbers,
                                       e.blank_texts_refused, e.whole_exact, e.keeps_written, e.whole_floats,
                                       e.whole_kinds, e.blank_cells));
    }

    // The check in the other direction: a body that no row or helper has claimed raises. It can
    // only run after all rows and helpers are in. With several unclaimed bodies, the one named is
    // whichever the hash map yields first.
    void finish() {
        for (const auto &kv : impls_)
            if (!used_.count(kv.first)) kit::raise(PyExc_SystemError, ("no member for " + kv.first).c_str());
    }

  private:
    // Compares the whole text with four known ones, so "Integer" and "Integer, Decimal" count
    // alike, while "Integer, Decimal, Text", "Any", "Boolean" and "DateTime" do not count.
    // Searching for the word "Integer" instead would wrongly let the first of these in.
    static bool is_number_type(const char *types) {
        for (const char *t : {ID, IDB, INT, DEC})
            if (std::strcmp(types, t) == 0) return true;
        return false;
    }

    // A reference, so the builder has to live longer than the catalogue; define_catalogue declares
    // it first for that reason to hold.
    kit::ClassBuilder &cls_;
    nb::list arr_fn_;
    // Bodies by full member name, such as kvt_log and kvt_log_fast. Filled in the constructor and
    // not changed afterwards.
    std::unordered_map<std::string, const ImplEntry *> impls_;
    // Member names that add() has registered; finish() reads it.
    std::unordered_set<std::string> used_;
};

// Rows appear to users in the order of these calls, so moving a call moves the function in the
// list. The last argument is the whole-column signature, and nullptr there means that only the
// row-wise member is made.
void math_rows(Catalogue &c) {
    c.row("MATH", "ABS", "Returns the absolute value of a number, the number without its sign.", "", xl("ABS"),
          {{"!Number", ID, "The number whose absolute value you want."}}, ID, N1, F1);
    c.row("MATH", "ACOS", "Returns the arccosine (inverse cosine) of a number, an angle in radians from 0 to pi.", "",
          xl("ACOS"), {{"!Number", ID, "The cosine of the angle you want, from -1 to 1."}}, DEC, N1, F1);
    c.row("MATH", "ASIN", "Returns the arcsine (inverse sine) of a number, an angle in radians from -pi/2 to pi/2.", "",
          xl("ASIN"), {{"!Number", ID, "The sine of the angle you want, from -1 to 1."}}, DEC, N1, F1);
    c.row("MATH", "ATAN",
          "Returns the arctangent (inverse tangent) of a number, an angle in radians from -pi/2 to pi/2.", "",
          xl("ATAN"), {{"!Number", ID, "The tangent of the angle you want."}}, DEC, N1, F1);
    c.row("MATH", "COS", "Returns the cosine of an angle given in radians.", "", xl("COS"),
          {{"!Number", ID, "The angle in radians."}}, DEC, N1, F1);
    c.row("MATH", "COT", "Returns the cotangent of an angle given in radians.", "", xl("COT"),
          {{"!Number", ID, "The angle in radians."}}, DEC, N1, F1);
    c.row("MATH", "ACOT",
          "Returns the principal value of the arccotangent (inverse cotangent) of a number, an angle in radians "
          "from 0 to pi.",
          "", xl("ACOT"), {{"!Number", ID, "The cotangent of the angle you want."}}, DEC, N1, F1);
    c.row("MATH", "DEGREES", "Converts an angle in radians to degrees.", "", xl("DEGREES"),
          {{"!Angle", ID, "The angle in radians that you want to convert."}}, DEC, N1, F1);
    // Row-wise only: with nullptr no kvt_fact_fast is registered, and a body of that name in a
    // member table would make finish() raise until this argument gets a signature. The factorial
    // of 5 is 120.
    c.row("MATH", "FACT", "Returns the factorial of a number, the product 1 * 2 * 3 * ... * number.", "", xl("FACT"),
          {{"!Number", INT, "The non-negative whole number whose factorial you want."}}, INT, "(n: int) -> " NUM,
          nullptr);
    c.row("MATH", "INT", "(Excel Style) Returns the integer part of a number, its decimals dropped.", "", xl("INT"),
          {{"!Number", ID, "The number whose integer part you want."}}, INT, "(n: " NUM ") -> int", F1);
    // The parameter admits texts, so its number flag is false while the result's is true. The
    // plain INT row above has both flags true; this is the visible difference between the two in
    // the catalogue.
    c.row("MATH", "INT2",
          "(Python Style) Returns the integer part of a number, or the number that a text holds, as the "
          "language's int() gives it.",
          "", xl("INT"), {{"!Number", IDT, "A number, or a text that holds a whole number."}}, INT,
          "(n: Union[int, float, str]) -> int", F1);
    // The default base is written twice, once in each signature, and again in words in the
    // parameter's description; the three have to change together. Without a base, 1000 gives 3;
    // with base 2, 8 gives 3.
    c.row("MATH", "LOG", "Returns the logarithm of a number to the base you specify.", "", xl("LOG"),
          {{"!Number", ID, "The positive number whose logarithm you want."},
           {"Base", ID, "The base of the logarithm. If omitted, the base is 10."}},
          ID, "(n: " NUM ", b: " NUM " = 10) -> " NUM, "(engine, row_count, col, b=10)");
    c.row("MATH", "LOG2", "Returns the base-2 logarithm of a number.", "", npy("log2"),
          {{"!Number", ID, "The positive number whose base-2 logarithm you want."}}, ID, N1, F1);
    c.row("MATH", "LOG10", "Returns the base-10 logarithm of a number.", "", xl("LOG10"),
          {{"!Number", ID, "The positive number whose base-10 logarithm you want."}}, ID, N1, F1);
    // The sign rule shows only with mixed signs: -7 and 3 give 2, and 7 and -3 give -2. A
    // remainder that followed the dividend, as the % operator of C++ does, would give -1 and 1.
    c.row("MATH", "MOD",
          "Returns the remainder after a number is divided by a divisor. The result has the same sign as the "
          "divisor.",
          "", xl("MOD"), {{"!Number", ID, "The number to divide."}, {"!Diviser", ID, "The number to divide by."}}, ID,
          "(n: " NUM ", d: " NUM ") -> " NUM, "(engine, row_count, col, d)");
    c.row("MATH", "POWER", "Returns the result of a number raised to a power.", "", xl("POWER"),
          {{"!Number", ID, "The base number."}, {"!Power", ID, "The exponent to which the base number is raised."}}, ID,
          "(n: " NUM ", p: " NUM ") -> " NUM, "(engine, row_count, col, p)");
    c.row("MATH", "RADIANS", "Converts an angle in degrees to radians.", "", xl("RADIANS"),
          {{"!Angle", ID, "The angle in degrees that you want to convert."}}, ID, N1, F1);
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Nothing is said of halves in
    // the description of ROUND, so the two rows should not be treated as one function.
    c.row("MATH", "AROUND",
          "Rounds a number to a whole number; a number halfway between two whole numbers goes to the even one.", "",
          npy("around"), {{"!Number", ID, "The number to round."}}, ID, N1, F1);
    // Digits may be negative: 1234 with -2 gives 1200, and 3.14159 with 2 gives 3.14.
    c.row("MATH", "ROUND", "Rounds a number to a specified number of digits.", "", xl("ROUND"),
          {{"!Number", ID, "The number to round."},
           {"!Digits", INT,
            "The number of digits to round to; a negative number rounds to the left of the decimal point."}},
          ID, "(n: " NUM ", d: int) -> " NUM, "(engine, row_count, col, d)");
    c.row("MATH", "SINH", "Returns the hyperbolic sine of a number.", "", npy("sinh"),
          {{"!Number", ID, "Any real number."}}, DEC, N1, F1);
    c.row("MATH", "COSH", "Returns the hyperbolic cosine of a number.", "", npy("cosh"),
          {{"!Number", ID, "Any real number."}}, DEC, N1, F1);
    c.row("MATH", "TANH", "Returns the hyperbolic tangent of a number.", "", npy("tanh"),
          {{"!Number", ID, "Any real number."}}, DEC, N1, F1);
    c.row("MATH", "ARCSINH", "Returns the inverse hyperbolic sine of a number.", "", npy("arcsinh"),
          {{"!Number", ID, "Any real number."}}, DEC, N1, F1);
    c.row("MATH", "ARCCOSH", "Returns the inverse hyperbolic cosine of a number.", "", npy("arccosh"),
          {{"!Number", ID, "Any real number equal to or greater than 1."}}, DEC, N1, F1);
    c.row("MATH", "ARCTANH", "Returns the inverse hyperbolic tangent of a number.", "", npy("arctanh"),
          {{"!Number", ID, "Any real number between -1 and 1, both excluded."}}, DEC, N1, F1);
    c.row("MATH", "SIN", "Returns the sine of an angle given in radians.", "", xl("SIN"),
          {{"!Number", ID, "The angle in radians."}}, DEC, N1, F1);
    c.row("MATH", "SIGN",
          "Returns the sign of a number: 1 if the number is positive, 0 if it is zero and -1 if it is negative.", "",
          xl("SIGN"), {{"!Number", ID, "Any real number."}}, INT, "(n: " NUM ") -> int", F1);
    c.row("MATH", "SQRT", "Returns the positive square root of a number.", "", xl("SQRT"),
          {{"!Number", ID, "The number whose square root you want; it must not be negative."}}, DEC, N1, F1);
    c.row("MATH", "TAN", "Returns the tangent of an angle given in radians.", "", xl("TAN"),
          {{"!Number", ID, "The angle in radians."}}, DEC, N1, F1);
    // Cuts digits without rounding: 3.789 with 2 digits gives 3.78, where rounding would give
    // 3.79. The default of 0 digits stands in both signatures and in the description.
    c.row("MATH", "TRUNC", "Truncates a number: removes its fractional part, or the digits after a given position.", "",
          xl("TRUNC"),
          {{"!Number", ID, "The number to truncate."},
           {"Digits", INT, "The number of digits after the decimal point to keep. The default is 0."}},
          ID, "(n: " NUM ", digits: int = 0) -> int", "(engine, row_count, col, digits: int = 0)");
    // The empty braces give an empty parameter list and no number flags, but the result type still
    // counts as a number, so the CatalogueNumbers of this row describes the result alone.
    c.row("MATH", "PI", "Returns the number pi, 3.14159265358979, accurate to 15 digits.", "", xl("PI"), {}, DEC,
          "() -> " NUM, F0);
    // The "*" label matches *args in the signature: one listed parameter and one number flag stand
    // for all the arguments. With 3 and 4 the result is 25.
    c.row("MATH", "SUMSQ", "Returns the sum of the squares of the arguments.", "", xl("SUMSQ"),
          {{"*Number", ID, "The numbers whose squares you want to add."}}, ID, "(*args: " NUM ") -> " NUM, nullptr);
    // The whole-column form also takes any count of columns, after the engine and the row count,
    // so *col is the counterpart of the row-wise *args.
    c.row("MATH", "PRODUCT", "Multiplies all the numbers given as arguments and returns the product.", "",
          xl("PRODUCT"), {{"*Number", ID, "The numbers to multiply."}}, ID, "(*args: " NUM ") -> " NUM,
          "(engine, row_count, *col)");
    // Rounding toward minus infinity differs from dropping the fraction when the signs differ: -7
    // divided by 2 is -3.5 and gives -4, not -3.
    c.row("MATH", "QUOTIENT", "Returns the whole part of a division, rounded toward minus infinity.", "",
          xl("QUOTIENT"), {{"!Numerator", ID, "The dividend."}, {"!Denominator", ID, "The divisor."}}, ID,
          "(n: " NUM ", d: " NUM ") -> " NUM, "(engine, row_count, col, d)");
    c.row("MATH", "SQRTPI", "Returns the square root of the number multiplied by pi.", "", xl("SQRTPI"),
          {{"!Number", ID, "The number by which pi is multiplied."}}, ID, N1, F1);
    // A value of 2.13 with a significance of 0.1 gives 2.2. This row has no whole-column form;
    // CEILING2 below has one, but takes no significance and goes straight to the whole number.
    c.row("MATH", "CEILING", "(Excel Style) Rounds a number up to the nearest multiple of significance.", "",
          xl("CEILING"),
          {{"!Number", ID, "The value you want to round."},
           {"!Significance", DEC, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          DEC, "(n: " NUM ", significance: " NUM ") -> " NUM, nullptr);
    c.row("MATH", "CEILING2",
          "(Python Style) Rounds a number up to the nearest whole number. The faster version of CEILING, for "
          "when the significance is not needed.",
          "", none, {{"!Number", ID, "The value you want to round up."}}, INT, "(n: " NUM ") -> int", F1);
    // The counterpart of CEILING: 2.18 with a significance of 0.1 gives 2.1. It is row-wise only
    // as well, with FLOOR2 as the whole-column choice.
    c.row("MATH", "FLOOR", "(Excel Style) Rounds a number down to the nearest multiple of significance.", "",
          xl("FLOOR"),
          {{"!Number", ID, "The value you want to round."},
           {"!Significance", DEC, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          DEC, "(n: " NUM ", significance: " NUM ") -> " NUM, nullptr);
    c.row("MATH", "FLOOR2",
          "(Python Style) Rounds a number down to the nearest whole number. The faster version of FLOOR, for "
          "when the significance is not needed.",
          "", xl("FLOOR"), {{"!Number", ID, "The value you want to round down."}}, ID, N1, F1);
    c.row("MATH", "EXP", "Returns e raised to the power of a number.", "", xl("EXP"),
          {{"!Number", ID, "The exponent applied to the base e."}}, DEC, N1, F1);
    c.row("MATH", "LN", "Returns the natural logarithm of a number.", "", xl("LN"),
          {{"!Number", ID, "The positive number whose natural logarithm you want."}}, DEC, N1, F1);
    // For 2, 3 and 4 the sum is 9, so the result is 9! / (2! * 3! * 4!) = 362880 / 288 = 1260.
    c.row("MATH", "MULTINOMIAL",
          "Returns the ratio of the factorial of the sum of the values to the product of their factorials.", "",
          xl("MULTINOMIAL"), {{"*Number", ID, "The values for which you want the multinomial."}}, ID,
          "(*args: " NUM ") -> " NUM, nullptr);
    // The signature accepts min_length but the parameter list leaves it out, so users are not
    // offered it while a call that passes it still binds. Both arguments are flagged as numbers,
    // the Text result is not. The number 10 in radix 2 gives "1010".
    c.row("MATH", "BASE",
          "Converts a number into its text in the given radix (base). The min_length parameter is not supported.", "",
          xl("BASE"),
          {{"!Number", INT, "The whole number that you want to convert."},
           {"!Radix", INT, "Only binary and hex (2 and 16) radix is supported"}},
          TXT, "(number: int, radix: int, min_length=None) -> str", nullptr);
    // The inverse direction of BASE, with the flags reversed: the text argument is not a number,
    // the radix and the result are. "FF" in radix 16 gives 255.
    c.row("MATH", "DECIMAL", "Converts the text of a number written in a given radix into a number.", "", xl("DECIMAL"),
          {{"!Text", TXT, "The text of the number you want to convert."},
           {"!Radix", INT, "The radix (base) of the number, from 2 to 36."}},
          INT, "(t: str, radix: int) -> int", nullptr);
    c.row("MATH", "RAND", "Returns an evenly distributed random number from 0 up to, but not including, 1.", "",
          xl("RAND"), {}, DEC, "() -> " NUM, nullptr);
    // The bounds are typed as Decimal and so is the result, so this is not limited to whole
    // numbers.
    c.row("MATH", "RANDBETWEEN", "Returns an evenly distributed random number between the numbers you specify.", "",
          xl("RANDBETWEEN"),
          {{"!Bottom", DEC, "The smallest value the number can take."},
           {"!Top", DEC, "The largest value the number can take."}},
          DEC, "(bottom: " NUM ", top: " NUM ") -> " NUM, nullptr);
    // Filed under MATH and not under STATISTICS, so unlike AVERAGE or MODE it receives the number
    // flags. Changing its category would change how its arguments are treated, not just where it
    // is listed.
    c.row("MATH", "MEDIAN", "Returns the median of the numbers, the number in the middle of the sorted values.", "",
          xl("MEDIAN"), {{"*Number", ID, "The numbers whose median you want."}}, ID, "(*args: " NUM ") -> " NUM,
          nullptr);
    c.row("MATH", "ISEVEN", "Returns True if the number is even, False if it is odd.", "", xl("ISEVEN"),
          {{"!Number", INT, "The whole number to test."}}, BOOL, "(n: int) -> bool", F1);
    c.row("MATH", "ISODD", "Returns True if the number is odd, False if it is even.", "", xl("ISODD"),
          {{"!Number", INT, "The whole number to test."}}, BOOL, "(n: int) -> bool", F1);
    // The argument is a text and is not flagged as a number, only the result is. "12.5" is meant
    // to arrive here as text and leave as 12.5.
    c.row("MATH", "VALUE", "Converts a text that represents a number to a number.", "", xl("VALUE"),
          {{"!Text", TXT, "The text you want to convert."}}, DEC, "(t: str) -> " NUM, F1);
    c.row("MATH", "FLOAT",
          "(Python Style) Converts a text that represents a number to a decimal number, as the language's "
          "float() does.",
          "", none, {{"!Text", TXT, "The text you want to convert."}}, DEC, "(t: str) -> " NUM, F1);
    // Takes a value of any type, so neither the argument nor the Boolean result is flagged as a
    // number.
    c.row("MATH", "ISNUMBER", "Returns True if the value reads as a number, else False.", "", none,
          {{"!Number", ANY, "The value you want to test."}}, BOOL, "(x: Any) -> bool", F1);
    c.row("MATH", "SUM", "Adds all the numbers given as arguments.", "", npy("sum"),
          {{"*Number", ID, "The numbers to add."}}, ID, "(*args: " NUM ") -> " NUM, "(engine, row_count, *col)");
    // The NaN rule is the difference from SUM: 1, NaN and 2 add up to 3.
    c.row("MATH", "NANSUM", "Adds all the numbers given as arguments, missing values (NaN) counting as zero.", "",
          npy("nansum"), {{"*Number", ID, "The numbers to add."}}, ID, "(*args: " NUM ") -> " NUM,
          "(engine, row_count, *col)");
    // A NaN counts as one and not as zero, since a zero would wipe out the product: 2, NaN and 5
    // give 10.
    c.row("MATH", "NANPROD", "Multiplies all the numbers given as arguments, missing values (NaN) counting as one.", "",
          npy("nanprod"), {{"*Number", ID, "The numbers to multiply."}}, ID, "(*args: " NUM ") -> " NUM,
          "(engine, row_count, *col)");
    c.row("MATH", "CBRT", "Returns the cube root of a number.", "", npy("cbrt"),
          {{"!Number", ID, "The number whose cube root you want."}}, ID, N1, F1);
    c.row("MATH", "SQUARE", "Returns the square of a number.", "", npy("square"),
          {{"!Number", ID, "The number to square."}}, ID, N1, F1);
    c.row("MATH", "NEGATIVE", "Returns the number with its sign reversed.", "", npy("negative"),
          {{"!Number", ID, "The number to negate."}}, ID, N1, F1);
    c.row("MATH", "N",
          "Returns a value converted to a number. Converts boolean, integer, decimal and date-time values; "
          "date-times only in the form \"yyyy-mm-dd hh:mm:ss\". Any other value gives None.",
          "", xl("N"), {{"!Value", ANY, "The value you want converted."}}, ANY, "(x: Any) -> Any", nullptr);
    // The first argument may be None, as its annotation says, which is the case the function
    // exists for: None with 0 gives 0, and 7 with 0 stays 7. Labels are texts for display and need
    // not match the names in the signature, here "Replace With" and r.
    c.row("MATH", "REPLACE_EMPTY_NUM",
          "Puts the given number in the place of an empty value (None) and returns any other value unchanged. "
          "Does not work with texts.",
          "", none,
          {{"!Number", ID, "The value to test for emptiness."},
           {"!Replace With", ID, "The number to use in the place of an empty value."}},
          DEC, "(n: Union[int, float, None], r: " NUM ") -> " NUM, "(engine, row_count, col, r)");
    c.row("MATH", "FIX", "Rounds a number to a whole number.", "", npy("fix"),
          {{"!Number", ID, "The number to round."}}, ID, N1, F1);
    c.row("MATH", "SUBTRACT",
          "Subtracts the second number from the first. Tip : Operator (-) can be used for this formula.", "",
          npy("subtract"),
          {{"!Number1", ID, "The number to subtract from."}, {"!Number2", ID, "The number to subtract."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    c.row("MATH", "MULTIPLY", "Multiplies two numbers. Tip : Operator (*) can be used for this formula.", "",
          npy("multiply"), {{"!Number1", ID, "The first factor."}, {"!Number2", ID, "The second factor."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    c.row("MATH", "DIVIDE", "Divides the first number by the second. Tip : Operator (/) can be used for this formula.",
          "", npy("divide"), {{"!Number1", ID, "The dividend."}, {"!Number2", ID, "The divisor."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    // Both the greatest common divisor here and the least common multiple below are for whole
    // numbers: 12 and 18 give 6 here, 4 and 6 give 12 there.
    c.row("MATH", "GCD", "Returns the greatest common divisor of two whole numbers.", "", npy("gcd"),
          {{"!Number1", INT, "The first whole number."}, {"!Number2", INT, "The second whole number."}}, INT,
          "(n1: int, n2: int) -> int", F2);
    c.row("MATH", "LCM", "Returns the least common multiple of two whole numbers.", "", npy("lcm"),
          {{"!Number1", INT, "The first whole number."}, {"!Number2", INT, "The second whole number."}}, INT,
          "(n1: int, n2: int) -> int", F2);
    c.row("MATH", "ADD", "Adds two numbers. Tip : Operator (+) can be used for this formula.", "", npy("add"),
          {{"!Number1", INT, "The first number."}, {"!Number2", INT, "The second number."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    // Same sign rule as MOD, -7 and 3 giving 2, but the whole-column form takes two columns under
    // the names col1 and col2 instead of col and d.
    c.row("MATH", "REMAINDER",
          "Returns the remainder of the division of the first number by the second, with the sign of the "
          "divisor. Tip : Operator (%) can be used for this formula.",
          "", npy("remainder"), {{"!Number1", INT, "The dividend."}, {"!Number2", INT, "The divisor."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    // Legs of 3 and 4 give 5.
    c.row("MATH", "HYPOT",
          "Returns the hypotenuse of a right triangle from its two legs, the square root of the sum of their "
          "squares.",
          "", npy("hypot"), {{"!Number1", INT, "The first leg."}, {"!Number2", INT, "The second leg."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    // The second number matters only at zero: -2 and 0.5 give 0, 3 and 0.5 give 1, 0 and 0.5 give
    // 0.5.
    c.row("MATH", "HEAVISIDE",
          "Returns the Heaviside step function of the first number: 0 if it is negative, 1 if it is positive and "
          "the second number if it is zero.",
          "", npy("heaviside"),
          {{"!Number1", INT, "The number to test."}, {"!Number2", INT, "The value of the function at zero."}}, ID,
          "(n1: " NUM ", n2: " NUM ") -> " NUM, F2);
    // The result depends on where a row stands and not on its values, so there are no parameters.
    // In a frame of 3 rows the results are 0, 1 and 2.
    c.row("MATH", "CREATE_INDICES",
          "Returns the position of each row of the data frame: 0 for the first row, 1 for the second and so on.", "",
          npy("indices"), {}, GRID, "() -> int", F0);
}

// The text functions come in pairs for a number of names: the spreadsheet's version counts
// positions from 1, and the one ending in 2 follows Python and counts from 0. Parameters marked
// "(Cannot be a column)" take one fixed text that serves all rows.
void text_rows(Catalogue &c) {
    // The default of one character is repeated in both signatures, so "abc" without a count gives
    // "a" either way.
    c.row("TEXT", "LEFT", "Returns the first character or characters of a text, as many as you specify.", "",
          xl("LEFT"),
          {{"!Text", TXT, "The text that holds the characters you want."},
           {"Num Chars", INT, "The number of characters you want. The default is 1."}},
          TXT, "(t: str, chars: int = 1) -> str", "(engine, row_count, col, chars: int = 1)");
    // The mirror of LEFT, but row-wise only. "abc" with 2 gives "bc".
    c.row("TEXT", "RIGHT", "Returns the last character or characters of a text, as many as you specify.", "",
          xl("RIGHT"),
          {{"!Text", TXT, "The text that holds the characters you want."},
           {"Num_chars", INT, "The number of characters you want. The default is 1."}},
          TXT, "(t: str, chars: int = 1) -> str", nullptr);
    // Start counts from 1: "abcdef" with 2 and 3 gives "bcd". SLICE below counts from 0 and takes
    // a stop position instead of a length, so its numbers cannot be carried over.
    c.row("TEXT", "MID", "Returns a number of characters from a text, starting at the position you specify.", "",
          xl("MID"),
          {{"!Text", TXT, "The text that holds the characters you want."},
           {"!Start", INT, "The position of the first character you want; the text starts at 1."},
           {"!How Many", INT, "The number of characters you want."}},
          TXT, "(s: str, start: int, how_many: int) -> str",
          "(engine, row_count, s, start: int, how_many: int) -> str");
    c.row("TEXT", "LEN", "Returns the number of characters of a text.", "", xl("LEN"),
          {{"!Text", TXT, "The text whose length you want."}}, INT, "(t: str) -> int", F1);
    // Only the two ends are trimmed; a run of spaces between two words stays as it is.
    c.row("TEXT", "TRIM", "Removes the spaces at the start and at the end of a text.", "", xl("TRIM"),
          {{"!Text", TXT, "The text from which you want spaces removed."}}, TXT, T1, F1);
    c.row("TEXT", "CLEAN", "Removes all non-printable characters from a text.", "", xl("CLEAN"),
          {{"!Text", TXT, "The text from which you want non-printable characters removed."}}, TXT, T1, nullptr);
    c.row("TEXT", "PROPER",
          "Capitalizes the first letter of each word of a text and converts all other letters to lower case.", "",
          xl("PROPER"), {{"!Text", TXT, "The text you want to convert."}}, TXT, T1, F1);
    c.row("TEXT", "TITLE",
          "Converts a text to title case: each word starts with an upper-case letter and goes on in lower case.", "",
          pds("Series.str.title"), {{"!Text", TXT, "The text you want to convert."}}, TXT, T1, F1);
    // Goes further than lower case: the case-folded form of the German "ß" is "ss", so "STRASSE"
    // and "straße" become equal, which LOWER would not achieve.
    c.row("TEXT", "CASEFOLD", "Converts a text to its case-folded form, for comparisons that ignore case.", "",
          pds("Series.str.casefold"), {{"!Text", TXT, "The text you want to convert."}}, TXT, T1, F1);
    c.row("TEXT", "SWAPCASE", "Converts upper-case letters to lower case and lower-case letters to upper case.", "",
          pds("Series.str.swapcase"), {{"!Text", TXT, "The text you want to convert."}}, TXT, T1, F1);
    c.row("TEXT", "ISALNUM",
          "Returns True if all characters of the text are letters or digits and there is at least one character.", "",
          pds("Series.str.isalnum"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISALPHA", "Returns True if all characters of the text are letters and there is at least one.", "",
          pds("Series.str.isalpha"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISDIGIT", "Returns True if all characters of the text are digits and there is at least one.", "",
          pds("Series.str.isdigit"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISSPACE",
          "Returns True if all characters of the text are whitespace and there is at least one character.", "",
          pds("Series.str.isspace"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    // Characters without case do not count: "abc1" gives True, but "123" gives False because it
    // has no cased character at all.
    c.row("TEXT", "ISLOWER",
          "Returns True if all cased characters of the text are lower case and there is at least one of them.", "",
          pds("Series.str.islower"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISUPPER",
          "Returns True if all cased characters of the text are upper case and there is at least one of them.", "",
          pds("Series.str.isupper"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISTITLE",
          "Returns True if the text is in title case: each word starts with an upper-case letter followed by "
          "lower-case letters.",
          "", pds("Series.str.istitle"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    // The widest of three related tests, going by the pandas methods that their help pages
    // describe: "½" is numeric but not a digit, "²" is a digit but not a decimal character, and
    // "5" passes all three.
    c.row("TEXT", "ISNUMERIC",
          "Returns True if all characters of the text are numeric characters and there is at least one.", "",
          pds("Series.str.isnumeric"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    c.row("TEXT", "ISDECIMAL",
          "Returns True if all characters of the text are decimal characters and there is at least one.", "",
          pds("Series.str.isdecimal"), {{"!Text", TXT, "The text to test."}}, BOOL, TB, F1);
    // The text to find comes before the text searched, in both forms, so the column is the second
    // argument after the row count. "b" in "abc" gives 2.
    c.row("TEXT", "FIND",
          "(Excel Style) Returns the position of one text within another, counting from 1; the search starts at "
          "position 1 unless Start Num says otherwise. FIND is case-sensitive: use SEARCH to ignore case.",
          "", xl("FIND"),
          {{"!To Find", TXT, "The text you want to find. (Cannot be a column)"},
           {"!Within", TXT, "The text that holds the text you want to find."},
           {"Start Num", INT, "The position at which the search starts, counting from 1. The default is 1."}},
          INT, "(to_find: str, within: str, start_num: int = 1) -> int",
          "(engine, row_count, to_find, within, start_num=1)");
    // Counts from 0, so "b" in "abc" gives 1 where FIND gives 2. The end position defaults to None
    // in both signatures, which stands for the end of the text.
    c.row("TEXT", "FIND2",
          "(Python Style) Returns the position of one text within another, counting from 0; the search runs from "
          "Start Pos (0 unless given) to End Pos (none unless given: the end of the text). FIND2 is "
          "case-sensitive: use SEARCH2 to ignore case.",
          "", none,
          {{"!Find", TXT, "The text you want to find. (Cannot be a column)"},
           {"!Within", TXT, "The text that holds the text you want to find."},
           {"Start Pos", INT, "The position at which the search starts, counting from 0. The default is 0."},
           {"End Pos", INT, "The position at which the search ends. The default is none, the end of the text."}},
          INT, "(find: str, within: str, start_pos: int = 0, end_pos=None) -> int",
          "(engine, row_count, find, within, start_pos=0, end_pos=None)");
    // Same arguments and counting as FIND, with case ignored: "B" in "abc" gives 2.
    c.row("TEXT", "SEARCH",
          "(Excel Style) Returns the position of one text within another, counting from 1 and ignoring case; the "
          "search starts at position 1 unless Start Num says otherwise. Use FIND for a case-sensitive search.",
          "", xl("SEARCH"),
          {{"!To Find", TXT, "The text you want to find. (Cannot be a column)"},
           {"!Within", TXT, "The text that holds the text you want to find."},
           {"Start Num", INT, "The position at which the search starts, counting from 1. The default is 1."}},
          INT, "(to_find: str, within: str, start_num: int = 1) -> int",
          "(engine, row_count, to_find, within, start_num=1)");
    // Same arguments and counting as FIND2, with case ignored: "B" in "abc" gives 1.
    c.row("TEXT", "SEARCH2",
          "(Python Style) Returns the position of one text within another, counting from 0 and ignoring case; the "
          "search runs from Start Pos (0 unless given) to End Pos (none unless given: the end of the text). Use "
          "FIND2 for a case-sensitive search.",
          "", none,
          {{"!Find", TXT, "The text you want to find. (Cannot be a column)"},
           {"!Within", TXT, "The text that holds the text you want to find."},
           {"Start Pos", INT, "The position at which the search starts, counting from 0. The default is 0."},
           {"End Pos", INT, "The position at which the search ends. The default is none, the end of the text."}},
          INT, "(find: str, within: str, start_pos: int = 0, end_pos=None) -> int",
          "(engine, row_count, find, within, start_pos=0, end_pos=None)");
    c.row("TEXT", "EXACT", "Returns True if two texts are exactly the same, letter case included, else False.", "",
          xl("EXACT"), {{"!Text 1", TXT, "The first text."}, {"!Text 2", TXT, "The second text."}}, BOOL,
          "(t1: str, t2: str) -> bool", "(engine, row_count, t1, t2)");
    c.row("TEXT", "T", "Returns the text that the value holds.", "", xl("T"),
          {{"!Text", TXT, "The value you want to test."}}, TXT, T1, nullptr);
    c.row("TEXT", "UPPER", "Converts a text to upper case.", "", xl("UPPER"),
          {{"!Text", TXT, "The text you want converted to upper case."}}, TXT, T1, F1);
    c.row("TEXT", "LOWER", "Converts a text to lower case.", "", xl("LOWER"),
          {{"!Text", TXT, "The text you want converted to lower case."}}, TXT, "(n: str) -> str", F1);
    // "ab" repeated 3 times gives "ababab". The text carries no number flag and the count does.
    c.row("TEXT", "REPT", "Repeats a text a given number of times.", "", xl("REPT"),
          {{"!Text", TXT, "The text you want to repeat."}, {"!Number", INT, "The number of times to repeat it."}}, TXT,
          "(t: str, n: int) -> str", "(engine, row_count, t, n: int) -> str");
    // The ignore-empty flag stands between the delimiter and the texts in the signature but not in
    // the parameter list; only the description tells users of it. With "-", True, "a", an empty
    // text and "b" the result is "a-b".
    c.row("TEXT", "TEXTJOIN",
          "(Excel Style) Joins texts with a delimiter between each of them; when the ignore-empty flag that follows "
          "the delimiter is True, empty texts are left out.",
          "", xl("TEXTJOIN"),
          {{"!Delimiter", TXT, "The text to put between the joined texts."}, {"*Text", TXT, "The texts to join."}}, TXT,
          "(delimiter: str, ignore_empty: bool, *args: str) -> str", nullptr);
    // There is no separate delimiter, so a call repeats it between the texts: "a", "-", "b" gives
    // "a-b".
    c.row("TEXT", "TEXTJOIN2",
          "(Python Style) Joins the texts it is given into one text; any delimiters are among those texts.", "", none,
          {{"*Text", TXT, "The texts to join, delimiters included."}}, TXT, "(*args) -> str",
          "(engine, row_count, *args)");
    c.row("TEXT", "TEXTCONCAT", "Joins the texts it is given into one text.", "", none,
          {{"*Text", TXT, "The texts to join."}}, TXT, "(*args) -> str", "(engine, row_count, *args)");
    // Replaces by position: "abcdef" with 2, 3 and "X" loses "bcd" and gives "aXef". The new text
    // may be shorter or longer than the part it replaces. REPLACE2 below replaces by content
    // instead.
    c.row("TEXT", "REPLACE",
          "(Excel Style) Replaces part of a text: a number of characters starting at a position are replaced by a "
          "new text.",
          "", xl("REPLACE"),
          {{"!Text", TXT, "The text in which you want to replace characters."},
           {"!Start Num", INT, "The position of the first character to replace, counting from 1."},
           {"!Num Chars", INT, "The number of characters to replace."},
           {"!New Text", TXT, "The text that takes their place."}},
          TXT, "(t: str, start_num: int, num_chars: int, new_text: str) -> str", nullptr);
    // Both signatures accept max_count, which the parameter list does not offer. The old and new
    // texts are fixed for the whole column.
    c.row("TEXT", "REPLACE2", "(Python Style) Replaces each occurrence of one text in a text by another text.", "",
          none,
          {{"!Text", TXT, "The text to change."},
           {"!Old Text", TXT, "The text to replace. (Cannot be a column)"},
           {"!New Text", TXT, "The text that takes its place. (Cannot be a column)"}},
          TXT, "(t: str, old: str, new: str, max_count=None) -> str",
          "(engine, row_count, col, old: str, new: str, max_count=None)");
    // format_ignored is there so that a formula copied from a spreadsheet with its second argument
    // still binds; the catalogue lists only the value.
    c.row("TEXT", "TEXT", "Converts a value to text. The spreadsheet's optional format argument is ignored.", "",
          xl("TEXT"), {{"!Value", ANY, "The value you want to convert."}}, TXT, "(x: str, format_ignored=None) -> str",
          "(engine, row_count, col, format_ignored=None)");
    c.row("TEXT", "STR", "(Python Style) Converts a value to text, as the language's str() does.", "", none,
          {{"!Value", ANY, "The value you want to convert."}}, TXT, "(t) -> str", F1);
    // Instance Num counts occurrences from 1, and its default of 0 stands for every one: in
    // "a-b-c", "-" replaced by "+" gives "a+b+c", and with 2 gives "a-b+c". This version is
    // row-wise only; SUBSTITUTE2 has the whole-column form but no choice of occurrence.
    c.row("TEXT", "SUBSTITUTE",
          "(Excel Style) Substitutes a new text for an old text in a text: the occurrence that Instance Num gives "
          "or, without it, every occurrence.",
          "", xl("SUBSTITUTE"),
          {{"!Text", TXT, "The text in which you want to substitute."},
           {"!Old Text", TXT, "The text you want to replace."},
           {"!New Text", TXT, "The text that takes its place."},
           {"Instance Num", INT, "Which occurrence to replace; without it, every occurrence is replaced."}},
          TXT, "(text: str, old_text: str, new_text: str, instance_num: int = 0) -> str", nullptr);
    c.row("TEXT", "SUBSTITUTE2", "(Python Style) Replaces each occurrence of one text in a text by another text.", "",
          none,
          {{"!Text", TXT, "The text to change."},
           {"!Old Text", TXT, "The text to replace. (Cannot be a column)"},
           {"!New Text", TXT, "The text that takes its place. (Cannot be a column)"}},
          TXT, "(t: str, old: str, new: str) -> str", "(engine, row_count, t, old, new)");
    // Code 65 gives "A". CODE below goes the other way but is row-wise only.
    c.row("TEXT", "CHAR", "Returns the character of a code number.", "", xl("CHAR"),
          {{"!Number", INT, "A number from 1 to 255 giving the character you want."}}, TXT, "(n: int) -> str", F1);
    c.row("TEXT", "CODE", "Returns the code number of the first character of a text.", "", xl("CODE"),
          {{"!Text", TXT, "The text whose first character's code you want."}}, INT, "(t: str) -> int", nullptr);
    c.row("TEXT", "UNICHAR", "Returns the Unicode character of a code point.", "", xl("UNICHAR"),
          {{"!Number", INT, "The Unicode code point of the character you want."}}, TXT, "(n: int) -> str", F1);
    c.row("TEXT", "UNICODE", "Returns the Unicode code point of the first character of a text.", "", xl("UNICODE"),
          {{"!Text", TXT, "The text whose first character's code point you want."}}, INT, "(t: str) -> int", nullptr);
    // Padding goes on the left: "7" with a width of 3 and "0" gives "007". A text already as wide
    // as asked has nothing added, as the width is a minimum.
    c.row("TEXT", "RJUST",
          "Pads a text on the left with a fill character up to a width, so that the text is right-justified.", "",
          pds("Series.str.rjust"),
          {{"!Text", TXT, "The text to pad."},
           {"!Width", INT, "The smallest width of the result."},
           {"!Fillchar", TXT, "The character to pad with."}},
          TXT, "(args: str, width, fillchar) -> str", "(engine, row_count, col, width, fillchar)");
    // The pattern is read as a regular expression, so a bare dot matches any character; a literal
    // dot has to be escaped.
    c.row("TEXT", "CONTAINS", "Returns True if a pattern or regular expression occurs in the text.", "",
          pds("Series.str.contains"),
          {{"!Text", TXT, "The text to test."},
           {"!Pat", TXT, "A character sequence or a regular expression. (Cannot be a column)"}},
          BOOL, "(args: str, pat) -> bool", "(engine, row_count, col, pat)");
    // Padding goes on the right: "7" with a width of 3 and "0" gives "700".
    c.row("TEXT", "LJUST",
          "Pads a text on the right with a fill character up to a width, so that the text is left-justified.", "",
          pds("Series.str.ljust"),
          {{"!Text", TXT, "The text to pad."},
           {"!Width", INT, "The smallest width of the result."},
           {"!Fillchar", TXT, "The character to pad with."}},
          TXT, "(args: str, width, fillchar) -> str", "(engine, row_count, col, width, fillchar)");
    // One of the few rows with a worked example for users. It shows the difference from RJUST with
    // "0", which would put the zeros before the sign and give "00-7".
    c.row("TEXT", "ZFILL", "Pads a text on the left with zeros up to a width.",
          "ZFILL('-7', 4) = '-007': '0' characters go in front of the text until it is as wide as asked, a "
          "leading sign staying in front of the zeros.",
          pds("Series.str.zfill"),
          {{"!Text", TXT, "The text to pad."}, {"!Width", INT, "The smallest width of the result."}}, TXT,
          "(args: str, width: int) -> str", "(engine, row_count, col, width)");
    // "abcdef" with 1, 5 and 2 takes positions 1 and 3 and gives "bd"; position 5 is the stop and
    // is left out.
    c.row("TEXT", "SLICE",
          "Returns a slice of a text, from a start to a stop position, taking every step-th character.", "",
          pds("Series.str.slice"),
          {{"!Text", TXT, "The text to slice."},
           {"!Start", INT, "The position where the slice starts, counting from 0."},
           {"!Stop", INT, "The position where the slice stops, not included."},
           {"!Step", INT, "The step between the characters taken."}},
          TXT, "(args: str, start, stop, step) -> str", "(engine, row_count, col, start, stop, step)");
    // "abcdef" with 1, 3 and "X" replaces "bc" and gives "aXdef". The second number is a stop
    // position here, where REPLACE takes a count of characters.
    c.row("TEXT", "SLICE_REPL", "Replaces a slice of a text, from a start to a stop position, by another text.", "",
          pds("Series.str.slice_replace"),
          {{"!Text", TXT, "The text to change."},
           {"!Start", INT, "The position where the slice starts, counting from 0."},
           {"!Stop", INT, "The position where the slice stops, not included."},
           {"!Repl", TXT, "The text that replaces the slice. (Cannot be a column)"}},
          TXT, "(args: str, start, stop, repl) -> str", "(engine, row_count, col, start, stop, repl)");
    // Joins RJUST and LJUST in one function through Side, which names where the fill goes: "left"
    // pads like RJUST, "right" like LJUST.
    c.row("TEXT", "PAD", "Pads a text with a fill character up to a width, on its left, its right or both sides.", "",
          pds("Series.str.pad"),
          {{"!Text", TXT, "The text to pad."},
           {"!Width", INT, "The smallest width of the result."},
           {"!Side", TXT, "The side to pad: left, right or both."},
           {"!Fillchar", TXT, "The character to pad with."}},
          TXT, "(args: str, width, side, fillchar) -> str", "(engine, row_count, col, width, side, fillchar)");
    // Takes a pattern like CONTAINS. "an" occurs 2 times in "banana".
    c.row("TEXT", "COUNTT", "Counts the occurrences of a pattern in a text.", "", pds("Series.str.count"),
          {{"!Text", TXT, "The text to search."}, {"!CountS", TXT, "The pattern to count. (Cannot be a column)"}}, INT,
          "(args: str, counts) -> int", "(engine, row_count, col, counts)");
    c.row("TEXT", "STARTSWITH", "Returns True if the text starts with the given text.", "",
          pds("Series.str.startswith"),
          {{"!Text", TXT, "The text to test."},
           {"!Startswith", TXT, "The text it should start with. (Cannot be a column)"}},
          BOOL, "(args: str, startswith) -> bool", "(engine, row_count, col, startswith)");
    c.row(
        "TEXT", "ENDSWITH", "Returns True if the text ends with the given text.", "", pds("Series.str.endswith"),
        {{"!Text", TXT, "The text to test."}, {"!Endswith", TXT, "The text it should end with. (Cannot be a column)"}},
        BOOL, "(args: str, endswith) -> bool", "(engine, row_count, col, endswith)");
    // The second text is a set of characters and not a prefix: "xyxab" with "xy" gives "ab", since
    // each leading x or y is removed whatever their order.
    c.row("TEXT", "LTRIM", "Removes the given characters from the start of a text.", "", pds("Series.str.lstrip"),
          {{"!Text", TXT, "The text to trim."}, {"!To_strip", TXT, "The characters to remove. (Cannot be a column)"}},
          TXT, "(args: str, to_strip) -> str", "(engine, row_count, col, to_strip)");
    // The same set rule at the other end: "abxyx" with "xy" gives "ab".
    c.row("TEXT", "RTRIM", "Removes the given characters from the end of a text.", "", pds("Series.str.rstrip"),
          {{"!Text", TXT, "The text to trim."}, {"!To_strip", TXT, "The characters to remove. (Cannot be a column)"}},
          TXT, "(args: str, to_strip) -> str", "(engine, row_count, col, to_strip)");
    // TEXTCONCAT above and CONCATENATE below describe the same joining. Each name is a member of
    // its own and needs its own pair of bodies in the tables.
    c.row("TEXT", "CONCAT", "Joins the texts it is given into one text.", "", xl("CONCAT"),
          {{"*Text", TXT, "The texts to join."}}, TXT, "(*args: str) -> str", "(engine, row_count, *args)");
    c.row("TEXT", "CONCATENATE", "Joins two or more texts into one text.", "", xl("CONCATENATE"),
          {{"*Text", TXT, "The texts to join."}}, TXT, "(*args) -> str", "(engine, row_count, *args)");
    c.row("TEXT", "ISTEXT", "Returns True if the value is a text.", "", xl_is, {{"!Value", ANY, "The value to test."}},
          BOOL, "(t: Any) -> bool", nullptr);
    c.row("TEXT", "ISNONTEXT", "Returns True if the value is not a text.", "", xl_is,
          {{"!Value", ANY, "The value to test."}}, BOOL, "(t: Any) -> bool", nullptr);
    c.row("TEXT", "ISBLANK", "Returns True if the value is empty.", "", xl_is, {{"!Value", ANY, "The value to test."}},
          BOOL, "(t)", F1);
    c.row("TEXT", "TYPE", "Returns the type of a value.", "", xl("TYPE"),
          {{"!Value", ANY, "The value whose type you want."}}, TXT, "(t: Any) -> str", nullptr);
}

// Conditions and Any values are not number types, so most flags in this group are false; the step
// of IS_NTH_ELEMENT is an Integer and is flagged. The comparison rows mirror the Python operators
// named in their descriptions.
void logic_rows(Catalogue &c) {
    c.row("LOGIC", "IF", "Returns one value when a condition is True and another when it is False.", "", xl("IF"),
          {{"!Logic", BOOL, "The condition to test."},
           {"!If True", ANY, "The value returned when the condition is True."},
           {"!If False", ANY, "The value returned when the condition is False."}},
          ANY, "(logic: bool, if_true: Any, if_false: Any) -> Any", "(engine, row_count, logic, if_true, if_false)");
    // Takes any count of conditions in both forms; in the whole-column form each argument after
    // the row count is one condition.
    c.row("LOGIC", "AND", "Returns True when all of its arguments are True.", "", xl("AND"),
          {{"*Condition", BOOL, "The conditions to test."}}, BOOL, "(*args: bool) -> bool",
          "(engine, row_count, *args)");
    c.row("LOGIC", "OR", "Returns True when any of its arguments is True.", "", xl("OR"),
          {{"*Condition", BOOL, "The conditions to test."}}, BOOL, "(*args: bool) -> bool",
          "(engine, row_count, *args)");
    c.row("LOGIC", "ISERR", "Added for Excel formula compatibility, please do not use directly. Always returns False",
          "", xl_is, {{"*Input", ANY, "Ignored"}}, ANY, "(*args) -> bool", nullptr);
    c.row("LOGIC", "ISERROR", "Added for Excel formula compatibility, please do not use directly. Always returns False",
          "", xl_is, {{"*Input", ANY, "Ignored"}}, ANY, "(*args) -> bool", nullptr);
    c.row("LOGIC", "ISLOGICAL", "Returns True when the value is a logical value, True or False.", "", xl_is,
          {{"Value", ANY, "The value to test."}}, BOOL, "(x) -> bool", "(engine, row_count, x)");
    c.row("LOGIC", "IS_NTH_ELEMENT", "Returns True for every nth row of a column, counting from the first row.", "",
          none, {{"!Col", ANY, "The column to mark."}, {"!Value", INT, "The step n between the marked rows."}}, BOOL,
          "(col, nth)", "(engine, row_count, col, nth)");
    c.row("LOGIC", "NA", "Returns the empty value (None).", "", xl("NA"), {}, ANY, "()", F0);
    // Only None is replaced: None with 0 gives 0, and 5 with 0 stays 5. The whole-column signature
    // is annotated with AllEngineTypes, a name that define_imports puts into the module.
    c.row("LOGIC", "IFNA",
          "(Excel compatibility) Returns the second value when the first value is None (the spreadsheet tests for "
          "its #N/A error value instead), else the first value.",
          "", xl("IFNA"),
          {{"!Value", ANY, "The value to test."}, {"!Value If None", ANY, "The value returned when it is None."}}, ANY,
          "(value, value_if_none)", "(engine, row_count, df: AllEngineTypes, value_if_none)");
    c.row("LOGIC", "NOT", "Reverses a logical value: True becomes False and False becomes True.", "", xl("NOT"),
          {{"!Value", BOOL, "The logical value to reverse."}}, BOOL, "(v: bool) -> bool", F1);
    c.row("LOGIC", "TRUE", "Returns the logical value True.", "", xl("TRUE"), {}, BOOL, "() -> bool", F0);
    c.row("LOGIC", "FALSE", "Returns the logical value False.", "", xl("FALSE"), {}, BOOL, "() -> bool", F0);
    // The arguments are typed Any, so neither is flagged as a number, even when a formula compares
    // two numeric columns. The same holds for the other comparison rows below.
    c.row("LOGIC", "IS_EQUAL", "Returns True when the two values are equal. The operator == does the same.", "",
          pds("DataFrame.eq"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    c.row("LOGIC", "IS_UNEQUAL", "Returns True when the two values differ. The operator != does the same.", "",
          pds("DataFrame.ne"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    c.row("LOGIC", "IS_LT_OR_EQ",
          "Returns True when the first value is less than or equal to the second. The operator <= does the same.", "",
          pds("DataFrame.le"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    c.row("LOGIC", "IS_GT_OR_EQ",
          "Returns True when the first value is greater than or equal to the second. The operator >= does the "
          "same.",
          "", pds("DataFrame.ge"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    c.row("LOGIC", "IS_GREATER_THAN",
          "Returns True when the first value is greater than the second. The operator > does the same.", "",
          pds("DataFrame.gt"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    c.row("LOGIC", "IS_LESS_THAN",
          "Returns True when the first value is less than the second. The operator < does the same.", "",
          pds("DataFrame.lt"), {{"!Value1", ANY, "The first value."}, {"!Value2", ANY, "The second value."}}, BOOL,
          "(col1, col2) -> bool", F2);
    // With more than two arguments this counts the True ones: three of them give True, two give
    // False.
    c.row("LOGIC", "XOR",
          "Returns the exclusive or of its arguments: True when an odd number of them are True. Needs at least 2 "
          "parameters.",
          "", xl("XOR"), {{"*Value", BOOL, "The logical values to combine."}}, BOOL, "(*args: bool) -> bool",
          "(engine, row_count, *args)");
}

// Dates are typed DateTime, which is not a number type, so only plain Integer or Decimal arguments
// and results are flagged here. Several functions share one spreadsheet help page, for example the
// three EDATE variants.
void datetime_rows(Catalogue &c) {
    c.row("DATETIME", "DATE", "Returns the date of a year, a month and a day.", "", xl("DATE"),
          {{"!Year", INT, ""}, {"!Month", INT, ""}, {"!Day", INT, ""}}, DT,
          "(year: int, month: int, day: int) -> datetime", "(engine, row_count, year, month, day)");
    // 4, 30 and 0 give 2000-01-01 04:30:00. The fixed date means that two results compare by their
    // time of day alone.
    c.row("DATETIME", "TIME",
          "Returns the time of an hour, a minute and a second, as a date-time on the date 2000-01-01 (the "
          "spreadsheet's TIME gives a bare time).",
          "", xl("TIME"), {{"!Hour", INT, ""}, {"!Minute", INT, ""}, {"!Second", INT, ""}}, DT,
          "(hour: int, minute: int, second: int) -> datetime", "(engine, row_count, hour, minute, second)");
    c.row("DATETIME", "YEAR", "Returns the year of a date.", "", xl("YEAR"),
          {{"!Date", DT, "The date whose year you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "MONTH", "Returns the month of a date, from 1 (January) to 12 (December).", "", xl("MONTH"),
          {{"!Date", DT, "The date whose month you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "DAY", "Returns the day of the month of a date, from 1 to 31.", "", xl("DAY"),
          {{"!Date", DT, "The date whose day you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "DAYS_IN_MONTH", "Returns the number of days of the month of a date.", "",
          pds("Series.dt.daysinmonth"), {{"!Date", DT, "The date whose month you want."}}, INT, "(t) -> int", F1);
    // The upper end of 366 is reached on 31 December of a leap year such as 2000.
    c.row("DATETIME", "DAY_OF_YEAR", "Returns the day of the year of a date, from 1 to 366.", "",
          pds("Series.dt.dayofyear"), {{"!Date", DT, "The date whose day of the year you want."}}, INT, "(t) -> int",
          F1);
    // Counts from Monday as 0, so 2000-01-01, a Saturday, gives 5.
    c.row("DATETIME", "DAY_OF_WEEK", "Returns the day of the week of a date, from Monday 0 to Sunday 6.", "",
          pds("Series.dt.dayofweek"), {{"!Date", DT, "The date whose day of the week you want."}}, INT, "(t) -> int",
          F1);
    c.row("DATETIME", "WEEK_OF_YEAR", "Returns the week of the year of a date.", "", pds("Series.dt.weekofyear"),
          {{"!Date", DT, "The date whose week you want."}}, INT, "(t) -> int", "(engine, row_count, col) -> int");
    c.row("DATETIME", "HOUR", "Returns the hour of a time, from 0 to 23.", "", xl("HOUR"),
          {{"!Time", DT, "The time whose hour you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "MINUTE", "Returns the minute of a time, from 0 to 59.", "", xl("MINUTE"),
          {{"!Time", DT, "The time whose minute you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "SECOND", "Returns the second of a time, from 0 to 59.", "", xl("SECOND"),
          {{"!Time", DT, "The time whose second you want."}}, INT, "(t) -> int", F1);
    // Follows the calendar's century rule: 2000 is a leap year, 1900 is not.
    c.row("DATETIME", "IS_LEAP_YEAR", "Returns True when the date falls in a leap year.", "",
          pds("Period.is_leap_year"), {{"!Time", DT, "The date to test."}}, BOOL, "(t) -> bool", F1);
    c.row("DATETIME", "MONTH_NAME", "Returns the name of the month of a date.", "", pds("Series.dt.month_name"),
          {{"!Time", DT, "The date whose month you want."}}, TXT, "(t) -> str", F1);
    c.row("DATETIME", "DAY_NAME", "Returns the name of the day of the week of a date.", "", pds("Series.dt.day_name"),
          {{"!Time", DT, "The date whose day you want."}}, TXT, "(t) -> str", F1);
    c.row("DATETIME", "MILLISECOND", "Returns the milliseconds of a time, from 0 to 999.", "", xl("SECOND"),
          {{"!Time", DT, "The time whose milliseconds you want."}}, INT, "(t) -> int", F1);
    c.row("DATETIME", "NOW", "Returns the current date and time.", "", xl("NOW"), {}, DT, "() -> datetime", F0);
    c.row("DATETIME", "TODAY", "Returns the current date.", "", xl("TODAY"), {}, DT, "() -> datetime", F0);
    // The day number in the example is the count of days from 1899-12-30 to the date, which is how
    // spreadsheet day numbers work for dates from March 1900 on. The quotes of the default format
    // are escaped because the signature is itself Python text inside a C++ literal.
    c.row("DATETIME", "DATEVALUE",
          "(Excel compatibility) Converts a date written as text to a day number, counting days as the spreadsheet "
          "does.",
          "DATEVALUE('2000-01-01') = 36526", xl("DATEVALUE"),
          {{"!Date", TXT, ""},
           {"Date Format", TXT,
            "The format of the date text; the spreadsheet's version of the function has no such parameter. The "
            "default is %Y-%m-%d %H:%M:%S."}},
          INT, "(s: str, date_format: str = \"%Y-%m-%d %H:%M:%S\") -> int", nullptr);
    // Half past four is 4.5 hours, and 4.5 / 24 gives the 0.1875 of the example. The text argument
    // is not flagged as a number, the result is.
    c.row("DATETIME", "TIMEVALUE", "(Excel compatibility) Converts a time written as text to a fraction of a day.",
          "TIMEVALUE('04:30') = 0.1875", xl("TIMEVALUE"), {{"!Time", TXT, ""}}, DEC, "(s: str) -> Union[int, float]",
          nullptr);
    // The start date comes first and the count second, and only the count is flagged as a number.
    // 2000-03-15 with -2 gives 2000-01-15.
    c.row("DATETIME", "EDATE_M", "Returns the date that lies a number of months before or after a start date.", "",
          xl("EDATE"),
          {{"!Start Date", DT, ""}, {"!Month", INT, "The number of months to add; a negative number goes back."}}, DT,
          "(dt: datetime, m: int) -> datetime", "(engine, row_count, dt, m)");
    c.row("DATETIME", "EDATE_Y", "Returns the date that lies a number of years before or after a start date.", "",
          xl("EDATE"),
          {{"!Start Date", DT, ""}, {"!Year", INT, "The number of years to add; a negative number goes back."}}, DT,
          "(t, y: int) -> datetime", "(engine, row_count, dt, y)");
    c.row("DATETIME", "EDATE_D", "Returns the date that lies a number of days before or after a start date.", "",
          xl("EDATE"),
          {{"!Start Date", DT, ""}, {"!Day", INT, "The number of days to add; a negative number goes back."}}, DT,
          "(t, d: int) -> datetime", "(engine, row_count, dt, d)");
    // The later date comes first, as in the spreadsheet: 2000-01-31 and 2000-01-01 give 30, and
    // swapping them would reverse the sign.
    c.row("DATETIME", "DAYS", "Returns the number of days between two dates.", "", xl("DAYS"),
          {{"!End date", DT, "The later date."}, {"!Start date", DT, "The earlier date."}}, INT,
          "(dt_end: datetime, dt_start: datetime) -> int", "(engine, row_count, dt_end, dt_start)");
}

// No row here gives a whole-column signature, so the group adds only row-wise members. All of them
// carry the category text "STATISTICS", the one that makes row() withhold the number flags.
void stats_rows(Catalogue &c) {
// Signatures used only in this function and undefined at its end, so the names do not leak into
// later code. The three differ in annotations alone: all take any count of arguments.
#define STAT_ARGS "(*args: " NUM ") -> " NUM
#define STAT_BOOL "(*args: Union[int, float, bool]) -> " NUM
#define STAT_NORET "(*args: " NUM ")"
    c.row("STATISTICS", "MAX", "Returns the largest of the values.", "", xl("MAX"), {{"!Value", ID, ""}}, ID, STAT_ARGS,
          nullptr);
    // Booleans take part by value: False, 0.5 and True are compared as 0, 0.5 and 1, and give 1.
    c.row("STATISTICS", "MAXA", "Returns the largest of the values, False counting as 0 and True as 1.", "", xl("MAXA"),
          {{"*Value", IDB, "The values to compare, booleans included."}}, DEC, "(*args)", nullptr);
    c.row("STATISTICS", "MIN", "Returns the smallest of the values.", "", xl("MIN"), {{"*Value", ID, ""}}, ID,
          STAT_ARGS, nullptr);
    c.row("STATISTICS", "MINA", "Returns the smallest of the values, False counting as 0 and True as 1.", "",
          xl("MINA"), {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    // K is the last of the arguments in *args, after however many values there are: 4, 9, 7 and
    // then 1 gives 9, the largest of the first three. Value 1 and Value 2 are only placeholders,
    // as the appended note tells users.
    c.row("STATISTICS", "LARGE", "Returns the k-th largest of the values." FIXED_AFTER, "", xl("LARGE"),
          {{"!Value 1", ID, ""},
           {"Value 2", ID, ""},
           {"!K", INT, "The position of the value, counted from the largest."}},
          ID, STAT_ARGS, nullptr);
    // Same layout as LARGE, with K last: 4, 9, 7 and then 1 gives 4.
    c.row("STATISTICS", "SMALL", "Returns the k-th smallest of the values." FIXED_AFTER, "", xl("SMALL"),
          {{"!Value 1", ID, ""},
           {"Value 2", ID, ""},
           {"!K", INT, "The position of the value, counted from the smallest."}},
          ID, STAT_ARGS, nullptr);
    // Order counts and no object is used twice: 2 chosen from 5 gives 5 * 4 = 20.
    c.row("STATISTICS", "PERMUT",
          "Returns the number of permutations of a number of objects chosen from a set of objects.", "", xl("PERMUT"),
          {{"!Number", INT, "The number of objects."},
           {"!Number chosen", INT, "The number of objects in each permutation."}},
          INT, "(x: int, y: int) -> int", nullptr);
    // An object may be used again, so 2 chosen from 5 gives 5 * 5 = 25, against 20 for PERMUT.
    c.row("STATISTICS", "PERMUTATIONA",
          "Returns the number of permutations, repetitions allowed, of a number of objects chosen from a set of "
          "objects.",
          "", xl("PERMUTATIONA"),
          {{"!Number", INT, "The number of objects."},
           {"!Number chosen", INT, "The number of objects in each permutation."}},
          INT, "(x: int, y: int) -> int", nullptr);
    c.row("STATISTICS", "AVERAGE", "Returns the average (arithmetic mean) of the values.", "", xl("AVERAGE"),
          {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "AVERAGEA", "Returns the average of the values, False counting as 0 and True as 1.", "",
          xl("AVERAGEA"), {{"*Value", IDB, ""}}, DEC, "(*args)", nullptr);
    c.row("STATISTICS", "MODE", "Returns the most frequent of the values.", "", xl("MODE"), {{"*Value", ID, ""}}, ID,
          STAT_NORET, nullptr);
    // The catalogue name has an underscore, which goes into the member name kvt_mode_sngl, while
    // the help page needs the dotted spreadsheet name. The other rows with a suffix such as _INC,
    // _EXC, _S or _P follow the same split.
    c.row("STATISTICS", "MODE_SNGL", "Returns the most frequent of the values, a single value.", "", xl("MODE.SNGL"),
          {{"*Value", ID, ""}}, ID, STAT_NORET, nullptr);
    // The count divided by the sum of the reciprocals: 1, 2 and 4 give 3 / 1.75, about 1.714.
    c.row("STATISTICS", "HARMEAN", "Returns the harmonic mean of the values.", "", xl("HARMEAN"), {{"*Value", ID, ""}},
          ID, STAT_NORET, nullptr);
    // K follows the values as the last argument. By the spreadsheet's inclusive rule the smallest
    // value sits at 0 and the largest at 1, so for 1, 2, 3, 4 a K of 0.25 gives 1 + 0.25 * 3 =
    // 1.75.
    c.row("STATISTICS", "PERCENTILE", "Returns the k-th percentile of the values, k in 0..1 inclusive." FIXED_AFTER, "",
          xl("PERCENTILE"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!K", DEC, "The percentile, a value in 0..1 inclusive."}}, ID,
          STAT_NORET, nullptr);
    c.row("STATISTICS", "PERCENTILE_INC", "Returns the k-th percentile of the values, k in 0..1 inclusive." FIXED_AFTER,
          "", xl("PERCENTILE.INC"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!K", DEC, "The percentile, a value in 0..1 inclusive."}}, ID,
          STAT_NORET, nullptr);
    // The exclusive rule places K at position K * (n + 1) among the sorted values. For 1, 2, 3, 4
    // a K of 0.25 is position 1.25 and gives 1.25, against 1.75 by the inclusive rule, so the two
    // are not interchangeable on short lists.
    c.row("STATISTICS", "PERCENTILE_EXC", "Returns the k-th percentile of the values, k in 0..1 exclusive." FIXED_AFTER,
          "", xl("PERCENTILE.EXC"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!K", DEC, "The percentile, a value in 0..1 exclusive."}}, ID,
          STAT_NORET, nullptr);
    // Quart is a quarter count and not a fraction: 1 stands for the percentile 0.25, 2 for the
    // median and 4 for the largest value. It is the last argument, after the values.
    c.row("STATISTICS", "QUARTILE", "Returns the quartile of the values." FIXED_AFTER, "", xl("QUARTILE"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!Quart", INT, "Which quartile to return: 0, 1, 2, 3 or 4."}},
          ID, STAT_NORET, nullptr);
    c.row("STATISTICS", "QUARTILE_INC",
          "Returns the quartile of the values, from percentiles in 0..1 inclusive." FIXED_AFTER, "", xl("QUARTILE.INC"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!Quart", INT, "Which quartile to return: 0, 1, 2, 3 or 4."}},
          ID, STAT_NORET, nullptr);
    c.row("STATISTICS", "QUARTILE_EXC",
          "Returns the quartile of the values, from percentiles in 0..1 exclusive." FIXED_AFTER, "", xl("QUARTILE.EXC"),
          {{"!Value 1", ID, ""}, {"Value 2", ID, ""}, {"!Quart", INT, "Which quartile to return: 0, 1, 2, 3 or 4."}},
          ID, STAT_NORET, nullptr);
    // The number to rank comes first and the list after it, the reverse of LARGE and SMALL, where
    // the fixed argument is last.
    c.row("STATISTICS", "RANK", "Returns the rank of a number in a list of values.", "", xl("RANK"),
          {{"!Number", ID, ""}, {"*Value", ID, ""}}, ID, STAT_ARGS, nullptr);
    c.row("STATISTICS", "RANK_EQ",
          "Returns the rank of a number in a list of values; equal values share the top rank." FIXED_AFTER, "",
          xl("RANK.EQ"), {{"!Number", ID, ""}, {"*Value", ID, ""}}, ID, STAT_ARGS, nullptr);
    // For 2, 4, 6 and 8 the mean is 5, the deviations are 3, 1, 1 and 3, and the result is 2.
    c.row("STATISTICS", "AVEDEV", "Returns the average of the absolute deviations of the values from their mean.", "",
          xl("AVEDEV"), {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    // The sample form divides by one less than the count: 2, 4 and 6 have squared deviations
    // summing to 8, and 8 / 2 = 4 gives 2.
    c.row("STATISTICS", "STDEV", "Estimates the standard deviation from a sample.", "", xl("STDEV"),
          {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "STDEV_S", "Estimates the standard deviation from a sample.", "", xl("STDEV.S"),
          {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "STDEVA", "Estimates the standard deviation from a sample, False counting as 0 and True as 1.",
          "", xl("STDEVA"), {{"*Value", IDB, ""}}, DEC, STAT_BOOL, nullptr);
    // The population form divides by the count itself: for 2, 4 and 6 that is 8 / 3, whose root is
    // about 1.633, against 2 for STDEV.
    c.row("STATISTICS", "STDEVP", "Computes the standard deviation of the entire population.", "", xl("STDEVP"),
          {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "STDEV_P", "Computes the standard deviation of the entire population.", "", xl("STDEV.P"),
          {{"*Number", IDB, "The numbers of the population."}}, DEC, STAT_BOOL, nullptr);
    c.row("STATISTICS", "STDEVPA",
          "Computes the standard deviation of the entire population, False counting as 0 and True as 1.", "",
          xl("STDEVPA"), {{"*Value", IDB, ""}}, DEC, STAT_BOOL, nullptr);
    // The square of the sample standard deviation: 2, 4 and 6 give 4.
    c.row("STATISTICS", "VAR", "Estimates the variance from a sample.", "", xl("VAR"), {{"*Value", ID, ""}}, DEC,
          STAT_ARGS, nullptr);
    c.row("STATISTICS", "VAR_S", "Estimates the variance from a sample.", "", xl("VAR.S"), {{"*Value", ID, ""}}, DEC,
          STAT_ARGS, nullptr);
    c.row("STATISTICS", "VARA", "Estimates the variance from a sample, False counting as 0 and True as 1.", "",
          xl("VARA"), {{"*Value", IDB, ""}}, DEC, STAT_BOOL, nullptr);
    // The square of the population standard deviation: 2, 4 and 6 give 8 / 3, about 2.667.
    c.row("STATISTICS", "VARP", "Computes the variance of the entire population.", "", xl("VARP"), {{"*Value", ID, ""}},
          DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "VAR_P", "Computes the variance of the entire population.", "", xl("VAR.P"),
          {{"*Value", ID, ""}}, DEC, STAT_ARGS, nullptr);
    c.row("STATISTICS", "VARPA", "Computes the variance of the entire population, False counting as 0 and True as 1.",
          "", xl("VARPA"), {{"*Value", ID, ""}}, DEC, STAT_BOOL, nullptr);
#undef STAT_ARGS
#undef STAT_BOOL
#undef STAT_NORET
}

}  // namespace

// The names the members' annotations refer to.
void define_imports(nb::module_ &m) {
    // The class datetime, not the module of the same name; annotations such as "dt: datetime" in
    // EDATE_M mean the class.
    m.attr("datetime") = kit::import("datetime").attr("datetime");
    nb::object typing = kit::import("typing");
    m.attr("Union") = typing.attr("Union");
    m.attr("Any") = typing.attr("Any");
    // The signatures of get_column and get_column_n annotate their first parameter with pd, so the
    // module carries pandas under that short name.
    nb::object pd = kit::import("pandas");
    m.attr("pd") = pd;

    nb::object terms = kit::import("korvantacore.base_terms");
    // Tested by hand so that a base_terms without KVTEng raises ImportError, with the wording of a
    // Python from-import, and not the AttributeError that the plain attribute read below would
    // give.
    if (!nb::hasattr(terms, "KVTEng"))
        kit::raise(PyExc_ImportError, "cannot import name 'KVTEng' from 'korvantacore.base_terms'");
    m.attr("KVTEng") = terms.attr("KVTEng");

    // Named in the whole-column signature of IFNA.
    m.attr("AllEngineTypes") = kit::import("korvantacore.compute_backends").attr("AllEngineTypes");
}

// The order is fixed at both ends: the Catalogue has to index the bodies before any row, and its
// finish() has to come after the last row and helper. In between, the five groups set the order of
// arr_fn, with math first and statistics last.
void define_catalogue(nb::module_ &m) {
    // Declared before the catalogue, which holds a reference to it; locals are destroyed in
    // reverse order, so the reference stays valid throughout.
    kit::ClassBuilder cls(m, "WrangleC2");
    Catalogue c(cls);
    math_rows(c);
    text_rows(c);
    logic_rows(c);
    datetime_rows(c);
    stats_rows(c);
    // The three helpers go through add() directly: they get no entry in arr_fn, no kvt_ prefix and
    // no number flags, but their bodies are looked up and marked used like the others.
    c.add("get_column", "(pdx: pd, length, dtype, value)", true);
    c.add("get_column_n", "(pdx: pd, length, value)", true);
    c.add("get_pdx", "(engine: KVTEng)", true);
    // Runs before the class is completed, so an unclaimed body stops the load before cls.finish()
    // is reached.
    c.finish();
    cls.finish();
}

}  // namespace kvt::wrangle2
