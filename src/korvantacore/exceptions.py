"""Platform stand-in: the package's exception classes."""


# Worker processes: a script stops on the issues a worker reported
class ProcessExecutionError(Exception):
    pass


# Workflows (dag_builder): a workflow task that did not succeed on its worker
class TaskError(Exception):
    pass


# Local loads: a file whose first bytes mark it as no CSV text (an archive, a
# spreadsheet, a Parquet table, a PDF), whatever its name says
class NotCsvTextError(ValueError):
    pass


# Local loads: a CSV text whose lines the loads' reading would make into other
# rows than the file writes (its rows split at commas its header has none of,
# or every row wider than the header): the message names what the file holds
class CsvShapeError(ValueError):
    pass


# Local loads: bytes that are not text in the encoding read, named by the
# file's lines (`lines`: the first of them) rather than by a buffer's offset;
# `rest_is_text` where the rest of the file is text of it with characters past ASCII
class TextDecodeError(UnicodeDecodeError):
    def __str__(self):
        return self.reason
