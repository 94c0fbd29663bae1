"""Configuration merge on upgrade (-u old:new:update) with the real binary over real files: the
merged file's bytes, the messages of missing files, and a new file that stays whole when the
merged file cannot be written."""

import os
import stat
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402

NEW = "#comment\na 1\nb 2\n"
OLD = "a 5\nc 7\n"
UPDATE = "b 9\n"
MERGED = ("# Description variables\n#comment\n#a 1\n#b 2\n#\n# Variables value\n"
          "a 5\nb 9\n")
MERGED_NEW_ONLY = "# Description variables\n#comment\n#a 1\n#b 2\n#\n# Variables value\na \nb \n"


class Merge(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.bed.work, "conf")
        os.makedirs(self.dir)
        self.old = self.write("old.conf", OLD)
        self.new = self.write("new.conf", NEW)
        self.update = self.write("update.conf", UPDATE)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def read(self, path):
        with open(path) as f:
            return f.read()

    def merge(self, value, program=None):
        return self.bed.run(["-u", value], program=program)

    def test_the_example_merge(self):
        r = self.merge(":".join([self.old, self.new, self.update]))
        self.assertRun(r, 0, "")
        self.assertEqual(self.read(self.new), MERGED)
        self.assertTrue(r.log_has("Info", "UpgradeConfig options.configs_list: %s:%s:%s\n"
                                  % (self.old, self.new, self.update)), repr(r))
        self.assertTrue(r.log_has("Info", "The module is installed\n"), repr(r))
        self.assertEqual(sorted(os.listdir(self.dir)), ["new.conf", "old.conf", "update.conf"])

    def test_the_merged_file_keeps_the_new_files_mode(self):
        # the module configuration holds the platform password
        os.chmod(self.new, 0o600)
        r = self.merge(":".join([self.old, self.new, self.update]))
        self.assertRun(r, 0, "")
        self.assertEqual(stat.S_IMODE(os.stat(self.new).st_mode), 0o600)

    def test_not_three_paths(self):
        for value in ["%s:%s" % (self.old, self.new),
                      "%s:%s:%s:%s" % (self.old, self.new, self.update, self.update), ""]:
            with self.subTest(value):
                r = self.merge(value)
                self.assertRun(r, 1, "")
                self.assertTrue(r.log_has("Error", "Incorrect configuration file format"))
                self.assertEqual(self.read(self.new), NEW)

    def test_missing_files(self):
        missing = os.path.join(self.dir, "missing.conf")
        cases = [
            ("old", [missing, self.new, self.update], 0,
             "# Description variables\n#comment\n#a 1\n#b 2\n#\n# Variables value\na \nb 9\n",
             [("Warning", "Can't open file '%s'" % missing),
              ("Warning", "Old configuration file %s doesn't exists. Will use only new "
               "configuration file." % missing),
              ("Warning", "Variable 'a' is mandatory and has no value. Module cannot be used")]),
            ("update", [self.old, self.new, missing], 0,
             "# Description variables\n#comment\n#a 1\n#b 2\n#\n# Variables value\na 5\nb \n",
             [("Warning", "Update configuration file %s doesn't exists" % missing)]),
            ("old and update empty", ["", self.new, ""], 0, MERGED_NEW_ONLY,
             [("Warning", "Old configuration file  doesn't exists. Will use only new "
               "configuration file."),
              ("Warning", "Update configuration file  doesn't exists")]),
            ("new", [self.old, missing, self.update], 1, None,
             [("Error", "Can't open file '%s'" % missing),
              ("Error", "New configuration file %s doesn't exists. Merge configuration files "
               "impossible." % missing)]),
        ]
        for name, paths, rc, merged, lines in cases:
            with self.subTest(name):
                self.write("new.conf", NEW)
                r = self.run_fresh(["-u", ":".join(paths)])
                self.assertRun(r, rc, "")
                if merged is not None:
                    self.assertEqual(self.read(self.new), merged)
                self.assertFalse(os.path.exists(missing))
                for level, text in lines:
                    # coloured log lines have their blanks collapsed
                    self.assertTrue(r.log_has(level, " ".join(text.split())), repr(r))

    def test_a_mandatory_variable_without_value(self):
        self.write("new.conf", NEW + "d 4\n")
        r = self.merge(":".join([self.old, self.new, self.update]))
        self.assertRun(r, 0, "")
        self.assertEqual(self.read(self.new), "# Description variables\n#comment\n#a 1\n#b 2\n"
                         "#d 4\n#\n# Variables value\na 5\nb 9\nd \n")
        self.assertTrue(r.log_has("Warning", "Variable 'd' is mandatory and has no value. Module "
                                  "cannot be used"), repr(r))

    def wrapped(self, mount):
        """A program of the binary's name that first makes the configuration directory
        unwritable in the run's own mount namespace (mount: shell commands on $DIR), runs the
        binary and copies the directory's content out to <dir>.after."""
        wrapper_dir = os.path.join(self.bed.tmp, "wrapper")
        os.makedirs(wrapper_dir, exist_ok=True)
        after = self.dir + ".after"
        os.makedirs(after, exist_ok=True)
        program = os.path.join(wrapper_dir, "kv_module_isp_vmmanager")
        with open(program, "w") as f:
            f.write('#!/bin/sh\nDIR="%s"\n%s || exit 96\n"%s" "$@"\nrc=$?\n'
                    'cp -a "$DIR"/. "%s"/ || exit 95\nexit $rc\n'
                    % (self.dir, mount, self.bed.binary, after))
        os.chmod(program, 0o755)
        return program, after

    def test_a_directory_that_cannot_be_written_leaves_the_new_file(self):
        program, after = self.wrapped('mount --bind "$DIR" "$DIR" && '
                                      'mount -o remount,bind,ro "$DIR"')
        r = self.merge(":".join([self.old, self.new, self.update]), program=program)
        self.assertRun(r, 1, "")
        self.assertTrue(r.log_has("Error", "Can't save '%s'" % self.new), repr(r))
        self.assertEqual(self.read(os.path.join(after, "new.conf")), NEW)
        self.assertEqual(sorted(os.listdir(after)), ["new.conf", "old.conf", "update.conf"])

    def test_a_full_file_system_leaves_the_new_file_whole(self):
        # the new file fits the small file system, the merged file (its lines twice) does not
        big_new = "".join("name%04d %s\n" % (n, "v" * 50) for n in range(700))
        big_old = os.path.join(self.bed.work, "big_old.conf")
        with open(big_old, "w") as f:
            f.write(big_new.replace("v", "o"))
        program, after = self.wrapped(
            'mkdir -p "$DIR.src" && cp -a "$DIR"/. "$DIR.src"/ && '
            'mount -t tmpfs -o size=64k tmpfs "$DIR" && cp -a "$DIR.src"/. "$DIR"/')
        self.write("new.conf", big_new)
        r = self.merge(":".join([big_old, self.new, self.update]), program=program)
        self.assertRun(r, 1, "")
        self.assertTrue(r.log_has("Error", "Can't save '%s'" % self.new), repr(r))
        self.assertEqual(self.read(os.path.join(after, "new.conf")), big_new)
        self.assertEqual(sorted(os.listdir(after)), ["new.conf", "old.conf", "update.conf"])

if __name__ == "__main__":
    kvbed.main()
