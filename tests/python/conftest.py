import os
import sys

import pytest

# Let the tests run from a plain build tree as well as from an installed module.
_BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if os.path.isdir(_BUILD) and os.path.abspath(_BUILD) not in map(os.path.abspath, sys.path):
    sys.path.insert(0, os.path.abspath(_BUILD))

# The tests import their shared helpers as a top-level module, whatever the import
# mode; its asserts report like those written in the tests.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in map(os.path.abspath, sys.path):
    sys.path.insert(0, _HERE)
pytest.register_assert_rewrite("helpers")
