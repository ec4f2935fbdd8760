"""Stand-ins for the region session and a region's console operations, with the
signatures and keyword use of the real ones."""


class StandInRegion:
    """A region with the secret, add-on and app-token operations' signatures,
    recording each call; answers come from `answers` (an exception is raised)."""

    def __init__(self, name, url="http://region.test"):
        self.name, self.url = name, url
        self.calls = []
        self.answers = {}

    def _op(self, op, **kwargs):
        self.calls.append((op, kwargs))
        answer = self.answers.get(op)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def get_secret(self, name, shared=None):
        if not isinstance(name, str):
            raise TypeError("name must be a str")
        return self._op("get_secret", name=name, shared=shared)

    def create_or_update_secret(self, name, key):
        return self._op("create_or_update_secret", name=name, key=key)

    def delete_secret(self, name):
        return self._op("delete_secret", name=name)

    @property
    def addon_list(self):
        return self._op("addon_list")

    def get_addon_session_token(self, url=None, key=None, addon=None, token=None):
        return self._op("get_addon_session_token", url=url, key=key, addon=addon, token=token)

    def get_app_api_session_token(self, api_url=None, app_id=None, for_upload=False, token=None, retry=3):
        return self._op("get_app_api_session_token", api_url=api_url, app_id=app_id, for_upload=for_upload,
                        token=token, retry=retry)


class StandInRegions:
    """The region session: a default and a current region, lookups counted."""

    def __init__(self):
        self.default = StandInRegion("default")
        self.current = self.default
        self.lookups = []

    def get_default_region(self):
        self.lookups.append("default")
        if isinstance(self.default, BaseException):
            raise self.default
        return self.default

    def current_region(self):
        self.lookups.append("current")
        if isinstance(self.current, BaseException):
            raise self.current
        return self.current
