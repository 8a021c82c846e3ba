"""The one check for errors raised while binding and converting arguments."""

import pytest


def assert_raises(call, exc, message):
    """Calls `call()` and checks that it raises exactly `exc` (no subclass).

    `message` is the error's whole text, or only its start when it ends with
    ": " (an argument's prefix, the rest being the interpreter's wording).
    None means an error the interpreter raises as it is, such as the
    OverflowError of an out-of-range integer: it must not be rewritten to
    name an argument. Returns the exception for further checks."""
    with pytest.raises(exc) as info:
        call()
    error = info.value
    assert type(error) is exc
    text = str(error)
    if message is None:
        assert not text.startswith("argument "), text
    elif message.endswith(": "):
        assert text.startswith(message), text
    else:
        assert text == message
    return error
