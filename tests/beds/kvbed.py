"""Black-box test bed: runs the unchanged module binary in a private mount namespace.

Every run gets a fresh temporary directory bind-mounted onto /opt/korvessa (etc/, log/, bin/,
var/ inside it) and, when asked, a directory of stand-in programs laid over /usr/bin with an
overlay mount, so the binary's fixed paths reach test files and test programs only. A bed whose
`read_only_root` is set shows its runs the file-system root read-only, all but the bed's own
directory: whatever the binary tries to write elsewhere (into "/" itself, say) fails with
EROFS in the namespace and never reaches the real root.

A suite is a unittest module:

    import kvbed

    class Cli(kvbed.BedTestCase):
        def test_version(self):
            r = self.bed.run(["-V"])
            self.assertEqual(r.rc, 0)

    if __name__ == "__main__":
        kvbed.main()

ctest starts it as `python3 test_x.py --binary <module> --build-dir <build>`.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import marked_processes

KORVESSA = "/opt/korvessa"
LOG_NAME = "kv_module_isp_vmmanager.log"
MODULE_CONFIG = "etc/kv_module_isp_vmmanager.conf"

COLOURS = {"Error": "\033[1;31m", "Warning": "\033[1;33m", "Debug": "\033[1;97m"}
RESET = "\033[0m"
STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] "

_ARGS = None

LOGGER_DEFAULTS = (
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n")


def log_line(level, text):
    """The exact bytes one single-line statement leaves in a log file, after its time stamp."""
    if level in COLOURS:
        return COLOURS[level] + level + ": " + text + " " + RESET + "\n"
    return level + ": " + text


def _log_files(folder):
    """name -> (inode, size, time of the last change in ns) of the module's log file and of the
    files it was rotated into ("<log>.<time>[.n]")."""
    found = {}
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return found
    for name in names:
        if name == LOG_NAME or name.startswith(LOG_NAME + "."):
            try:
                st = os.lstat(os.path.join(folder, name))
            except FileNotFoundError:
                continue
            found[name] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return found


def _rotation_order(name):
    """The numbers of a rotated name ("<log>.Y-M-DHh-m-s[.n]"): the time of the rotation and the
    number a clash within one second adds, in the order they were made. Rotations within one
    tick of the file system's clock leave equal modification times, and their names, compared
    as text, would put "-12" before "-2"."""
    return tuple(int(n) for n in re.findall(r"[0-9]+", name[len(LOG_NAME):]))


class LogMark:
    """Where the module's log stood at one moment (before a run), so that only what was written
    after it is read: a bed's runs share one log file, and a run is judged by its own lines."""

    def __init__(self, root):
        self.folder = os.path.join(root, "log")
        self.files = _log_files(self.folder)

    def text_since(self):
        """What the module wrote to its log since the mark, in the order written, across a
        rotation: the file that was current goes on from where it stood, files it was rotated
        into afterwards and the new current file are read whole, files unchanged since the mark
        are left out."""
        unchanged = set(self.files.values())
        stood = {ino: size for ino, size, _ in self.files.values()}
        parts = []
        for name, state in _log_files(self.folder).items():
            if state in unchanged:
                continue
            ino, size, mtime = state
            start = stood.get(ino, 0)
            if start > size:  # another file that was given the same inode number
                start = 0
            parts.append(((name == LOG_NAME, mtime, _rotation_order(name)), name, start, size))
        text = b""
        for _, name, start, size in sorted(parts):
            try:
                with open(os.path.join(self.folder, name), "rb") as f:
                    f.seek(start)
                    text += f.read(size - start)
            except FileNotFoundError:
                pass
        return text.decode("utf-8", errors="replace")


class Result:
    def __init__(self, rc, stdout, stderr, root, log=None):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.root = root  # the directory that was /opt/korvessa
        self._log = log  # the run's own lines of the module's log; None: the whole file

    @property
    def log(self):
        """The lines the run wrote to the module's log (a Result made without them: the whole
        log file as it is now)."""
        if self._log is not None:
            return self._log
        return self.read(os.path.join("log", LOG_NAME))

    def read(self, relative):
        path = os.path.join(self.root, relative)
        if not os.path.exists(path):
            return ""
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_has(self, level, text):
        """Whether the log holds the statement as a whole line, time stamp included."""
        pattern = "^" + STAMP + re.escape(log_line(level, text))
        return re.search(pattern, self.log, re.M) is not None

    def __repr__(self):
        return "rc=%r\n--- stdout\n%s\n--- stderr\n%s\n--- log\n%s" % (
            self.rc, self.stdout, self.stderr, self.log)


