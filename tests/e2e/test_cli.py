"""The built revname on its command line and on address files, answered by
the sandbox's hosts file (no DNS server listens, so any other address fails
at once)."""

import os
import subprocess
import tempfile
import unittest
import zipfile

import support
from support import RevnameTestCase

# Answered by tests/e2e/hosts.
NAMED = {b"127.0.0.1": b"localhost", b"10.1.1.1": b"plain.test", b"10.1.1.2": b"caf?.test",
         b"10.1.1.3": b"three.test"}


def expected_line(address):
    """What revname prints for one file line holding just an address."""
    return NAMED.get(address, address) + b"\n"


class SingleAddress(RevnameTestCase):
    def test_no_argument_prints_usage_with_full_path(self):
        # Typed as a relative name, reported as the full path of the file.
        got = self.run_revname(relative=True)
        path = self.platform.program_path()
        self.assert_outcome(got, -1, err=b"Syntax: " + path + b" [ip-address]\n     or " + path +
                            b" @[ip-address-file]")

    def test_results_and_codes(self):
        cases = [
            (b"127.0.0.1", b"localhost", 0, b""),
            (b"10.1.1.1", b"plain.test", 0, b""),
            # A byte above 127 in the name is masked.
            (b"10.1.1.2", b"caf?.test", 0, b""),
            (b"10.9.9.9", b"10.9.9.9", 1, b""),
            # No lookup: 0 and the failure value are echoed.
            (b"0.0.0.0", b"0.0.0.0", 1, b""),
            (b"255.255.255.255", b"255.255.255.255", 1, b""),
            (b"no.such-address", b"no.such-address", 1, b""),
            (b"", b"error", 1, b"\a"),
        ]
        self.assert_single_addresses(cases)

    def test_only_the_first_argument_counts(self):
        self.assert_outcome(self.run_revname("10.1.1.1", "10.1.1.3", "@x"), 0, b"plain.test")


class HostsFile(RevnameTestCase):
    def test_a_hosts_line_longer_than_the_first_buffer(self):
        """A name with forty aliases makes a host entry of over 1 KiB: the
        lookup asks again with a larger buffer instead of failing."""
        hosts = os.path.join(os.environ["REVNAME_SANDBOX_DIR"], "hosts")
        with open(hosts, "rb") as f:
            original = f.read()
        self.addCleanup(lambda: open(hosts, "wb").write(original))
        aliases = b" ".join(b"alias-number-%02d.long.test" % i for i in range(40))
        with open(hosts, "r+b") as f:  # in place: the sandbox mounts this file
            f.write(original + b"10.1.1.9 long.test " + aliases + b"\n")
        self.assertGreater(len(aliases), 1024)
        self.assert_outcome(self.run_revname("10.1.1.9"), 0, b"long.test")


