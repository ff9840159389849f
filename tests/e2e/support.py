"""Helpers of the end-to-end tests: running a built revname inside the test
sandbox and comparing exact bytes."""

import atexit
import os
import re
import select
import shutil
import socket
import time
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def require_sandbox():
    """Stops the run unless it is inside the project's test sandbox."""
    if os.environ.get("REVNAME_IN_SANDBOX") != "1" or not os.environ.get("REVNAME_SANDBOX_DIR"):
        raise SystemExit("end-to-end tests must run inside tests/sandbox/sandbox.sh; refusing to look names up")
    with open("/etc/resolv.conf") as conf:
        for line in conf:
            words = line.split()
            if words and words[0] == "nameserver" and words[1:] != ["127.0.0.1"]:
                raise SystemExit("resolv.conf names a server other than 127.0.0.1; refusing")
    os.environ["RES_OPTIONS"] = resolver_options()


def set_resolver_options(options):
    """Rewrites the sandbox's resolv.conf in place (it is a bind mount),
    and RES_OPTIONS to the same, which the Windows build reads for want of
    a resolv.conf (glibc reads both, alike)."""
    with open("/etc/resolv.conf", "w") as conf:
        conf.write("nameserver 127.0.0.1\noptions %s\n" % options)
    os.environ["RES_OPTIONS"] = options


def resolver_options():
    """The options line of the resolv.conf in force."""
    with open("/etc/resolv.conf") as conf:
        for line in conf:
            if line.startswith("options "):
                return line[len("options "):].strip()
    return ""


class Outcome:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return "Outcome(code=%r, out=%r, err=%r)" % (self.code, self.out[:200], self.err[:200])


class Platform:
    """How one build of revname is run and what its results look like."""

    name = "posix"
    line_end = b"\n"
    # Whether a folder opens as a file (and then fails to read).
    folder_opens = True
    # Whether /dev/stdin names the standard input.
    has_dev_stdin = True

    def __init__(self, binary):
        self.binary = binary

    def lookup_deadline(self, timeout, attempts):
        """Seconds after which a lookup that has no answer is given up, for
        one name server: what the resolver allows it, and one more."""
        return timeout * attempts + 1

    def command(self, args, relative=False):
        """The command line; relative runs the program by a name relative
        to its own folder, which must then be the working folder."""
        program = "./" + os.path.basename(self.binary) if relative else self.binary
        return [program] + list(args)

    def exit_code(self, code):
        """The status the shell sees for a code that main returns."""
        return code & 0xFF

    def program_path(self):
        return os.path.realpath(self.binary).encode()

    def text(self, data):
        """Output bytes as this platform's text streams write them."""
        return data.replace(b"\n", self.line_end)

    def terminal_text(self, data):
        """What was written to a terminal, less the terminal's own controls."""
        return data


