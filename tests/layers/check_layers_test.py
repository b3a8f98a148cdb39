#!/usr/bin/env python3
"""The layer check on small planted trees: which includes of the dispatcher it
lets through, and that a violation names the file and line."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_layers  # noqa: E402

TABLE = """support:
core: support
shell/gtk: core support
lib: core support
mail_store: core support
ui_language: core support
"""

DISPATCHER = '#include "core/dispatcher.hpp"\n'


def check(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        files = {"tools/layers.txt": table, "src/support/text.hpp": "", "src/core/dispatcher.hpp": "",
                 "src/core/app.hpp": "", "src/shell/gtk/shell.cpp": "", "src/lib/table.cpp": "",
                 "src/mail_store/store.cpp": "", "src/ui_language/ui_language.cpp": "", **files}
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_layers.main(root)
        return code, out.getvalue()


class DispatcherRule(unittest.TestCase):
    def test_who_may_include_the_dispatcher(self):
        cases = [
            ("src/ui_language/commands.hpp", True),
            ("src/ui_language/commands.cpp", True),
            ("src/core/app.cpp", True),
            ("src/lib/startup.hpp", True),
            ("src/shell/gtk/gtk_shell.hpp", True),
            ("src/ui_language/ui_language.hpp", False),
            ("src/ui_language/my_commands.cpp", False),
            ("src/mail_store/store.cpp", False),
        ]
        for path, allowed in cases:
            with self.subTest(path=path):
                code, out = check({path: "#include <string>\n\n" + DISPATCHER})
                self.assertEqual(code == 0, allowed, out)
                if not allowed:
                    self.assertIn(f"{path[4:]}:3: ", out)
                    self.assertIn("outside its commands.hpp and commands.cpp", out)

    def test_a_pending_module_passes_until_it_complies(self):
        pending = TABLE + "dispatcher-pending: mail_store\n"
        code, out = check({"src/mail_store/store.hpp": DISPATCHER}, pending)
        self.assertEqual(code, 0, out)
        code, out = check({"src/mail_store/commands.hpp": DISPATCHER}, pending)
        self.assertEqual(code, 1)
        self.assertIn("take it off the dispatcher-pending line", out)
        code, out = check({}, TABLE + "dispatcher-pending: lib mail_nowhere\n")
        self.assertIn("dispatcher-pending names lib", out)
        self.assertIn("dispatcher-pending names mail_nowhere", out)
        # The allowance covers the dispatcher only, never an upward include.
        code, out = check({"src/mail_store/store.hpp": '#include "lib/table.hpp"\n'}, pending)
        self.assertEqual(code, 1)
        self.assertIn("store.hpp:1: mail_store includes lib/table.hpp", out)


if __name__ == "__main__":
    unittest.main()