class RunTimedOut(subprocess.TimeoutExpired):
    """A run that outlived its time limit; says how it was ended and what it wrote."""

    def __init__(self, cmd, timeout, how, result):
        super().__init__(cmd, timeout, result.stdout, result.stderr)
        self.how = how
        self.result = result

    def __str__(self):
        return "the run outlived its time limit of %s s and was %s\n%r" % (
            self.timeout, self.how, self.result)


def end_process(proc, grace, group=False):
    """Ends a child that outlived its time: with a grace (seconds), SIGTERM first, so that its
    own clean-up runs (SIGCONT too, should it be stopped), and SIGKILL only if it still runs
    after the grace; without one, SIGKILL at once. With group, the SIGKILL goes to the child's
    process group (it leads one). Reaps the child; returns how it was ended."""
    if proc.poll() is not None:
        return "already ended (rc %d)" % proc.returncode
    if grace:
        for sig in (signal.SIGTERM, signal.SIGCONT):
            try:
                os.kill(proc.pid, sig)
            except ProcessLookupError:
                pass
        try:
            proc.wait(timeout=grace)
            return "ended by SIGTERM (rc %d)" % proc.returncode
        except subprocess.TimeoutExpired:
            pass
    # not reaped yet, so its pid still names it (and its group) and no other process
    try:
        if group:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            os.kill(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    if grace:
        return "killed by SIGKILL: it still ran %s s after SIGTERM" % grace
    return "killed by SIGKILL"


class Bed:
    """One temporary /opt/korvessa (and optional stand-ins) shared by the runs of a test.

    grace: how a run that outlives its time limit (or still runs at the end) is ended; None,
    SIGKILL at once; seconds, SIGTERM first and SIGKILL only after that many seconds, so that
    the module's own clean-up runs (the beds on the real stack, where that clean-up puts the
    machine back onto its own files)."""

    def __init__(self, binary, build_dir, grace=None):
        self.grace = grace
        self.binary = os.path.abspath(binary)
        self.build_dir = os.path.abspath(build_dir)
        self.tmp = tempfile.mkdtemp(prefix="kvbed-")
        os.chmod(self.tmp, 0o755)
        self.root = os.path.join(self.tmp, "korvessa")
        for sub in ("etc", "log", "bin", "var"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        # an installed host has its logger settings; without them every run warns on stderr
        self.write("etc/kv_logger.config", LOGGER_DEFAULTS)
        self.standins = os.path.join(self.tmp, "standins")
        os.makedirs(self.standins)
        # with stand-ins in place, the real /usr/bin stays reachable here (for pass-through)
        self.real_bin = os.path.join(self.tmp, "realbin")
        os.makedirs(self.real_bin)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.read_only_root = False
        # every run and all it starts carry this mark: close() ends what carries it still
        self.mark = marked_processes.new_mark()
        self._started = []

    def close(self):
        """Ends every process that a run of this bed started and that still runs (the module,
        its archiver, their tools and children, whatever the test's outcome), then removes the
        bed's directory."""
        self.end_runs()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def end_runs(self):
        """Ends what the bed's runs started and that still runs: the runs started in the
        background as Running.kill does (with the bed's grace), then whatever carries the bed's
        mark."""
        if self.grace:
            for running in self._started:
                running.kill()
        marked_processes.end_marked(marked_processes.BED_MARK, self.mark)
        for running in self._started:
            running.kill()

    def path(self, relative):
        """A path inside the directory that the binary sees as /opt/korvessa."""
        return os.path.join(self.root, relative)

    def write(self, relative, text, mode=0o644):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def add_standin(self, name, script):
        """A program that the binary finds as /usr/bin/<name> during the runs."""
        path = os.path.join(self.standins, name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return path

    def write_module_config(self, url, email=None, password=None, **settings):
        """The module configuration file: url, the stand-in's account unless given, then the
        other settings (key=value) in the order given. A request may take up to a minute unless
        the test sets "timeout": the module's default of one second fails requests on a loaded
        machine."""
        import platform_standin
        settings.setdefault("timeout", 60)
        lines = ["# module configuration written by the test bed", "url " + url,
                 "email " + (platform_standin.EMAIL if email is None else email),
                 "password " + (platform_standin.PASSWORD if password is None else password)]
        lines += ["%s %s" % (key, value) for key, value in settings.items()]
        return self.write(MODULE_CONFIG, "\n".join(lines) + "\n")

    def write_task_secret(self, task_id, secret="task secret of the test bed\n"):
        """The task secret file that the backup client leaves for a task (-T task_id); bytes or
        text."""
        path = self.path("var/tasks/task_secret_" + task_id)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(secret if isinstance(secret, bytes) else secret.encode())
        return path

    def program_named(self, name):
        """A copy of the binary under another file name (the log file follows the name)."""
        path = os.path.join(self.tmp, name)
        shutil.copy2(self.binary, path)
        return path

    def _command(self, args, program):
        # /opt/korvessa is made inside the namespace, on a small tmpfs over /opt, so the host's
        # own /opt is never written to, not even for a mount point
        mounts = ('mount -t tmpfs -o mode=755,size=1m kvbed-opt /opt && mkdir %s && '
                  'mount --bind "$1" %s || exit 97; shift; ' % (KORVESSA, KORVESSA))
        if os.listdir(self.standins):
            mounts += 'mount --bind /usr/bin %s || exit 98; ' % self.real_bin
            mounts += ('mount -t overlay overlay -o lowerdir="$1":/usr/bin /usr/bin || exit 98; ')
        if self.read_only_root:
            # the bed's directory becomes a mount of its own first, so it stays writable
            mounts += ('mount --rbind {0} {0} && mount -o remount,bind,ro / || exit 97; '
                       .format(shlex.quote(self.tmp)))
        mounts += 'shift; exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mounts, "sh",
                self.root, self.standins, program or self.binary] + list(args)

    def _env(self, env):
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env[marked_processes.BED_MARK] = self.mark
        return full_env

    def log_mark(self):
        return LogMark(self.root)

    def whole_log(self):
        """The module's log file as it is now, every run's lines."""
        return Result(0, "", "", self.root).log

    def run(self, args, program=None, env=None, timeout=120, stdin_text=None, cwd=None):
        """Runs to the end; a Result with the run's own log lines. A run that outlives timeout
        is ended as the bed's grace says and raises RunTimedOut."""
        full_env = self._env(env)
        mark = self.log_mark()
        command = self._command(args, program)
        with subprocess.Popen(command, stdin=None if stdin_text is None else subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="replace", env=full_env, cwd=cwd or self.work) as proc:
            try:
                stdout, stderr = proc.communicate(stdin_text, timeout=timeout)
            except subprocess.TimeoutExpired as e:
                how = end_process(proc, self.grace)
                # what it wrote before its time ran out (descendants may hold the pipes open)
                out, err = (x.decode(errors="replace") if isinstance(x, bytes) else x or ""
                            for x in (e.stdout, e.stderr))
                raise RunTimedOut(command, timeout, how, Result(
                    proc.returncode, out, err, self.root, mark.text_since())) from None
        if proc.returncode in (97, 98):
            raise RuntimeError("test bed mount failed: " + stderr)
        return Result(proc.returncode, stdout, stderr, self.root, mark.text_since())

    def start(self, args, program=None, env=None, cwd=None):
        """Starts a run in the background; the process id is the program's own (unshare and
        the shell exec it), so signals sent to it reach the program. The bed's close() ends it
        and all it started, if they still run."""
        full_env = self._env(env)
        mark = self.log_mark()
        # A process group of its own whose parent (this test) sits in another group of the same
        # session: the group is never orphaned, so the kernel does not discard the SIGTSTP that
        # the module forwards to its archiver, however the test runner itself was started.
        proc = subprocess.Popen(self._command(args, program), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                errors="replace", env=full_env, cwd=cwd or self.work,
                                process_group=0)
        running = Running(proc, self.root, mark, self.grace)
        self._started.append(running)
        return running

    # The stand-in archiver (kvfd_standin.py) as /opt/korvessa/bin/kvfd.

    def install_kvfd(self, **control):
        """Installs the stand-in archiver; control (see kvfd_standin.py) sets what it does."""
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kvfd_standin.py")
        target = self.path("bin/kvfd")
        shutil.copyfile(source, target)
        os.chmod(target, 0o755)
        self.kvfd_control(**control)
        return target

    def kvfd_control(self, **control):
        self.write("var/kvfd/control.json", json.dumps(control))

    def kvfd_calls(self):
        """The stand-in archiver's calls so far: dicts with argv, mode, pid and umask."""
        path = self.path("var/kvfd/calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def kvfd_stored(self, key):
        """What the stand-in archiver stored for the archive `key`, in list order: dicts with
        path, name, stored (the copy's path) and size (kvfd_standin.stored)."""
        import kvfd_standin
        return kvfd_standin.stored(self.path(os.path.join("var/kvfd/store", key)))

    def scripted_module(self):
        """The module program with scripted hooks (tests/tools/kv_scripted_module.cpp)."""
        return os.path.join(self.build_dir, "tests", "kv_scripted_module")


class Running:
    """A run started in the background by Bed.start; its output is read as it comes."""

    def __init__(self, proc, root, mark, grace=None):
        self.proc = proc
        self.pid = proc.pid
        self.root = root
        self.mark = mark
        self.grace = grace
        self._out = []
        self._err = []
        self._readers = [threading.Thread(target=self._read, args=(stream, sink), daemon=True)
                         for stream, sink in ((proc.stdout, self._out), (proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink.append(line)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def stdout_so_far(self):
        return "".join(self._out)

    def log_so_far(self):
        """The lines this run has written to the module's log so far."""
        return self.mark.text_since()

    def wait_for_stdout(self, prefix, timeout=120):
        """Waits until a stdout line begins with prefix; returns that line."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in list(self._out):
                if line.startswith(prefix):
                    return line
            if self.proc.poll() is not None and not any(r.is_alive() for r in self._readers):
                break
            time.sleep(0.02)
        raise AssertionError("no stdout line %r in %r" % (prefix, self.stdout_so_far()))

    def wait(self, timeout=120):
        self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        stderr = "".join(self._err)
        if self.proc.returncode in (97, 98):
            raise RuntimeError("test bed mount failed: " + stderr)
        return Result(self.proc.returncode, "".join(self._out), stderr, self.root,
                      self.mark.text_since())

    def kill(self):
        """Ends the program, if it still runs, and reaps it: as the bed's grace says (see Bed;
        SIGTERM first, then SIGKILL to its process group), or at once with SIGKILL to its
        process group (the archiver and the tools it started, but those that left the group:
        the bed's close() ends them). Returns how it was ended."""
        return end_process(self.proc, self.grace, group=True)


class BedTestCase(unittest.TestCase):
    """A test with a fresh bed; the directory is removed afterwards."""

    maxDiff = None
    GRACE = None  # the beds' grace (see Bed)

    def setUp(self):
        self.bed = self.new_bed()
        self.addCleanup(self.bed.close)

    def new_bed(self):
        """A bed with the test's grace; the caller closes it."""
        return Bed(_ARGS.binary, _ARGS.build_dir, self.GRACE)

    def run_fresh(self, args, **kwargs):
        """One run on a bed of its own, for rows of a table that must not share a log."""
        bed = self.new_bed()
        try:
            return bed.run(args, **kwargs)
        finally:
            # the result keeps reading the log, so the directory goes at the end of the test
            self.addCleanup(bed.close)

    def assertRun(self, result, rc, stdout=None):
        self.assertEqual(result.rc, rc, repr(result))
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, repr(result))


class PlatformTestCase(BedTestCase):
    """A test with a fresh bed and a fresh stand-in platform (two nodes, three machines) whose
    url the bed's module configuration names. The suite's two servers, HTTP (self.url) and HTTPS
    (self.https_url, certificate of the CA self.tls["ca"]), serve the platform of the test."""

    @classmethod
    def setUpClass(cls):
        import platform_standin
        cls.tls_dir = tempfile.mkdtemp(prefix="kvbed-tls-")
        cls.tls = platform_standin.tls_material(cls.tls_dir)
        empty = platform_standin.Platform()
        cls.http_server = platform_standin.Server(empty).start()
        cls.https_server = platform_standin.Server(empty, cls.tls["cert"], cls.tls["key"]).start()
        cls.url = cls.http_server.url
        cls.https_url = cls.https_server.url

    @classmethod
    def tearDownClass(cls):
        cls.http_server.stop()
        cls.https_server.stop()
        shutil.rmtree(cls.tls_dir, ignore_errors=True)

    def setUp(self):
        import platform_standin
        super().setUp()
        self.platform = platform_standin.Platform()
        self.platform.populate_small()
        self.http_server.httpd.platform = self.platform
        self.https_server.httpd.platform = self.platform
        self.bed.write_module_config(self.url)


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    return parser.parse_known_args()


def main():
    global _ARGS
    _ARGS, rest = parse_args()
    if os.geteuid() != 0:
        sys.exit("the black-box bed needs root (mount namespaces)")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def args():
    return _ARGS