class WinePlatform(Platform):
    """revname.exe under Wine: text streams end lines with CR LF, and Wine
    hands the low 8 bits of the 32-bit exit code to the Linux side."""

    name = "wine"
    line_end = b"\r\n"
    folder_opens = False
    has_dev_stdin = False
    prefix = None

    def command(self, args, relative=False):
        return ["wine"] + Platform.command(self, args, relative)

    def lookup_deadline(self, timeout, attempts):
        # Winsock's own time-outs are not known to the program, so its
        # deadline is fixed.
        return 15

    def terminal_text(self, data):
        # Wine's console hides and shows the cursor around what it writes.
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data)

    def program_path(self):
        path = subprocess.run(["winepath", "-w", os.path.realpath(self.binary)], env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        return path.stdout.strip()

    @classmethod
    def env(cls):
        return dict(os.environ, WINEPREFIX=cls.prefix.name, WINEDEBUG="-all")

    @classmethod
    def start(cls):
        """Makes one Wine prefix for the whole run, in a temporary folder."""
        if cls.prefix is None:
            os.environ.pop("DISPLAY", None)
            # Test classes side by side each make a prefix; Wine's first
            # start of one failed now and then with several at once (three
            # quick tries in a row failed once in 169 entries): tried again
            # in a new prefix, a little later each time, as a run that Wine
            # itself failed is.
            for attempt in range(5):
                if cls.prefix is not None:
                    subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
                    cls.prefix.cleanup()
                    time.sleep(attempt)
                cls.prefix = tempfile.TemporaryDirectory(prefix="revname-wine-")
                os.environ.update(WINEPREFIX=cls.prefix.name, WINEDEBUG="-all")
                done = subprocess.run(["wineboot", "-i"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=300)
                if done.returncode == 0:
                    break
            done.check_returncode()
            atexit.register(cls.stop)

    @classmethod
    def add_hosts_lines(cls, test, text):
        """Appends text (CR LF lines) to the prefix's Windows hosts file,
        %SystemRoot%\\System32\\drivers\\etc\\hosts, until the test ends."""
        path = os.path.join(cls.prefix.name, "drive_c", "windows", "system32", "drivers", "etc",
                            "hosts")
        with open(path, "rb") as f:
            original = f.read()
        test.addCleanup(lambda: open(path, "wb").write(original))
        with open(path, "ab") as f:
            f.write(b"\r\n" + text)

    @classmethod
    def stop(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env(), stderr=subprocess.DEVNULL)
        cls.prefix.cleanup()


def posix_platform():
    return Platform(os.environ["REVNAME_BINARY"])


def for_each_platform(namespace):
    """Adds to a test module a copy of each of its test classes for every
    further build under test (the Windows build under Wine, when
    REVNAME_WINDOWS_BINARY names it), so that one table runs on both."""
    exe = os.environ.get("REVNAME_WINDOWS_BINARY")
    if not exe:
        return
    for name, value in list(namespace.items()):
        if isinstance(value, type) and issubclass(value, RevnameTestCase) and \
                value.__module__ == namespace["__name__"] and not name.startswith("_"):
            namespace[name + "OnWine"] = type(name + "OnWine", (value,), {
                "platform": WinePlatform(exe), "__module__": namespace["__name__"]})


def wine_failed(command, done):
    """Whether a run under Wine failed in Wine itself, not in the program:
    on a loaded machine its client loses the server now and then ("wine
    client error"), and the process ends with 1 and none of our messages
    (revname-log says why it ends with 1; revname ends so, silently, for an
    address without a name)."""
    if not command or command[0] != "wine":
        return False
    silent_failure = done.returncode == 1 and not done.stderr and command[1].endswith("revname-log.exe")
    return b"wine" in done.stderr.lower() or silent_failure


def run_command(command, stdin=b"", timeout=120, cwd=None, env=None):
    """Runs a command to its end: an Outcome. A run that Wine failed is run
    again, twice at most."""
    for _ in range(3):
        done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=cwd, env=env)
        if not wine_failed(command, done):
            break
    return Outcome(done.returncode, done.stdout, done.stderr)


def run(platform, args, stdin=b"", timeout=120, cwd=None, relative=False):
    if relative:
        cwd = os.path.dirname(os.path.abspath(platform.binary))
    return run_command(platform.command(args, relative), stdin, timeout, cwd)


class TempFiles:
    """Files of a test, removed with the folder when it ends."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="revname-e2e-")

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close(self):
        self.dir.cleanup()


class RevnameTestCase(unittest.TestCase):
    platform = None

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if cls.platform is None:
            cls.platform = posix_platform()
        if isinstance(cls.platform, WinePlatform):
            WinePlatform.start()

    def setUp(self):
        self.files = TempFiles()
        self.addCleanup(self.files.close)

    def run_revname(self, *args, **kwargs):
        return run(self.platform, args, **kwargs)

    def serve(self, rows=(), default="nxdomain", delay_ms=0, tcp_accept=True, log=False):
        """Starts the responder on a table of "ADDRESS ACTION [DELAY]" rows
        for the rest of the test; answers it."""
        table = self.files.write("table", "".join("%s\n" % row for row in rows).encode())
        server = responder(table, default, delay_ms, tcp_accept=tcp_accept, log=log)
        server.__enter__()
        self.addCleanup(server.stop)
        return server

    def assert_single_addresses(self, cases):
        """Runs revname on the address of each (address, out, code[, err])
        case and checks its outcome."""
        for address, out, code, *err in cases:
            with self.subTest(address=address):
                self.assert_outcome(self.run_revname(address.decode("latin-1")), code, out, *err)

    def assert_outcome(self, got, code, out=b"", err=b""):
        """Compares exact bytes; out and err are given with LF line ends."""
        seen = "exit status %d, error stream %r" % (got.code, got.err[-2000:])
        self.assertEqual(self.platform.text(out), got.out, seen)
        self.assertEqual(self.platform.text(err), got.err, seen)
        self.assertEqual(self.platform.exit_code(code), got.code, seen)


def wait_for_port(port, seconds=10.0):
    """Waits until something accepts TCP connections on 127.0.0.1:port."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class DnsServer:
    """A DNS server on 127.0.0.1:53 for the length of a with block. Its
    start is seen by its first line of output when it prints one
    (ready_line), or else by its TCP port opening."""

    def __init__(self, name, command, ready_line=None):
        self.name, self.command, self.ready_line = name, command, ready_line
        self.output = b""

    def started(self):
        if self.ready_line is None:
            return wait_for_port(53)
        ready, _, _ = select.select([self.process.stdout], [], [], 10.0)
        if not ready:
            return False
        self.output = self.process.stdout.readline()
        return self.output.startswith(self.ready_line)

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        if not self.started() or self.process.poll() is not None:
            self.stop()
            raise AssertionError("%s did not start on 127.0.0.1:53: %r" % (self.name, self.output))
        return self

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            rest, _ = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rest, _ = self.process.communicate()
        self.output += rest

    def __exit__(self, *exc):
        self.stop()

    def logged_queries(self):
        """(name, type, queries pending when it came) for each query, from
        the output of a responder started with log and stopped."""
        found = []
        for line in self.output.decode(errors="replace").splitlines():
            words = line.split()
            if words[:1] == ["query"] and len(words) == 6:
                found.append((words[1].rstrip("."), int(words[3]), int(words[5])))
        return found

    def queries(self, kind="queries"):
        """Queries the responder saw, from its closing report: all of them,
        or those of one kind ("udp", "tcp", "ptr"), or the most it held
        unanswered at one time ("most-pending"), those its limits dropped
        ("dropped"), the most it took in a second ("busiest-second")."""
        for line in self.output.decode(errors="replace").splitlines():
            words = line.split()
            if words[:1] == ["queries"]:
                return int(words[words.index(kind) + 1])
        raise AssertionError("no query count in %r" % self.output)


def dnsmasq(records_file):
    """Debian's dnsmasq serving the PTR records of records_file and
    NXDOMAIN for the rest of in-addr.arpa, with no upstream at all."""
    binary = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    return DnsServer("dnsmasq", [
        binary, "--keep-in-foreground", "--conf-file=" + records_file, "--no-resolv",
        "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
        "--local=/in-addr.arpa/", "--pid-file=", "--user=root", "--log-facility=-"])


def dnsmasq_forwarding(folder, forward_port):
    """Debian's dnsmasq on 127.0.0.1:53 at its defaults (150 queries
    forwarded at once), forwarding everything to 127.0.0.1:forward_port."""
    binary = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    conf = os.path.join(folder, "dnsmasq.conf")
    with open(conf, "w") as f:
        f.write("")
    return DnsServer("dnsmasq", [
        binary, "--keep-in-foreground", "--conf-file=" + conf, "--no-resolv", "--no-hosts",
        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
        "--server=127.0.0.1#%d" % forward_port, "--pid-file=", "--user=root", "--log-facility=-"])


# Debian's unbound as a caching name server in front of others, as the
# man page shows it, with what a sandbox needs on top: no daemon, no
# privileges dropped, no validation (there is no root to validate from),
# and the private and .test zones that it answers itself by default passed
# on instead.
UNBOUND_CONF = """server:
  interface: 127.0.0.1
  port: 53
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "%(dir)s"
  pidfile: ""
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  do-not-query-localhost: no
  unblock-lan-zones: yes
  insecure-lan-zones: yes
  local-zone: "test." nodefault
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@%(port)d
"""


def unbound(folder, forward_port, settings=""):
    """Debian's unbound on 127.0.0.1:53, caching what the name server on
    127.0.0.1:forward_port answers; settings are more lines of its server
    clause ("  ip-ratelimit: 2000\n")."""
    conf = os.path.join(folder, "unbound.conf")
    with open(conf, "w") as f:
        f.write((UNBOUND_CONF % {"dir": folder, "port": forward_port}).replace(
            "remote-control:", settings + "remote-control:"))
    binary = shutil.which("unbound") or "/usr/sbin/unbound"
    return DnsServer("unbound", [binary, "-d", "-c", conf])


def reverse_name(address):
    """The in-addr.arpa name of a dotted IPv4 address (bytes), as a query
    asks for it."""
    return ".".join(reversed(address.decode().split("."))) + ".in-addr.arpa"


def synth_name(address):
    """The name the responder's "synth" action gives an address (bytes)."""
    return address.replace(b".", b"-") + b".revname.test"


def responder(table=None, default="nxdomain", delay_ms=0, tcp_accept=True, processes=1, log=False,
              port=53, most_at_once=0, rate=0, limit_ms=-1, listen="127.0.0.1", loss=0, jitter_ms=0):
    """The project's fault-injecting responder (tests/dns_responder.cpp);
    with tcp_accept False its TCP port never completes a connection, with
    several processes they share the answering of UDP queries, and with
    log each query is printed (see DnsServer.logged_queries). As a loaded
    server it drops queries past most_at_once waiting or past rate a
    second, for the first limit_ms milliseconds (negative: always). As a
    lossy, jittered link it drops loss percent of the queries and adds up
    to jitter_ms to each delay."""
    command = [os.environ["REVNAME_RESPONDER"], "--listen", listen, "--port", str(port),
               "--default", default, "--delay", str(delay_ms), "--processes", str(processes)]
    if table is not None:
        command += ["--table", table]
    if not tcp_accept:
        command += ["--tcp-accept", "no"]
    if log:
        command += ["--log", "yes"]
    if most_at_once or rate:
        command += ["--most-at-once", str(most_at_once), "--rate", str(rate), "--limit-ms", str(limit_ms)]
    if loss or jitter_ms:
        command += ["--loss", str(loss), "--jitter", str(jitter_ms)]
    return DnsServer("dns_responder", command, ready_line=b"listening")