class AddressFile(RevnameTestCase):
    def check_file(self, data, out, err=b"", code=0):
        path = self.files.write("addresses", data)
        self.assert_outcome(self.run_revname("@" + path), code, out, err)

    def test_file_rules(self):
        a62 = b"a" * 62
        cases = [
            ("LF", b"10.1.1.1\n10.9.9.9\n10.1.1.3\n", b"plain.test\n10.9.9.9\nthree.test\n", b""),
            ("CR LF", b"10.1.1.1\r\n10.9.9.9\r\n10.1.1.3\r\n", b"plain.test\n10.9.9.9\nthree.test\n", b""),
            ("no last LF", b"10.1.1.1\n10.1.1.3", b"plain.test\nthree.test\n", b""),
            ("empty line", b"10.1.1.1\n\n10.1.1.3\n", b"plain.test\nerror\nthree.test\n", b"\a"),
            ("100 characters", b"b" * 100 + b"\n", b"b" * 62 + b"\n" + b"b" * 38 + b"\n", b""),
            # The line feed of a 62-character line is a record of its own.
            ("62 characters", a62 + b"\n", a62 + b"\nerror\n", b"\a"),
            ("Ctrl-Z on the third line", b"10.1.1.1\n10.1.1.3\n\x1a10.1.1.2\n",
             b"plain.test\nthree.test\n", b""),
            ("control bytes echoed", b"x\ty\x01\n\xff\n", b"x?y?\n?\n", b""),
            ("empty file", b"", b"", b""),
        ]
        for name, data, out, err in cases:
            with self.subTest(name):
                self.check_file(data, out, err)

    def test_missing_file(self):
        got = self.run_revname("@/nonexistent/addresses")
        self.assert_outcome(got, -137, err=b'Unable to open "/nonexistent/addresses"\n')

    def test_the_forms_of_at(self):
        path = self.files.write("a", b"10.1.1.1\n")
        cases = [
            (["@" + path], 0, b"plain.test\n", b""),
            (["@", path], 0, b"plain.test\n", b""),
            (["@" + path, "@/nonexistent"], 0, b"plain.test\n", b""),
            (["@"], -137, b"", b'Unable to open ""\n'),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assert_outcome(self.run_revname(*args), code, out, err)

    def test_thousand_lines_in_order(self):
        addresses = [b"10.%d.%d.%d" % (i % 3, i // 256, i % 256) for i in range(1000)]
        addresses[::97] = [b"10.1.1.1"] * len(addresses[::97])
        self.check_file(b"\n".join(addresses) + b"\n", b"".join(map(expected_line, addresses)))

    def test_standard_input(self):
        if not self.platform.has_dev_stdin:
            self.skipTest("no /dev/stdin on %s" % self.platform.name)
        got = self.run_revname("@/dev/stdin", stdin=b"10.1.1.1\n10.9.9.9\n")
        self.assert_outcome(got, 0, b"plain.test\n10.9.9.9\n")

    def test_folder_is_no_address_file(self):
        folder = self.files.dir.name
        got = self.run_revname("@" + folder)
        if self.platform.folder_opens:
            self.assert_outcome(got, -138, err=b'Unable to read "%s"\n' % folder.encode())
        else:
            self.assert_outcome(got, -137, err=b'Unable to open "%s"\n' % folder.encode())


class FullOutput(RevnameTestCase):
    def test_a_full_output_is_said_and_is_not_a_success(self):
        path = self.files.write("addresses", b"127.0.0.1\n10.1.1.1\n")
        for args in (["127.0.0.1"], ["10.9.9.9"], ["@" + path]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                done = subprocess.run(self.platform.command(args), stdout=full, stderr=subprocess.PIPE,
                                      timeout=60)
                self.assertEqual(self.platform.exit_code(-140), done.returncode)
                # The C runtime of Windows does not say why a flush failed.
                reason = b"No space left on device" if self.platform.name == "posix" else b".+"
                self.assertRegex(done.stderr, b"^" + self.platform.text(
                    b"Unable to write the output: " + reason + b"\n") + b"$")


class LargeFile(RevnameTestCase):
    def test_hundred_thousand_lines_none_lost_or_twice(self):
        addresses = [b"10.%d.%d.%d" % (i // 65536, (i // 256) % 256, i % 256) for i in range(100000)]
        for i in range(0, len(addresses), 1013):
            addresses[i] = b"10.1.1.%d" % (1 + i % 3)
        path = self.files.write("large", b"\n".join(addresses) + b"\n")
        got = self.run_revname("@" + path, timeout=600)
        self.assertEqual(0, got.code)
        self.assertEqual(b"", got.err)
        lines = got.out.split(self.platform.line_end)
        self.assertEqual(b"", lines.pop())
        self.assertEqual(len(addresses), len(lines))
        self.assertEqual([expected_line(a)[:-1] for a in addresses], lines)



class WindowsZip(unittest.TestCase):
    """The Windows build's zip (cpack -G ZIP): one folder holding both
    programs, the licence, the README and the man pages as text, and the
    programs run from where it was unpacked with nothing else, under Wine."""

    needs_wine = True  # for list_classes.py: it runs with the Windows build's tests
    FILES = ["LICENSE.txt", "README.md", "revname-log.exe", "revname-log.txt", "revname.exe",
             "revname.txt"]

    def test_its_files_and_its_programs_run_from_it(self):
        path = os.environ.get("REVNAME_WINDOWS_ZIP")
        if not path:
            self.skipTest("no zip of the Windows build to test")
        support.WinePlatform.start()
        top = os.path.basename(path)[:-len(".zip")]
        with tempfile.TemporaryDirectory() as folder:
            with zipfile.ZipFile(path) as archive:
                self.assertEqual([top + "/" + name for name in self.FILES], sorted(archive.namelist()))
                archive.extractall(folder)
            where = os.path.join(folder, top)
            for page in ("revname.txt", "revname-log.txt"):
                with open(os.path.join(where, page), "rb") as f:
                    text = f.read()
                with self.subTest(page=page):
                    # Plain text with Windows line ends: no overstrikes or escapes.
                    self.assertIn(b"\r\nSYNOPSIS\r\n", text)
                    self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                    self.assertEqual(0, text.count(b"\x08") + text.count(b"\x1b"))
            # revname-log.exe reads Windows' hosts file (the Wine prefix's);
            # revname.exe asks Wine's resolver, which reads the sandbox's.
            support.WinePlatform.add_hosts_lines(self, b"127.0.0.1 localhost\r\n10.1.1.1 plain.test\r\n")
            log = subprocess.run(["wine", os.path.join(where, "revname-log.exe")],
                                 input=b"127.0.0.1 x\n10.1.1.1 y\n", capture_output=True, timeout=120)
            self.assertEqual((0, b"localhost x\nplain.test y\n", b""), (log.returncode, log.stdout, log.stderr))
            one = subprocess.run(["wine", os.path.join(where, "revname.exe"), "10.1.1.3"],
                                 capture_output=True, timeout=120)
            self.assertEqual(b"three.test", one.stdout.strip())

support.for_each_platform(globals())

if __name__ == "__main__":
    unittest.main()
