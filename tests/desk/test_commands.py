"""The spreadsheet command script: lines, commands, operands and messages."""
import pytest

from korvantacore.foliodesk import WorksheetManager
from korvantacore.steps import StepParam as P
from korvantacore.steps import StepType as T


def parse(script):
    steps, messages = WorksheetManager.process_dp_commands(script)
    return [(s.step_type, {k.value: v for k, v in s.step_params.items()}) for s in steps], messages


def one(script):
    steps, messages = parse(script)
    assert len(steps) == 1
    return steps[0], messages


@pytest.mark.parametrize(
    "line, step",
    [
        ("Rename_Column(col[Price], col[Unit price])",
         (T.RENAME_COLUMN, {"FROM_COLUMN_NAME": "Price", "TO_COLUMN_NAME": "Unit price"})),
        ("col[Total] = x + 1", (T.RUN_FORMULA, {"NEW_COLUMN_NAME": "Total", "FORMULA_EXPRESSION": "x + 1"})),
        ("col[Total]=x + 1", (T.RUN_FORMULA, {"NEW_COLUMN_NAME": "Total", "FORMULA_EXPRESSION": "x + 1"})),
        ("col[T] x + 1", (T.RUN_FORMULA, {"NEW_COLUMN_NAME": "T", "FORMULA_EXPRESSION": "col[T] x + 1"})),
        ("Filter(Age > 30)", (T.RUN_FILTER, {"FILTER_EXPRESSION": "Age > 30"})),
        ("Filter(Filter(a) > 1)", (T.RUN_FILTER, {"FILTER_EXPRESSION": "a) > 1"})),
        ('Update(col[City] "go to sea" to "stay")',
         (T.UPDATE_VALUES, {"COLUMN_NAME": "City", "OLD_VALUE": "go to sea", "NEW_VALUE": "stay"})),
        ("Update(col[City] go to sea to stay)",
         (T.UPDATE_VALUES, {"COLUMN_NAME": "City", "OLD_VALUE": "go", "NEW_VALUE": "sea to stay"})),
        ('Update(col[City] "a to b" to c)',
         (T.UPDATE_VALUES, {"COLUMN_NAME": "City", "OLD_VALUE": "a to b", "NEW_VALUE": "c"})),
        ("Drop_Column(col[Age])", (T.DELETE_COLUMNS, {"COLUMN_LIST": ["Age"]})),
    ],
)
def test_commands(line, step):
    assert one(line) == (step, "")


def test_hide_column_deletes_and_says_so():
    assert one("Hide_Column(col[Age])") == (
        (T.DELETE_COLUMNS, {"COLUMN_LIST": ["Age"]}),
        "Deleting hidden column 'Age'. Remove this step if column is needed.\n")


@pytest.mark.parametrize(
    "script",
    ["", "\n\n", "# a comment\n\nInput_Columns(col[a], col[b])\n",
     "Input_Columns(col[a],\n    col[b],\n\tcol[c])\n"],
)
def test_nothing_to_do(script):
    assert parse(script) == ([], "")


def test_messages_and_line_numbers():
    script = ("# edits\n\nfilter(x)\n"
              "Reorder_Columns(col[B], col[A])\n"
              'Update(col[a] "1" to "2" and "3")\n'
              "col[x] = 1 +\n   2\n"
              "what\r\nelse\u2028")
    steps, messages = parse(script)
    assert steps == [(T.RUN_FORMULA, {"NEW_COLUMN_NAME": "x", "FORMULA_EXPRESSION": "1 +2"})]
    assert messages == (
        "Could not process line 3: filter(x)\n"
        "Reordering of columns as the below will be ignored:\ncol[B], col[A]\n"
        'Could not process no 5: Update(col[a] "1" to "2" and "3")\n  Too many " characters. Max 4 is supported\n'
        "Could not process line 7: what\n"
        "Could not process line 8: else\n"
    )


def test_continuation_behind_a_blank_line_takes_its_place():
    steps, messages = parse("x\n\n  y\nz\n")
    assert steps == [] and messages == ("Could not process line 1: x\nCould not process line 2: y\n"
                                        "Could not process line 3: z\n")
    assert parse("  lead\n")[1] == "Could not process line 1: lead\n"
    assert parse("a\n   \n")[1] == "Could not process line 1: a\n"


def test_steps_keep_script_order():
    steps, messages = parse("Drop_Column(col[a])\nnonsense\nFilter(b > 1)\nHide_Column(col[c])\n")
    assert [s[0] for s in steps] == [T.DELETE_COLUMNS, T.RUN_FILTER, T.DELETE_COLUMNS]
    assert messages.count("\n") == 2


def test_steps_are_plain():
    steps, _ = WorksheetManager.process_dp_commands("Filter(a > 1)")
    assert steps[0].run_on_node is None and list(steps[0].step_params) == [P.FILTER_EXPRESSION]
    with pytest.raises(TypeError, match="dp_content"):
        WorksheetManager.process_dp_commands(None)
