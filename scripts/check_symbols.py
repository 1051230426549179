#!/usr/bin/env python3
"""Fails when a built binary needs a symbol that nothing it links provides.

    scripts/check_symbols.py BUILD_DIR

Three checks over the build:
- every undefined dynamic symbol of the Python modules and of the test and tool executables is
  exported by a shared library they load (the Python modules may also use the interpreter's
  Py*/_Py* API, which the interpreter itself provides);
- no object of the component libraries refers with C++ linkage (a mangled name) to a function
  that a C system library exports under its plain name: a header that forgets `extern "C"`
  (glibc 2.36's <sys/pidfd.h>) links only where a later header mends it;
- the module imports with every symbol bound at load time (RTLD_NOW).
Each finding names the symbol and the file; the exit status is 1 when there is any.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys


def run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=120).stdout


def is_elf(path: pathlib.Path) -> bool:
    try:
        with path.open("rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def dependencies(binary: pathlib.Path) -> list[pathlib.Path]:
    """The shared libraries the dynamic loader resolves for binary, the loader itself too."""
    deps = []
    for line in run("ldd", str(binary)).splitlines():
        m = re.match(r"\s*(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)", line)
        if m:
            deps.append(pathlib.Path(m.group(1)))
        elif "not found" in line:
            raise SystemExit(f"check_symbols: {binary}: {line.strip()}")
    return deps


_exports: dict[pathlib.Path, set[str]] = {}


def exports(library: pathlib.Path) -> set[str]:
    """Defined dynamic symbols of a shared library, without their version suffixes."""
    if library not in _exports:
        out = run("nm", "-D", "--defined-only", str(library))
        _exports[library] = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.split()}
    return _exports[library]


def undefined(binary: pathlib.Path, dynamic: bool) -> list[tuple[str, str]]:
    """(type letter, name) of the undefined symbols; weak ones are left out."""
    args = ["nm", "--undefined-only"] + (["-D"] if dynamic else []) + [str(binary)]
    found = []
    for line in run(*args).splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[-2] in ("U",):
            found.append((parts[-2], parts[-1].split("@")[0]))
    return found


def demangle(names: list[str]) -> list[str]:
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True, timeout=120).stdout
    return out.splitlines()


def check_linked(binary: pathlib.Path, python_module: bool) -> list[str]:
    provided: set[str] = set()
    for dep in dependencies(binary):
        provided |= exports(dep)
    missing = []
    for _, name in undefined(binary, dynamic=True):
        if name in provided:
            continue
        if python_module and (name.startswith("Py") or name.startswith("_Py")):
            continue
        missing.append(name)
    return [f"{binary}: undefined symbol {name} ({pretty}): no library it loads exports it"
            for name, pretty in zip(missing, demangle(missing))]


def c_library_exports(binary: pathlib.Path) -> set[str]:
    """Plain symbols of the C system libraries (not the C++ runtime) that binary loads."""
    names: set[str] = set()
    for dep in dependencies(binary):
        if re.match(r"lib(c|m|pthread|dl|rt|util|resolv)\.so", dep.name):
            names |= {n for n in exports(dep) if not n.startswith("_Z")}
    return names


# A mangled global-namespace function: "name(args)" with no scope or template before "(".
_GLOBAL_FUNCTION = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\(")


def check_c_linkage(archives: list[pathlib.Path], c_names: set[str]) -> list[str]:
    findings = []
    defined: set[str] = set()
    refs: list[tuple[pathlib.Path, str]] = []
    for archive in archives:
        for line in run("nm", "--defined-only", str(archive)).splitlines():
            parts = line.split()
            if len(parts) == 3:
                defined.add(parts[2])
        refs += [(archive, name) for _, name in undefined(archive, dynamic=False)
                 if name.startswith("_Z")]
    candidates = [(a, n) for a, n in refs if n not in defined]
    for (archive, name), pretty in zip(candidates, demangle([n for _, n in candidates])):
        m = _GLOBAL_FUNCTION.match(pretty)
        if m and m.group(1) in c_names:
            findings.append(f"{archive}: {pretty} is referred to with C++ linkage ({name}); the C "
                            f"library exports it as {m.group(1)}: declare it extern \"C\" or call "
                            f"the system call directly")
    return sorted(set(findings))


def check_import(build: pathlib.Path) -> list[str]:
    code = ("import os, sys; sys.setdlopenflags(os.RTLD_NOW | os.RTLD_LOCAL); import quorb; "
            "print(quorb.__version__)")
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        return [f"import quorb with every symbol bound at load time failed: "
                f"{r.stderr.strip().splitlines()[-1] if r.stderr.strip() else r.returncode}"]
    return []


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    modules = sorted((build / "python").glob("*.so"))
    if not modules:
        print(f"check_symbols: no Python module under {build / 'python'}", file=sys.stderr)
        return 2
    executables = sorted(p for p in (build / "src").rglob("*")
                         if p.is_file() and os.access(p, os.X_OK) and p.suffix == "" and is_elf(p))
    archives = sorted((build / "src").rglob("*.a"))

    findings = []
    for module in modules:
        findings += check_linked(module, python_module=True)
    for exe in executables:
        findings += check_linked(exe, python_module=False)
    findings += check_c_linkage(archives, c_library_exports(modules[0]))
    findings += check_import(build)
    for f in findings:
        print(f"check_symbols: {f}", file=sys.stderr)
    print(f"check_symbols: {len(modules)} modules, {len(executables)} executables, "
          f"{len(archives)} libraries: {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
