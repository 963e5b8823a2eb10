"""pcxfilter.Error and one subclass per result code of the filter.

Each subclass carries the code's value and name (``code``, ``name``) and its words (``text``);
every error also names the ``file`` and ``page`` it is about. Failures that are not the filter's
(a file that cannot be opened for reading, a page without pixels) are plain ``Error``.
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


def _class_name(code_name):
    # ERR_BAD_FORMAT -> BadFormatError
    words = code_name[len("ERR_"):].split("_")
    return "".join(word.capitalize() for word in words) + "Error"


BY_NAME = {}
BY_CODE = {}
for _name, _value, _text in _pcxfilter.result_codes:
    if _value >= 0:
        continue
    _class = type(_class_name(_name), (Error,),
                  {"code": _value, "name": _name, "text": _text,
                   "__doc__": "%s (%d): %s." % (_name, _value, _text),
                   "__module__": "pcxfilter"})
    BY_NAME[_name] = _class
    BY_CODE[_value] = _class
    globals()[_class.__name__] = _class
del _name, _value, _text, _class

__all__ = ["Error"] + sorted(cls.__name__ for cls in BY_NAME.values())


def from_failure(code_name, words, file, page, message):
    """The error for a failure the extension reports (code_name empty: no result code)."""
    return BY_NAME.get(code_name, Error)(message, file=file, page=page, words=words)
