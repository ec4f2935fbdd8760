"""Stand-in for the platform's toolbox module: shared helpers and error kinds."""

# --- access tokens


class UnauthorizedError(Exception):
    """An access token could not be obtained; the text is the one message given."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message
