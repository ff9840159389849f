"""Lists the test classes of end-to-end modules, one a line as
"MODULE CLASS wine|linux", for CMake to make a ctest entry of each, so
that they can run side by side. Importing a module runs no test.

    list_classes.py [--wine] MODULE...

With --wine the classes of the Windows build under Wine are listed too."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main(args):
    if args and args[0] == "--wine":
        # The copies for Wine are made only when a Windows build is named.
        os.environ["REVNAME_WINDOWS_BINARY"] = "revname.exe"
        args = args[1:]
    import support
    loader = unittest.TestLoader()
    for module_name in args:
        module = __import__(module_name)
        for name, value in sorted(vars(module).items()):
            if not (isinstance(value, type) and issubclass(value, unittest.TestCase)):
                continue
            if value.__module__ != module_name or not loader.getTestCaseNames(value):
                continue
            wine = isinstance(getattr(value, "platform", None), support.WinePlatform)
            kind = "wine" if wine or getattr(value, "needs_wine", False) else "linux"
            print(module_name, name, kind)


if __name__ == "__main__":
    main(sys.argv[1:])
