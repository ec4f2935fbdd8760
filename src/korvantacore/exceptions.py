"""Platform stand-in: the package's exception classes."""


# Worker processes: a script stops on the issues a worker reported
class ProcessExecutionError(Exception):
    pass
