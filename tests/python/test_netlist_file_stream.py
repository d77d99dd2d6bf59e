"""parse_netlist_file parses from the stream: a source that never ends, or
stays open after garbage, fails at the first bad byte with the reader's usual
text instead of being read into memory first."""

import os
import subprocess
import time

import pytest

import _kelvor as k
from helpers import run_child

GARBAGE = '{"components": [x'


def test_garbage_from_a_pipe_fails_before_the_pipe_ends(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The writer keeps the pipe open for 20 s after its garbage.
    writer = subprocess.Popen(["sh", "-c", f"exec 3>'{fifo}'; printf '%s' '{GARBAGE}' >&3; sleep 20"])
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            k.parse_netlist_file(str(fifo))
        assert time.monotonic() - start < 10
    finally:
        writer.kill()
        writer.wait()
    with pytest.raises(RuntimeError) as same:
        k.parse_netlist_string(GARBAGE)
    assert str(info.value) == str(same.value)
    assert str(info.value).startswith("JSON parse error: ")


def test_endless_device_fails_at_its_first_byte():
    # In a child with its address space bounded (unless a sanitizer runtime,
    # which reserves a large one, is loaded): reading /dev/zero whole would
    # end in MemoryError, not in the parse error.
    r = run_child("""
        import os, resource
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import _kelvor as k
        try:
            k.parse_netlist_file("/dev/zero")
        except RuntimeError as e:
            print(str(e)[:18])
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "JSON parse error:"
