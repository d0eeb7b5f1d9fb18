#!/usr/bin/env python3
"""scripts/mutants' own checks: what counts as caught, and which rows the gate
picks. Run: python3 tests/mutants_test.py (.ci/run does, before the gate)."""
import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader('mutants', os.path.join(HERE, '..', 'scripts', 'mutants'))
_spec = importlib.util.spec_from_loader('mutants', _loader)
mutants = importlib.util.module_from_spec(_spec)
_loader.exec_module(mutants)

HEAD = ('********* Start testing of TestX *********\n'
        'Config: Using QtTest library 5.15.8\n'
        'PASS   : TestX::initTestCase()\n')
TAIL = 'PASS   : TestX::cleanupTestCase()\nTotals: 3 passed, 1 failed\n********* Finished testing of TestX *********\n'


class Verdicts(unittest.TestCase):
    CASES = [
        # (what, exit code, output, functions named, verdict)
        ('an assertion in the named function', 1,
         HEAD + 'FAIL!  : TestX::limits(iris 2199) Compared values are not the same\n   Loc: [t.cpp(6)]\n' + TAIL,
         ['limits'], 'caught'),
        ('its verdict after the program\'s own unfinished line', 1,
         HEAD + 'Count: 21 FAIL!  : TestX::limits() wrong\n' + TAIL, ['limits'], 'caught'),
        ('an unexpected pass', 1, HEAD + 'XPASS  : TestX::limits() returned TRUE unexpectedly.\n' + TAIL,
         ['limits'], 'caught'),
        ('an assertion, then a crash in a later function', -6,
         HEAD + 'FAIL!  : TestX::limits() wrong\nQFATAL : TestX::other() Received signal 11\n'
         'FAIL!  : TestX::other() Received a fatal error.\n', ['limits', 'other'], 'caught'),
        ('a crash: a signal', -6,
         HEAD + 'QFATAL : TestX::limits() Received signal 11\n         Function time: 0ms\n'
         'FAIL!  : TestX::limits() Received a fatal error.\n   Loc: [Unknown file(0)]\n', ['limits'], 'crash'),
        ('a crash: qFatal', -6,
         HEAD + 'QFATAL : TestX::limits() boom\nFAIL!  : TestX::limits() Received a fatal error.\n', ['limits'], 'crash'),
        ('a crash with no verdict line at all', -11, HEAD, ['limits'], 'crash'),
        ('Qt Test\'s watchdog', -6,
         HEAD + 'QFATAL : TestX::limits() Test function timed out\nFAIL!  : TestX::limits() Received a fatal error.\n',
         ['limits'], 'timeout'),
        ('the runner\'s own time limit', None, HEAD + 'PASS   : TestX::limits()\n', ['limits'], 'timeout'),
        ('another function failed', 1,
         '********* Start testing of TestX *********\nFAIL!  : TestX::initTestCase() no server\n'
         'Totals: 0 passed, 1 failed\n', ['limits'], 'elsewhere'),
        ('passed', 0, HEAD + 'PASS   : TestX::limits(a)\nPASS   : TestX::limits(b)\n' + TAIL, ['limits'], 'pass'),
        ('skipped', 0, HEAD + 'SKIP   : TestX::limits(postgresql) no server\n' + TAIL, ['limits'], 'skipped'),
        ('no such function', 1, HEAD + "Unknown test function: 'limts'. Possible matches:\n", ['limts'], 'stale'),
        ('no such data row (exit code 0)', 0,
         HEAD + "Unknown testdata for function limits: 'nosuch()'\n" + TAIL, ['limits'], 'stale'),
        ('a whole program: any function\'s assertion', 1,
         HEAD + 'PASS   : TestX::a()\nFAIL!  : TestX::b() wrong\n' + TAIL, [], 'caught'),
        ('a whole program: a crash', -11, HEAD + 'PASS   : TestX::a()\n', [], 'crash'),
        ('not a Qt Test: its exit code', 1, 'layers: worker/ includes ui/\n', [], 'caught'),
        ('not a Qt Test: a signal', -9, '', [], 'crash'),
        ('not a Qt Test: passed', 0, 'ok\n', [], 'pass'),
    ]

    def test_verdicts(self):
        for what, code, out, functions, verdict in self.CASES:
            with self.subTest(what):
                self.assertEqual(mutants.judge(code, out, functions)[0], verdict)


def sh(cwd, *cmd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


ROWS = '''# ---- A ----

mutant   one
file     src/a.cpp
from     x
to       y
tests    test_a:f

mutant   two
file     src/b.cpp
from     x
to       y
tests    test_b:g
'''


class Selection(unittest.TestCase):
    """The rows --changed picks against a repository of its own."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.old_root = mutants.ROOT
        mutants.ROOT = self.root
        for d in ('src', 'tests'):
            os.makedirs(os.path.join(self.root, d))
        self.write('src/a.cpp', 'x\n')
        self.write('src/b.cpp', 'x\n')
        self.write('tests/test_a.cpp', '#include "helper.h"\n')
        self.write('tests/helper.h', '// help\n')
        self.write('tests/test_b.cpp', '\n')
        self.write('tests/mutants.txt', ROWS)
        sh(self.root, 'git', 'init', '-q')
        sh(self.root, 'git', 'add', '-A')
        sh(self.root, 'git', '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm', 'one')
        head = subprocess.run(['git', 'rev-parse', 'HEAD'], cwd=self.root, stdout=subprocess.PIPE).stdout.decode()
        self.write('tests/mutants.pass', head)

    def tearDown(self):
        mutants.ROOT = self.old_root
        self.tmp.cleanup()

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), 'w', encoding='utf-8') as f:
            f.write(text)

    def picked(self):
        rows = mutants.read_rows(os.path.join(self.root, 'tests', 'mutants.txt'))
        return sorted(r['mutant'] for r in mutants.changed_rows(rows, {})[0])

    def test_nothing_changed(self):
        self.assertEqual(self.picked(), [])

    def test_row_file_changed(self):
        self.write('src/b.cpp', 'x\nmore\n')
        self.assertEqual(self.picked(), ['two'])

    def test_test_source_changed_through_an_include(self):
        self.write('tests/helper.h', '// weaker\n')
        self.assertEqual(self.picked(), ['one'])

    def test_row_new_or_changed(self):
        self.write('tests/mutants.txt', ROWS.replace('tests    test_b:g', 'tests    test_b:h') +
                   '\nmutant   three\nfile     src/a.cpp\nfrom     x\nto       z\ntests    test_a:f\n')
        # "three" is new; "one" shares its file, unchanged; "two" names another test.
        self.assertEqual(self.picked(), ['three', 'two'])

    def test_pass_unknown_to_the_clone(self):
        self.write('tests/mutants.pass', '0123456789abcdef0123456789abcdef01234567\n')
        self.assertEqual(self.picked(), ['one', 'two'])

    def test_no_pass_on_record(self):
        os.remove(os.path.join(self.root, 'tests', 'mutants.pass'))
        self.assertEqual(self.picked(), ['one', 'two'])


class Options(unittest.TestCase):
    # A scratch copy planted with a fault and a build folder of the tree
    # would build the tree without it: every row would look survived or,
    # worse, each run would test the unplanted code.
    def test_build_folder_only_in_tree(self):
        script = os.path.join(HERE, '..', 'scripts', 'mutants')
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([script, '--build', os.path.join(work, 'b'), '--work', work, 'any'],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b'--build goes with --in-tree', done.stderr)

if __name__ == '__main__':
    unittest.main()
