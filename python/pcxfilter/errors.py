"""pcxfilter.Error and one subclass per result code of the filter.

Each subclass carries the code's value and name (``code``, ``name``) and its words (``text``);
every error also names the ``file`` and ``page`` it is about. Failures that are not the filter's
(a file that cannot be opened for reading, a page without pixels, a name that is a FIFO or a
device) are plain ``Error``. ``PageRangeError``, a page number outside the pages a file has, is
an ``IndexError`` too, and ``PageLimitError``, a page larger than PCX holds, a ``ValueError``
too, so that either catches them.
"""

from . import _pcxfilter


class Error(Exception):
    """A PCX or DCX operation failed."""

    code = None
    name = None
    text = None

    def __init__(self, message, file=None, page=None, words=None):
        super().__init__(message)
        self.file = file
        self.page = page or None
        self.words = words


class PageLimitError(Error, ValueError):
    """A page wider or higher than PCX holds, or with lines longer, at the depth asked."""


def _class_name(code_name):
    # ERR_BAD_FORMAT -> BadFormatError
    words = code_name[len("ERR_"):].split("_")
    return "".join(word.capitalize() for word in words) + "Error"


# Built-in exceptions a code's class also is, for callers that catch those.
_ALSO = {"ERR_PAGE_RANGE": (IndexError,)}

BY_NAME = {}
BY_CODE = {}
for _name, _value, _text in _pcxfilter.result_codes:
    if _value >= 0:
        continue
    _class = type(_class_name(_name), (Error,) + _ALSO.get(_name, ()),
                  {"code": _value, "name": _name, "text": _text,
                   "__doc__": "%s (%d): %s." % (_name, _value, _text),
                   "__module__": "pcxfilter"})
    BY_NAME[_name] = _class
    BY_CODE[_value] = _class
    globals()[_class.__name__] = _class
del _name, _value, _text, _class

__all__ = ["Error", "PageLimitError"] + sorted(cls.__name__ for cls in BY_NAME.values())


def from_failure(code_name, words, file, page, message, kind=None):
    """The error for a failure the extension reports (code_name empty: no result code); kind
    names a class of this module for a failure that is not the filter's."""
    cls = globals()[kind] if kind else BY_NAME.get(code_name, Error)
    return cls(message, file=file, page=page, words=words)
