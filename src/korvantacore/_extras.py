"""Install hints for the package's extras: what a user runs to get a module
that one of them brings, added to the text of the error its absence raised."""


def install_hint(extra):
    """The command that installs the extra, with the package's own version bounds."""
    return f"pip install 'korvantacore[{extra}]'"


def with_extra(text, extra):
    """`text` followed by the extra to install."""
    return f"{text} (install the {extra} extra: {install_hint(extra)})"


def import_error(error, extra):
    """The import error `error` again, of its own type and naming the same
    module, its text followed by the extra to install; `error` is its cause."""
    again = type(error)(with_extra(error, extra), name=error.name, path=error.path)
    again.__cause__ = error
    return again
