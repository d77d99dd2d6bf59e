"""The set-up a user relies on: the .venv left by the scripts imports the
module from any directory, and a build without one of the system libraries
stops naming the Debian package to install."""

import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
VENV_PYTHON = REPO / ".venv" / "bin" / "python"
CMAKE = REPO / ".venv" / "bin" / "cmake"


@pytest.mark.skipif(not (REPO / "build" / "python").is_dir() or not VENV_PYTHON.exists(),
                    reason="no build of the scripts' .venv")
def test_venv_python_imports_the_module_from_any_directory(tmp_path):
    r = subprocess.run([str(VENV_PYTHON), "-c", "import _kelvor; print(_kelvor.__file__)"],
                       cwd=tmp_path, env={}, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert Path(r.stdout.strip()).parent == REPO / "build" / "python"


@pytest.mark.skipif(not CMAKE.exists(), reason="no cmake in .venv")
@pytest.mark.parametrize("package, debian", [("Eigen3", "libeigen3-dev"),
                                             ("nlohmann_json", "nlohmann-json3-dev")])
def test_missing_library_names_its_debian_package(tmp_path, package, debian):
    r = subprocess.run([str(CMAKE), "-S", str(REPO), "-B", str(tmp_path),
                        f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=TRUE",
                        "-DKELVOR_BUILD_PYTHON=OFF", "-DKELVOR_BUILD_TESTS=OFF"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert f"apt-get install {debian}" in r.stderr, r.stderr
