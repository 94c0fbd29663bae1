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


class Result:
    def __init__(self, rc, stdout, stderr, root):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.root = root  # the directory that was /opt/korvessa

    @property
    def log(self):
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


class Bed:
    """One temporary /opt/korvessa (and optional stand-ins) shared by the runs of a test."""

    def __init__(self, binary, build_dir):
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
        marked_processes.end_marked(marked_processes.BED_MARK, self.mark)
        for running in self._started:
            running.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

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

    def run(self, args, program=None, env=None, timeout=120, stdin_text=None, cwd=None):
        full_env = self._env(env)
        proc = subprocess.run(self._command(args, program), input=stdin_text,
                              capture_output=True, text=True, errors="replace", env=full_env,
                              timeout=timeout, cwd=cwd or self.work)
        if proc.returncode in (97, 98):
            raise RuntimeError("test bed mount failed: " + proc.stderr)
        return Result(proc.returncode, proc.stdout, proc.stderr, self.root)

    def start(self, args, program=None, env=None, cwd=None):
        """Starts a run in the background; the process id is the program's own (unshare and
        the shell exec it), so signals sent to it reach the program. The bed's close() ends it
        and all it started, if they still run."""
        full_env = self._env(env)
        # A process group of its own whose parent (this test) sits in another group of the same
        # session: the group is never orphaned, so the kernel does not discard the SIGTSTP that
        # the module forwards to its archiver, however the test runner itself was started.
        proc = subprocess.Popen(self._command(args, program), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                errors="replace", env=full_env, cwd=cwd or self.work,
                                process_group=0)
        running = Running(proc, self.root)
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

    def __init__(self, proc, root):
        self.proc = proc
        self.pid = proc.pid
        self.root = root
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
        return Result(self.proc.returncode, "".join(self._out), stderr, self.root)

    def kill(self):
        """Kills the program and its process group (the archiver and the tools it started, but
        those that left the group: the bed's close() ends them), and reaps it."""
        if self.proc.poll() is None:
            # not reaped yet, so its pid still names its group and no other process
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()


class BedTestCase(unittest.TestCase):
    """A test with a fresh bed; the directory is removed afterwards."""

    maxDiff = None

    def setUp(self):
        self.bed = Bed(_ARGS.binary, _ARGS.build_dir)
        self.addCleanup(self.bed.close)

    def run_fresh(self, args, **kwargs):
        """One run on a bed of its own, for rows of a table that must not share a log."""
        bed = Bed(_ARGS.binary, _ARGS.build_dir)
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
