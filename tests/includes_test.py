"""cmake/includes chooses what to compile on its own: on the main line, what changed since the
commit cmake/includes-checked names (when that is an ancestor), else every source; on a branch,
what changed since it left the main line. RUROVE_INCLUDES=record names HEAD after a whole check,
and refuses a tree with changes. Run in a throwaway repository of a copy of the script."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "includes")


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], check=True, capture_output=True, text=True).stdout.strip()


class IncludesBase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="includes_test_")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "cmake"))
        shutil.copy(SCRIPT, os.path.join(self.root, "cmake", "includes"))
        git(self.root, "init", "-q", "-b", "main")
        git(self.root, "config", "user.email", "t@example.invalid")
        git(self.root, "config", "user.name", "t")
        self.first = self.commit("a.h", "int a;\n")
        loader = importlib.machinery.SourceFileLoader("includes", os.path.join(self.root, "cmake", "includes"))
        spec = importlib.util.spec_from_loader("includes", loader)
        self.mod = importlib.util.module_from_spec(spec)
        loader.exec_module(self.mod)
        os.environ.pop("RUROVE_INCLUDES", None)

    def commit(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)
        git(self.root, "add", name)
        git(self.root, "commit", "-q", "-m", name)
        return git(self.root, "rev-parse", "HEAD")

    def name_checked(self, commit):
        return self.commit("cmake/includes-checked", commit + "\n")

    def test_the_main_line_compares_with_the_checked_commit_when_it_is_an_ancestor(self):
        self.name_checked(self.first)
        self.commit("b.cpp", '#include "a.h"\n')
        base, why = self.mod.base_of(self.root)
        self.assertEqual(base, self.first)
        self.assertIn("includes-checked", why)

    def test_the_main_line_checks_everything_without_a_checked_ancestor(self):
        cases = {"no file": None, "a commit off the line": "other", "no such commit": "0" * 40, "empty": ""}
        for what, named in cases.items():
            with self.subTest(what):
                if named == "other":
                    git(self.root, "checkout", "-q", "-b", "side")
                    named = self.commit("side.h", "int s;\n")
                    git(self.root, "checkout", "-q", "main")
                if named is not None:
                    self.name_checked(named)
                self.assertEqual(self.mod.base_of(self.root)[0], None)

    def test_a_branch_compares_with_where_it_left_the_main_line(self):
        self.name_checked(self.first)
        left = self.commit("b.cpp", "int b;\n")
        git(self.root, "checkout", "-q", "-b", "topic")
        self.commit("c.cpp", "int c;\n")
        self.assertEqual(self.mod.base_of(self.root)[0], left)

    def test_record_names_head_after_a_whole_check_and_refuses_changes(self):
        build = os.path.join(self.root, "build")
        os.makedirs(build)
        with open(os.path.join(build, "build.ninja"), "w", encoding="utf-8") as f:
            f.write("# no sources to check\n")
        env = dict(os.environ, RUROVE_INCLUDES="record")
        script = os.path.join(self.root, "cmake", "includes")
        done = subprocess.run([sys.executable, script, build, "1"], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.root, "cmake", "includes-checked"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), git(self.root, "rev-parse", "HEAD"))
        with open(os.path.join(self.root, "a.h"), "a", encoding="utf-8") as f:
            f.write("int more;\n")
        refused = subprocess.run([sys.executable, script, build, "1"], env=env, capture_output=True, text=True)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("changes", refused.stderr)


if __name__ == "__main__":
    unittest.main()
