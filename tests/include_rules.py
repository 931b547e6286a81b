#!/usr/bin/env python3
"""Every #include "..." and #include <folder/...> of the sources against the folder
table of docs/architecture.md (<...> only where folder is one of the table's).

    include_rules.py SOURCE_DIR            check the tree (git's files, or the tree
                                           itself when it is no git checkout); status 1
                                           on any include the table does not allow
    include_rules.py --self-test           the checker on a made-up tree with one
                                           fault of each kind it must find
    include_rules.py --planted SOURCE_DIR  this script run on a copy of a small part
                                           of the tree and its table, clean and with a
                                           fault of each include form planted
"""
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = ('.cpp', '.h', '.hpp', '.cc', '.cxx', '.hh')
TABLE_HEADER = re.compile(r'^\|\s*folder\s*\|\s*may include\s*\|\s*$')
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
TICKED = re.compile(r'`([^`]+)`')


class Rules:
    """The table: each module's file patterns and the modules it may include."""

    def __init__(self, doc_path):
        self.patterns = {}  # module -> file patterns, relative to the tree
        self.allowed = {}  # module -> modules it may include besides itself
        self.problems = []
        with open(doc_path, encoding='utf-8') as f:
            lines = f.read().splitlines()
        start = next((i for i, line in enumerate(lines) if TABLE_HEADER.match(line)), None)
        if start is None:
            self.problems.append(f'{doc_path}: no "| folder | may include |" table')
            return
        for number, line in enumerate(lines[start + 2:], start + 3):
            if not line.startswith('|'):
                break
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            names = TICKED.findall(cells[0]) if len(cells) == 2 else []
            if not names:
                self.problems.append(f'{doc_path}:{number}: not a "| `folder` | ... |" row')
                continue
            module = names[0]
            # A module smaller than a folder names its files: `platform/qt` (`platform/qt_*`).
            self.patterns[module] = names[1:] or [module + '/*']
            self.allowed[module] = set(TICKED.findall(cells[1]))
        for module, allowed in self.allowed.items():
            for name in sorted(allowed - self.allowed.keys()):
                self.problems.append(f'{doc_path}: {module} may include {name}, which has no row')
        if not self.allowed:
            self.problems.append(f'{doc_path}: the table has no rows')

    def module_of(self, path):
        # Rows that name files come before the folders that hold those files.
        ordered = sorted(self.patterns.items(), key=lambda kv: kv[1] == [kv[0] + '/*'])
        for module, patterns in ordered:
            if any(fnmatch.fnmatchcase(path, p) for p in patterns):
                return module
        return None


