import os
import sys

# Let the tests run from a plain build tree as well as from an installed module.
_BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if os.path.isdir(_BUILD) and os.path.abspath(_BUILD) not in map(os.path.abspath, sys.path):
    sys.path.insert(0, os.path.abspath(_BUILD))
