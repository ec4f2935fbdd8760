"""Install hints for the package's extras: what a user runs to get a module
that one of them brings, added to the text of the error its absence raised."""


class MissingExtra(ImportError):
    """The install hint of an import error whose own type cannot carry it,
    chained before that error."""


def install_hint(extra):
    """The command that installs the extra, with the package's own version bounds."""
    return f"pip install 'korvantacore[{extra}]'"


def with_extra(text, extra):
    """`text` followed by the extra to install."""
    return f"{text} (install the {extra} extra: {install_hint(extra)})"


def import_error(error, extra):
    """The import error `error` naming the extra to install. Made again of its
    own type, naming the same module, with the hint in its text and `error` as
    its cause. A type that cannot be made so (a constructor that takes other
    arguments, or one that drops the text) keeps `error` itself, with a
    `MissingExtra` of the hinted text chained before it."""
    if install_hint(extra) in text_of(error):
        return error
    text = with_extra(error, extra)
    try:
        again = type(error)(text, name=error.name, path=error.path)
    except Exception:
        again = None
    if again is not None and install_hint(extra) in str(again):
        again.__cause__ = error
        return again
    hint = MissingExtra(text, name=error.name, path=error.path)
    hint.__cause__, hint.__context__ = error.__cause__, error.__context__
    hint.__suppress_context__ = error.__suppress_context__
    error.__cause__ = hint
    return error


def text_of(error):
    """The text of an import error with its install hint: its own, or that of
    the `MissingExtra` chained before it."""
    return str(error.__cause__ if isinstance(error.__cause__, MissingExtra) else error)
