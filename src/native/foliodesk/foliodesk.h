// The worksheet manager: WorksheetManager, the controller of one data tab.
// One unit per area of the class; each adds its operations to the class
// builder in the order the class defines them.
#pragma once

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::foliodesk {

// ---------------------------------------------------------------- neighbours (common.cpp)

// korvantacore.<module>.<name>, looked up at each call (a replaced
// collaborator is the one used).
nb::object neighbour(const char *module, const char *name);

inline nb::object op_result_cls() { return neighbour("base_terms", "OPResult"); }
inline nb::object core_def(const char *name) { return neighbour("base_terms", "CoreDef").attr(name); }
// The process-wide worker API manager (loaded on first use).
inline nb::object broker() { return neighbour("endpoint_broker", "endpoint_broker_glbl"); }
// StepType.<name> / StepParam.<name>.
nb::object step_type(const char *name);
nb::object step_param(const char *name);

// The class, once made (manager.cpp).
void set_manager_cls(nb::handle cls);
// The manager's class logger (WorksheetManager.logger, looked up at each call).
nb::object logger();
// logger.<level>(text); with exc_info the exception in flight is attached
// (call inside a catch block then). A line the logging has no memory for
// is dropped.
void log(const char *level, nb::handle text, bool exc_info = false);
// Whether the exception in flight is an allocation that failed (MemoryError,
// std::bad_alloc); call only inside a catch block.
bool out_of_memory_in_flight();

// OPResult(success=True) / OPResult(error=True, msg=...) and friends.
nb::object success_result(nb::handle msg = nb::handle());
// err: Err.get_err_traceback() of the exception in flight (inside a catch block).
nb::object err_traceback();

// ---------------------------------------------------------------- small helpers (common.cpp)

// str(a) + str(b) + ... ; none prints as "None".
nb::object cat(std::initializer_list<nb::handle> parts);
using kit::equals;
using kit::is_instance;
bool has_key(nb::handle mapping, nb::handle key);
bool starts_with(nb::handle text, nb::handle prefix);
bool ends_with(nb::handle text, const char *suffix);
nb::object get(nb::handle o, nb::handle name);
// The manager's worksheet, checked to be there (bare assertion otherwise).
nb::object folio_of(nb::handle self);
// Its data frame, checked likewise.
nb::object frame_of(nb::handle folio);
// len(o) of a sized object.
Py_ssize_t length(nb::handle o);
// The user's home folder as text.
nb::object home_text();
// A local path as the user gave it with a leading "~" read as the home folder
// (the rest kept as written, as a local load reads it); other values as they are.
nb::object in_home(nb::handle path);
// `rest` joined under `root` with no way out of it: a leading separator is
// taken relative to `root`, a climb out with ".." raises ValueError.
nb::object contained_path(nb::handle root, nb::handle rest, const char *what);
// Runs `work`; an ordinary failure (any Exception, not an interrupt or exit)
// is answered by `fail`, which runs inside the catch block, so the failure is
// the exception in flight there.
template <typename Work, typename Fail>
nb::object guarded(Work &&work, Fail &&fail) {
    try {
        return work();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fail();
    } catch (std::exception &) {
        return fail();
    }
}

// The configuration kinds of wire_base.
nb::object conf_kind(const char *name);

// ---------------------------------------------------------------- class areas

void add_object(kit::ClassBuilder &c);        // manager.cpp: object, results, activity log
void add_frames(kit::ClassBuilder &c);        // frames.cpp: data frame state and load metadata
void add_loading(kit::ClassBuilder &c);       // loading.cpp: local and worker loads
void add_running(kit::ClassBuilder &c);       // running.cpp: steps, prediction authorisation
void add_step_list(kit::ClassBuilder &c);     // frames.cpp: step list maintenance
void add_model_upload(kit::ClassBuilder &c);  // running.cpp
void add_statistics(kit::ClassBuilder &c);    // stats.cpp
void add_view_list(kit::ClassBuilder &c);     // frames.cpp: column view list
void add_profile(kit::ClassBuilder &c);       // running.cpp
void add_folio_files(kit::ClassBuilder &c);   // folio_files.cpp: saving and loading worksheet files
void add_exports(kit::ClassBuilder &c);       // exports.cpp: CSV, JSON, spreadsheet, re-import
void add_commands(kit::ClassBuilder &c);      // commands.cpp: the spreadsheet command script

// ---------------------------------------------------------------- shared operations

// manager.cpp
nb::object manager_success(nb::handle self, nb::handle msg, nb::handle details);
nb::object manager_error(nb::handle self, nb::handle msg, nb::handle details);
void add_sys_log_success(nb::handle self, nb::handle text);
void add_sys_log_err(nb::handle self, nb::handle text);
// timer.seconds_passed()
nb::object seconds_passed(nb::handle self);
void start_timer(nb::handle self);

// frames.cpp: the steps of a worksheet with outdated types renamed.
void migrate_steps(nb::handle folio);

// loading.cpp
nb::object create_socket_caller_if_needed(nb::handle self, nb::handle pool);

// csv_writer.cpp: writes `df` to the file at `path` in the bytes of
// df.to_csv(path, index=False, encoding="utf-8", lineterminator=line_end)
// (the platform's line end when none is given), natively for the kinds it
// reads; in a frame of one column a text of spaces and tabs alone is quoted
// (a reader skips its line as blank).
void write_csv(nb::handle df, nb::handle path, nb::handle line_end = nb::handle());

// The header line write_csv writes for `df`.
nb::object csv_header(nb::handle df, nb::handle line_end);
// The bytes of df.to_csv(index=False, encoding="utf-8", lineterminator=line_end)
// as a bytes object, made in memory for the kinds write_csv reads natively;
// an invalid object for the others.
nb::object csv_bytes(nb::handle df, nb::handle line_end);

// The line end a CSV export writes `df` with: the platform's, or "\r\n" where
// a text holds a carriage return, which the csv module then quotes (beside
// "\n" line ends it writes one bare, and a reader takes it for a line break).
nb::object csv_line_end(nb::handle df);
// The rows to_csv formats together (dates by the finest value among them) in
// a frame of `width` columns.
size_t csv_rows_per_block(size_t width);

// exports.cpp: the columns of a frame by position, each taken once and only
// where asked for, with the kinds of all of them: an export looks at a
// column several times, and taking one costs a small frame more than its rows.
class FrameColumns {
  public:
    explicit FrameColumns(nb::handle df);
    nb::handle frame() const { return df_; }
    size_t size() const { return taken_.size(); }
    nb::handle dtype(size_t i) const { return dtypes_[i]; }
    const nb::object &at(size_t i);

  private:
    nb::handle df_;
    std::vector<nb::object> dtypes_, taken_;
};

// json_writer.cpp: writes `df` to the file at `path` in the layout of
// df.to_json(path, date_format="epoch"), floats and Decimals with all their
// digits, and `record` (a JSON object, when not empty) first, under the key of
// the first column, whose own object then follows it; false, with nothing
// written, for a frame it leaves to to_json.
bool write_json(FrameColumns &df, nb::handle path, std::string_view record);

// exports.cpp: pandas' JSON text of `df` (to_json(date_format="epoch")).
nb::object pandas_json(nb::handle df);

// running.cpp: the prediction tokens of a worksheet's steps cleared.
void clear_tokens(nb::handle folio);

// folio_files.cpp: local paths of the LOAD and SAVE steps of a worksheet in
// home-folder form.
void replace_home_dir(nb::handle folio);

// ---------------------------------------------------------------- spreadsheet cells (sheet_values.cpp)

// A value to store in a spreadsheet cell; `text` marks a text that the
// library would store as a formula or an error value (see text_cell).
struct SheetValue {
    nb::object value;
    bool text = false;
    // the text a number cell is written with where the library's own (16
    // significant digits) would change the double: its shortest text
    nb::object digits = nb::object();
};

// Turns the frame's values into values the spreadsheet library stores as
// they are, and refuses (ValueError naming the column, the row and the value)
// a text no cell can hold. One object per export: it keeps each value type's
// kind.
class SheetValues {
  public:
    // The value for `value` of column `label` at exported row `row` (none for
    // the header).
    SheetValue operator()(nb::handle value, nb::handle label, nb::handle row);

  private:
    enum class Kind { Blank, Plain, Whole, Truth, Number, Moment, Text, Other };
    Kind kind_of(nb::handle value);
    std::vector<std::pair<nb::object, Kind>> kinds_;
};

// A write-only cell of `sheet` that holds `text` as a text.
nb::object text_cell(nb::handle cell_cls, nb::handle sheet, nb::handle text);
// A write-only cell of `sheet` that holds the number `value`, written with
// the text `digits`.
nb::object number_cell(nb::handle cell_cls, nb::handle sheet, nb::handle value, nb::handle digits);
// The cell of `sheet` for a SheetValue: the value itself where the library
// stores it as it is, else a text or number cell.
nb::object sheet_cell(nb::handle cell_cls, nb::handle sheet, const SheetValue &v);

}  // namespace kvt::foliodesk