def source_files(root):
    """The sources git knows of (and new ones it does not ignore), else every one in the tree."""
    try:
        top = subprocess.run(['git', '-C', root, 'rev-parse', '--show-toplevel'],
                             capture_output=True, text=True, check=True).stdout.strip()
        if os.path.realpath(top) == os.path.realpath(root):
            listed = subprocess.run(
                ['git', '-C', root, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                capture_output=True, text=True, check=True).stdout.split('\0')
            files = [p for p in listed if p.endswith(SOURCE_SUFFIXES)]
            # A file deleted but not yet staged is listed and gone.
            return sorted(p for p in set(files) if os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for folder, dirs, names in os.walk(root):
        # Build trees hold generated sources of their own.
        dirs[:] = [d for d in dirs if not d.startswith('.') and
                   not os.path.exists(os.path.join(folder, d, 'CMakeCache.txt'))]
        rel = os.path.relpath(folder, root)
        files += [os.path.normpath(os.path.join(rel, n)) for n in names
                  if n.endswith(SOURCE_SUFFIXES)]
    return sorted(files)


def resolve(root, includer, target, quoted=True):
    """The included file's path in the tree, as the compiler finds it: for "...",
    beside the includer first, then from the top (the one include folder); for
    <...>, from the top only; None when outside."""
    for base in (os.path.dirname(includer), '') if quoted else ('',):
        path = os.path.normpath(os.path.join(base, target))
        if not path.startswith('..') and os.path.isfile(os.path.join(root, path)):
            return path
    # Not there (made by the build, or a typo): judged by its own path from the top.
    path = os.path.normpath(target)
    return path if '/' in path and not path.startswith('..') else None


def check(root):
    """The problems found, and how many includes were read."""
    rules = Rules(os.path.join(root, 'docs', 'architecture.md'))
    problems = list(rules.problems)
    if problems:
        return problems, 0
    count = 0
    unruled = set()
    # <...> names a system header unless its first folder is one of the table's.
    folders = {p.split('/')[0] for patterns in rules.patterns.values() for p in patterns}
    for path in source_files(root):
        module = rules.module_of(path)
        if module is None:
            folder = path.split('/')[0] if '/' in path else '.'
            if folder not in unruled:
                unruled.add(folder)
                problems.append(f'{path}: {folder}/ has C++ sources but no row in the table')
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted = m.group(1) is not None
                name = m.group(1) if quoted else m.group(2)
                if not quoted and ('/' not in name or name.split('/')[0] not in folders):
                    continue
                count += 1
                target = resolve(root, path, name, quoted)
                written = f'"{name}"' if quoted else f'<{name}>'
                where = f'{path}:{number}: #include {written}'
                if target is None:
                    problems.append(f'{where}: not found in the tree')
                    continue
                other = rules.module_of(target)
                if other is None:
                    problems.append(f'{where}: {target} is in no folder of the table')
                elif other != module and other not in rules.allowed[module]:
                    problems.append(f'{where}: {module} may not include {other}')
    return problems, count


def self_test():
    files = {
        'docs/architecture.md':
            'Text before.\n\n| folder | may include |\n|---|---|\n'
            '| `low` | — |\n| `low/qt` (`low/qt_*`) | `low` |\n| `high` | `low`, `low/qt` |\n'
            '\nText after.\n',
        'low/a.h': '#pragma once\n#include <vector>\n',
        'low/qt_a.h': '#include "low/a.h"\n',
        'low/up.cpp': '#include "low/a.h"\n#include "high/b.h"\n',
        'low/beside.cpp': '#include "a.h"\n#include "../high/b.h"\n',
        'low/plain.cpp': '#include "low/qt_a.h"\n',
        'high/b.h': '#include "low/qt_a.h"\n#include "b2.h"\n',
        'high/b2.h': '  #  include "low/a.h"\n',
        'high/lost.cpp': '#include "nowhere.h"\n',
        # <...> of a folder of the table is read as "..." is, from the top only;
        # every other <...> is a system header.
        'low/angle.cpp': '#include <vector>\n#include <sys/types.h>\n#include <low/a.h>\n'
                         '#include <high/b.h>\n#include <stray/c.h>\n',
        'low/angle_beside.cpp': '#include <a.h>\n#include <qt_a.h>\n',
        'high/angle.cpp': '# include <low/qt_a.h>\n#include <high/made_by_the_build.h>\n',
        'stray/c.cpp': '#include "low/a.h"\n',
        'build/CMakeCache.txt': '',
        'build/moc_x.cpp': '#include "../high/b.h"\n',
    }
    expected = [
        'high/lost.cpp:1: #include "nowhere.h": not found in the tree',
        'low/angle.cpp:4: #include <high/b.h>: low may not include high',
        'low/beside.cpp:2: #include "../high/b.h": low may not include high',
        'low/plain.cpp:1: #include "low/qt_a.h": low may not include low/qt',
        'low/up.cpp:2: #include "high/b.h": low may not include high',
        'stray/c.cpp: stray/ has C++ sources but no row in the table',
    ]
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
                f.write(text)
        problems, count = check(root)
    failures = []
    if sorted(problems) != expected:
        failures.append('found:\n  ' + '\n  '.join(sorted(problems)) +
                        '\nexpected:\n  ' + '\n  '.join(expected))
    if count != 14:
        failures.append(f'read {count} includes, expected 14')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def planted(source_dir):
    """This script as ctest runs it, on a copy of ring/ and the one platform/
    header it includes, under the tree's own table: the copy passes, and a
    fault of each form planted at the top of ring/ring.cpp fails it."""
    cases = [  # the line planted (None: the copy as it is), status, a line of the output
        (None, 0, 'includes, each as the table allows'),
        ('#include "app/form1.h"', 1,
         'ring/ring.cpp:1: #include "app/form1.h": ring may not include app'),
        ('#include <platform/qt_serial_port.h>', 1,
         'ring/ring.cpp:1: #include <platform/qt_serial_port.h>: ring may not include platform/qt'),
    ]
    failures = []
    for line, status, said in cases:
        with tempfile.TemporaryDirectory() as root:
            for folder in ('docs', 'ring', 'platform'):
                os.makedirs(os.path.join(root, folder))
            shutil.copy(os.path.join(source_dir, 'docs', 'architecture.md'),
                        os.path.join(root, 'docs'))
            shutil.copy(os.path.join(source_dir, 'platform', 'fd.h'), os.path.join(root, 'platform'))
            for name in os.listdir(os.path.join(source_dir, 'ring')):
                if name.endswith(SOURCE_SUFFIXES):
                    shutil.copy(os.path.join(source_dir, 'ring', name), os.path.join(root, 'ring'))
            if line is not None:
                with open(os.path.join(root, 'ring', 'ring.cpp'), 'r+', encoding='utf-8') as f:
                    text = f.read()
                    f.seek(0)
                    f.write(line + '\n' + text)
            run = subprocess.run([sys.executable, os.path.abspath(__file__), root],
                                 capture_output=True, text=True)
        out = run.stdout.splitlines()
        if run.returncode != status or not any(said in o for o in out):
            failures.append(f'planted {line!r}: status {run.returncode}, expected {status} and '
                            f'"{said}"; said:\n  ' + '\n  '.join(out + run.stderr.splitlines()))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) == 3 and argv[1] == '--planted':
        return planted(argv[2])
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    problems, count = check(argv[1])
    for problem in problems:
        print(problem)
    if not problems and count == 0:
        print(f'{argv[1]}: no includes found; is it the source tree?')
        return 1
    if not problems:
        print(f'{count} includes, each as the table allows')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
