#!/usr/bin/python3
"""The packages' copyright files: data/make_copyright.py over small source trees of its own
(what the page bundles is listed, development packages are not, what cannot be told truly is
refused), and the files of this build as Debian's machine-readable format reads them, with
the AppStream licence that must name the same licences.

Usage: test_copyright.py SOURCE_DIR BUILD_DIR [unittest options]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE = BUILD = None
FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# The copyright format's licence names, as SPDX names them (AppStream's project_license).
SPDX = {"Expat": "MIT", "CC-BY-4.0": "CC-BY-4.0", "ISC": "ISC", "Apache-2.0": "Apache-2.0"}
MIT_BODY = """Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
"""


def paragraphs(text):
    """The file's paragraphs as lists of (field, value) in order, continuation lines joined
    by newlines; a malformed line fails the test that reads it."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = []
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                assert fields, "a continuation line opens a paragraph: %r" % line
                name, value = fields[-1]
                fields[-1] = (name, value + "\n" + line[1:])
            else:
                m = re.fullmatch(r"([A-Za-z][A-Za-z0-9-]*): ?(.*)", line)
                assert m, "not a field: %r" % line
                fields.append((m.group(1), m.group(2)))
        names = [n for n, _ in fields]
        assert len(names) == len(set(names)), "a field twice in %r" % names
        out.append(dict(fields))
    return out


def check_format(test, text):
    """Checks the copyright format's rules; returns (files paragraphs, licence names used)."""
    paras = paragraphs(text)
    test.assertEqual(paras[0].get("Format"), FORMAT)
    files = [p for p in paras[1:] if "Files" in p]
    standalone = {p["License"].split("\n")[0]: p for p in paras[1:] if "Files" not in p}
    test.assertEqual(len(files) + len(standalone), len(paras) - 1, "a paragraph of neither kind")
    test.assertEqual(files[0]["Files"], "*")
    used = set()
    for p in files:
        test.assertTrue(p.get("Copyright", "").strip(), p)
        name, _, own_text = p["License"].partition("\n")
        test.assertRegex(name, r"^[A-Za-z0-9.+-]+$")
        used.add(name)
        if not own_text:
            test.assertTrue(name in standalone, "no text for the licence %s" % name)
    for name, p in standalone.items():
        test.assertIn("\n", p["License"], "the %s paragraph has no text" % name)
        test.assertTrue(name in used, "the %s paragraph is used by no Files paragraph" % name)
    return files, used


class Tree:
    """A source tree for make_copyright.py: the project's LICENSE and licence texts, a lock file
    and node_modules as npm ci leaves them, and the page's sources."""

    def __init__(self, root):
        self.root = root
        shutil.copy(os.path.join(SOURCE, "LICENSE"), os.path.join(root, "LICENSE"))
        shutil.copytree(os.path.join(SOURCE, "data", "licenses"),
                        os.path.join(root, "data", "licenses"))
        self.ui = os.path.join(root, "ui")
        os.makedirs(os.path.join(self.ui, "src"))
        self.lock = {"name": "page", "lockfileVersion": 3, "packages": {"": {"name": "page"}}}

    def package(self, name, version="1.0.0", license="MIT", dev=False, installed=None,
                license_file=None, author=None, lock_license=None):
        entry = {"version": version, "license": lock_license or license}
        if dev:
            entry["dev"] = True
        self.lock["packages"]["node_modules/" + name] = entry
        folder = os.path.join(self.ui, "node_modules", name)
        os.makedirs(folder)
        manifest = {"name": name, "version": installed or version, "license": license}
        if author:
            manifest["author"] = author
        with open(os.path.join(folder, "package.json"), "w") as f:
            json.dump(manifest, f)
        if license_file is not None:
            with open(os.path.join(folder, "LICENSE"), "w") as f:
                f.write(license_file)
        return folder

    def source(self, name, text):
        with open(os.path.join(self.ui, "src", name), "w") as f:
            f.write(text)

    def icon_manifest(self, sets):
        folder = os.path.join(self.ui, "node_modules", "react-icons", "lib")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "iconsManifest.js"), "w") as f:
            f.write("module.exports.IconsManifest = %s\n" % json.dumps(sets, indent=2))

    def run(self):
        with open(os.path.join(self.ui, "package-lock.json"), "w") as f:
            json.dump(self.lock, f)
        out = os.path.join(self.root, "copyright")
        done = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "data",
                                                                "make_copyright.py"),
                               "--page", "--source", self.root, "--out", out],
                              capture_output=True, text=True, timeout=60)
        text = None
        if done.returncode == 0:
            with open(out) as f:
                text = f.read()
        return done.returncode, text, done.stderr


