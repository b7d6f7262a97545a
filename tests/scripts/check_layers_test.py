#!/usr/bin/env python3
"""scripts/check-layers on a copy of the framework's and the node service's layers: passes on
the tree as it is, fails naming the file, the line and the header of an include planted
against the order.

    check_layers_test.py SOURCE_DIR
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
CHECK = SOURCE / "scripts" / "check-layers"


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = pathlib.Path(self.tmp.name)
        self.copy()

    def copy(self):
        """A fresh copy of the framework, the pairing library below it and the node service.
        (The service's includes of the packages between them point at files the copy lacks,
        which the check takes for headers of elsewhere.)"""
        shutil.rmtree(self.root / "src", ignore_errors=True)
        for folder in ("bn256", "brova", "service"):
            shutil.copytree(SOURCE / "src" / folder, self.root / "src" / folder)

    def check(self):
        run = subprocess.run([sys.executable, str(CHECK), str(self.root)],
                             capture_output=True, text=True)
        return run.returncode, run.stderr

    def plant(self, rel, line):
        """Appends `line` to src/rel (made if absent); returns its line number."""
        path = self.root / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        text = path.read_text() if path.exists() else ""
        if text and not text.endswith("\n"):
            text += "\n"
        path.write_text(text + line + "\n")
        return text.count("\n") + 1

    def test_clean_copy_passes(self):
        self.assertEqual(self.check(), (0, ""))

    def test_checkout_passes(self):
        run = subprocess.run([sys.executable, str(CHECK), str(SOURCE)], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_upward_include_fails_naming_it(self):
        cases = [
            # (file, planted include, its layer, the layer above it)
            ("brova/base/format.cc", "brova/overlay/server.h", "brova/base", "brova/overlay"),
            ("brova/base/suite.h", "brova/log/log.h", "brova/base", "brova/log"),
            ("brova/log/log.cc", "brova/network/router.h", "brova/log", "brova/network"),
            ("brova/network/router.h", "brova/overlay/tree.h", "brova/network", "brova/overlay"),
            ("brova/overlay/server.cc", "brova/app/config.h", "brova/overlay", "brova/app"),
            ("bn256/g1.cc", "brova/base/error.h", "bn256", "brova/base"),
            # The node service's layers, each against one above it.
            ("service/core/service_core.cc", "service/peers/unicast.h", "service/core",
             "service/peers"),
            ("service/peers/unicast.cc", "service/relay/lap_relay.h", "service/peers",
             "service/relay"),
            ("service/rows/own_row.cc", "service/payload/packing.h", "service/rows",
             "service/payload"),
            ("service/payload/packing.h", "service/round/election.h", "service/payload",
             "service/round"),
            ("service/round/round.cc", "service/sync/guarded_sync.h", "service/round",
             "service/sync"),
            ("service/sync/sync_gate.cc", "service/intake/cb_intake.h", "service/sync",
             "service/intake"),
            ("service/intake/cb_intake.cc", "service/views/core_views.h", "service/intake",
             "service/views"),
            ("service/views/core_views.cc", "service/service.h", "service/views", "service"),
        ]
        for rel, target, own, theirs in cases:
            with self.subTest(file=rel, include=target):
                self.copy()
                n = self.plant(rel, f'#include "{target}"')
                rc, err = self.check()
                self.assertEqual(rc, 1, err)
                self.assertIn(
                    f"src/{rel}:{n}: {own} includes {target} of {theirs}, a layer above it", err)
                self.assertIn("check-layers: 1 include(s) against the order of layers", err)

    def test_downward_and_system_includes_pass(self):
        self.plant("brova/app/config.cc", '#include "brova/base/error.h"')
        self.plant("brova/overlay/server.cc", '#include "brova/network/router.h"')
        self.plant("brova/base/error.cc", '#include "brova/base/generated_elsewhere.h"')
        self.plant("brova/base/error.cc", "#include <vector>")
        self.assertEqual(self.check(), (0, ""))

    def test_a_new_service_folder_needs_its_place(self):
        self.plant("service/fork/split_judge.h", "#pragma once")
        rc, err = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("src/service/fork/split_judge.h: its folder is not in the list of layers",
                      err)

    def test_file_outside_every_layer_fails(self):
        # Nothing but the layer folders may hold code in src/brova/.
        self.plant("brova/stray.h", "#pragma once")
        rc, err = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("src/brova/stray.h: its folder is not in the list of layers", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