FONT_AWESOME = {"id": "fa", "name": "Font Awesome 5", "projectUrl": "https://fontawesome.com/",
                "license": "CC BY 4.0 License",
                "licenseUrl": "https://creativecommons.org/licenses/by/4.0/"}


class Generator(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="copyright-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tree = Tree(self.root)

    def test_what_the_page_bundles(self):
        t = self.tree
        t.package("lib-a", "2.1.0", license_file="MIT License\n\nCopyright (c) 2020 A People\n\n"
                  + MIT_BODY)
        t.package("@scope/lib-b", "0.3.0", license="ISC", author={"name": "B Person"},
                  license_file="ISC License\n\nPermission to use, copy, modify ...\n")
        t.package("lib-c", "1.0.0", license_file="Copyright 2019 C\n\nMIT, with a condition of"
                  " its own: be kind.\n")
        t.package("lib-d", "4.0.0", license="Apache-2.0", author="D Org")
        t.package("builder", "9.9.9", dev=True)
        t.package("react-icons", "5.0.0", license_file="Copyright 2018 R\n\n" + MIT_BODY)
        t.icon_manifest([FONT_AWESOME, dict(FONT_AWESOME, id="md", name="Material")])
        t.source("a.tsx", 'import { FaHome } from "react-icons/fa";\n')
        t.source("b.tsx", "import { FaCog, FaHome as Home } from 'react-icons/fa';\n")
        t.source("b.test.ts", 'import { MdX } from "react-icons/md";\n')
        status, text, err = t.run()
        self.assertEqual(status, 0, err)
        files, used = check_format(self, text)
        self.assertEqual(used, {"Expat", "ISC", "Apache-2.0", "CC-BY-4.0"})
        by_path = {p["Files"]: p for p in files}
        self.assertEqual(list(by_path), [
            "*", "ui/node_modules/@scope/lib-b/*", "ui/node_modules/lib-a/*",
            "ui/node_modules/lib-c/*", "ui/node_modules/lib-d/*",
            "ui/node_modules/react-icons/*", "ui/node_modules/react-icons/fa/*"])
        cases = [
            # path, Copyright, License's first line, whether the text is the package's own,
            # words of the comment
            ("*", "2026 Orlavine", "Expat", False, None),
            ("ui/node_modules/lib-a/*", "2020 A People", "Expat", False, "lib-a 2.1.0"),
            ("ui/node_modules/@scope/lib-b/*", "B Person", "ISC", True, "@scope/lib-b 0.3.0"),
            ("ui/node_modules/lib-c/*", "2019 C", "Expat", True, "lib-c 1.0.0"),
            ("ui/node_modules/lib-d/*", "D Org", "Apache-2.0", False, "lib-d 4.0.0"),
            ("ui/node_modules/react-icons/fa/*", "Fonticons, Inc. (https://fontawesome.com)",
             "CC-BY-4.0", False, "bundles FaCog, FaHome"),
        ]
        for path, holder, license, own, comment in cases:
            with self.subTest(path=path):
                p = by_path[path]
                self.assertEqual(p["Copyright"], holder)
                name, _, own_text = p["License"].partition("\n")
                self.assertEqual((name, bool(own_text)), (license, own))
                if comment:
                    self.assertIn(comment, p["Comment"])
        self.assertIn("be kind", by_path["ui/node_modules/lib-c/*"]["License"])
        self.assertTrue("/usr/share/common-licenses/Apache-2.0" in text)
        self.assertFalse("builder" in text, "a development package is listed")
        self.assertFalse("react-icons/md" in text, "only a test imports the md icons")

    def test_refused(self):
        cases = [
            (lambda t: t.package("lib", "1.0.0", installed="1.0.1"),
             "lib is 1.0.1 in node_modules but 1.0.0 in package-lock.json"),
            (lambda t: t.package("lib", license="MIT", lock_license="ISC"),
             "lib: package.json says licence 'MIT', package-lock.json 'ISC'"),
            (lambda t: t.package("lib", license="WTFPL", author="W"),
             "lib 1.0.0: licence 'WTFPL' has no name in the copyright format here"),
            (lambda t: t.package("lib", license="BSD-3-Clause", author="W"),
             "no text of the licence BSD-3-clause of lib 1.0.0: add it as data/licenses/"),
            (lambda t: t.package("lib"), "lib 1.0.0 names no copyright holder"),
            (lambda t: (t.package("react-icons", author="R"), t.icon_manifest(
                [dict(FONT_AWESOME, id="gi", name="Game Icons")]),
                t.source("a.tsx", 'import { GiDeer } from "react-icons/gi";')),
             "the Game Icons icons of react-icons: who holds their copyright is not known"),
            (lambda t: (t.package("react-icons", author="R"), t.icon_manifest([FONT_AWESOME]),
                        t.source("a.tsx", 'import { XyZ } from "react-icons/xy";')),
             "the page imports react-icons/xy, which react-icons does not have"),
        ]
        for i, (make, message) in enumerate(cases):
            with self.subTest(message=message):
                root = os.path.join(self.root, str(i))
                os.makedirs(root)
                t = Tree(root)
                make(t)
                status, _, err = t.run()
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
        # A package of the lock file that npm did not install.
        os.makedirs(os.path.join(self.root, "missing"))
        t = Tree(os.path.join(self.root, "missing"))
        t.lock["packages"]["node_modules/gone"] = {"version": "1.0.0", "license": "MIT"}
        status, _, err = t.run()
        self.assertEqual(status, 1, err)
        self.assertIn("gone of the lock file is not installed", err)


class BuiltFiles(unittest.TestCase):
    """The copyright files of this build against the page's lock file and the AppStream
    metadata."""

    def read(self, package):
        path = os.path.join(BUILD, "doc", package, "copyright")
        if not os.path.exists(path):
            self.skipTest("%s is not built" % path)
        with open(path) as f:
            return f.read()

    def test_command_line_package_lists_the_project(self):
        files, used = check_format(self, self.read("veldari-detect"))
        self.assertEqual([p["Files"] for p in files], ["*"])
        self.assertEqual(used, {"Expat"})

    def test_desktop_package_lists_what_the_page_bundles(self):
        files, used = check_format(self, self.read("veldari-detector"))
        with open(os.path.join(SOURCE, "ui", "package-lock.json")) as f:
            lock = json.load(f)
        bundled = {"%s %s" % (where.split("node_modules/")[-1], e["version"])
                   for where, e in lock["packages"].items() if where and not e.get("dev")}
        listed = {p["Comment"].split(",")[0] for p in files
                  if ", bundled into the page" in p.get("Comment", "")}
        self.assertEqual(listed, bundled)
        tree = ET.parse(os.path.join(SOURCE, "data", "io.orlavine.VeldariDetector.metainfo.xml"))
        project = tree.getroot().find("project_license").text
        self.assertEqual(set(project.split(" AND ")), {SPDX[name] for name in used})


if __name__ == "__main__":
    SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
