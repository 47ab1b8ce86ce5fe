#!/usr/bin/python3
"""Writes a package's copyright file in Debian's machine-readable format (copyright-format 1.0):
the project under its LICENSE and, for the desktop package, every npm package the page bundles
with its licence, read from the page's lock file and the installed packages, and the icon sets
the page takes from react-icons.

    make_copyright.py --source DIR --out FILE [--page]

A licence whose text is neither in /usr/share/common-licenses, nor in data/licenses/, nor the
project's own is refused, as is a lock file that node_modules does not match: the file is
written at build time so that it cannot fall behind the lock file, and it never guesses.
"""

import argparse
import json
import os
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
UPSTREAM = ("Upstream-Name: veldari-detector\n"
            "Upstream-Contact: Veldari Detector maintainers <maintainers@orlavine.io>\n"
            "Source: https://orlavine.io/veldari-detector\n")
COMMON_LICENSES = "/usr/share/common-licenses"
# SPDX identifiers (package.json) and react-icons' licence names, as the copyright format
# names them.
LICENSE_NAMES = {
    "MIT": "Expat", "ISC": "ISC", "BSD-2-Clause": "BSD-2-clause",
    "BSD-3-Clause": "BSD-3-clause", "Apache-2.0": "Apache-2.0", "MPL-2.0": "MPL-2.0",
    "CC0-1.0": "CC0-1.0", "CC-BY-4.0": "CC-BY-4.0",
    "CC BY 4.0 License": "CC-BY-4.0", "Apache License Version 2.0": "Apache-2.0",
    "MPL-2.0 license": "MPL-2.0", "CC BY 3.0": "CC-BY-3.0", "CC BY-SA 3.0": "CC-BY-SA-3.0",
}
# Who holds the copyright of a react-icons icon set; the manifest names only the licence.
ICON_SET_HOLDERS = {
    "fa": "Fonticons, Inc. (https://fontawesome.com)",
    "fa6": "Fonticons, Inc. (https://fontawesome.com)",
}


class Refused(Exception):
    pass


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def field_text(text):
    """A multi-line field's continuation lines: each indented by a space, blank ones as "."."""
    lines = text.strip("\n").split("\n")
    return "\n".join(" " + line.rstrip() if line.strip() else " ." for line in lines)


def license_body(text):
    """A licence file without its title and copyright lines, for comparing and printing."""
    lines = text.strip().split("\n")
    if lines and re.fullmatch(r"(The )?MIT License( \(MIT\))?", lines[0].strip()):
        lines = lines[1:]
    lines = [line for line in lines
             if not re.match(r"\s*(copyright\b|\(c\))", line, re.I)]
    return "\n".join(lines).strip()


def normalized(text):
    return " ".join(text.split())


def copyright_lines(text):
    found = []
    for line in text.split("\n"):
        m = re.match(r"\s*copyright\s+(?:\(c\)\s*|©\s*)?(.*\S)", line, re.I)
        if m and re.search(r"\w", m.group(1)):
            found.append(m.group(1))
    return found


def license_file(folder):
    for name in sorted(os.listdir(folder)):
        if re.fullmatch(r"(LICEN[SC]E|COPYING)(\.(md|txt))?", name, re.I):
            return os.path.join(folder, name)
    return None


def bundled_packages(ui):
    """The lock file's packages that end up in the page: those not marked as for development."""
    lock = json.loads(read(os.path.join(ui, "package-lock.json")))
    if lock.get("lockfileVersion", 0) < 2:
        raise Refused("package-lock.json: lockfileVersion 2 or later is needed")
    packages = []
    for where, entry in sorted(lock["packages"].items()):
        if not where or entry.get("dev") or entry.get("link"):
            continue
        name = where.rsplit("node_modules/", 1)[1]
        installed = os.path.join(ui, where, "package.json")
        try:
            manifest = json.loads(read(installed))
        except (OSError, ValueError) as e:
            raise Refused("%s of the lock file is not installed (%s): run npm ci in ui/"
                          % (name, e))
        if manifest.get("version") != entry.get("version"):
            raise Refused("%s is %s in node_modules but %s in package-lock.json: run npm ci"
                          " in ui/" % (name, manifest.get("version"), entry.get("version")))
        spdx = manifest.get("license") or entry.get("license")
        if entry.get("license") and manifest.get("license") != entry["license"]:
            raise Refused("%s: package.json says licence %r, package-lock.json %r"
                          % (name, manifest.get("license"), entry["license"]))
        packages.append((where, name, entry["version"], spdx, manifest))
    return packages


def icon_sets(ui):
    """{set id: [icon names]} of the react-icons sets the page's sources import."""
    sets = {}
    pattern = re.compile(r"import\s*\{([^}]*)\}\s*from\s*[\"']react-icons/(\w+)[\"']")
    for root, _, files in os.walk(os.path.join(ui, "src")):
        for name in files:
            if not re.search(r"\.(tsx?|jsx?)$", name) or re.search(r"\.test\.", name):
                continue
            for m in pattern.finditer(read(os.path.join(root, name))):
                icons = [i.strip().split(" as ")[0] for i in m.group(1).split(",") if i.strip()]
                sets.setdefault(m.group(2), set()).update(icons)
    return {k: sorted(v) for k, v in sorted(sets.items())}


def icon_manifest(ui):
    text = read(os.path.join(ui, "node_modules", "react-icons", "lib", "iconsManifest.js"))
    return {s["id"]: s for s in json.loads(text[text.index("["):text.rindex("]") + 1])}


class Licenses:
    """The licence paragraphs the file needs, with the text each one has."""

    def __init__(self, source):
        self.source = source
        self.texts = {}

    def standard_text(self, name):
        """(text, whether a package's own licence file can be compared with it), or None."""
        if os.path.exists(os.path.join(COMMON_LICENSES, name)):
            return ("On Debian systems the full text of this licence is in\n%s/%s."
                    % (COMMON_LICENSES, name), False)
        if name == "Expat":  # the project's own licence
            return license_body(read(os.path.join(self.source, "LICENSE"))), True
        path = os.path.join(self.source, "data", "licenses", name)
        if os.path.exists(path):
            return read(path), True
        return None

    def use(self, name, what, own_text=None):
        """The License field for `what` under licence `name`: the name alone when the licence's
        own paragraph holds the text (and the package's licence file, if it has one, says the
        same), else the name followed by the text of the package's licence file."""
        standard = self.standard_text(name)
        if own_text is not None and (standard is None or standard[1] and normalized(
                license_body(own_text)) != normalized(license_body(standard[0]))):
            return "%s\n%s" % (name, field_text(license_body(own_text)))
        if standard is None:
            raise Refused("no text of the licence %s of %s: add it as data/licenses/%s"
                          % (name, what, name))
        self.texts[name] = standard[0]
        return name

    def paragraphs(self):
        return ["License: %s\n%s\n" % (name, field_text(text))
                for name, text in sorted(self.texts.items())]


def dep5_license(spdx, what):
    if not spdx or spdx not in LICENSE_NAMES:
        raise Refused("%s: licence %r has no name in the copyright format here (LICENSE_NAMES"
                      " in data/make_copyright.py)" % (what, spdx))
    return LICENSE_NAMES[spdx]


def page_paragraphs(source, licenses):
    ui = os.path.join(source, "ui")
    out = []
    for where, name, version, spdx, manifest in bundled_packages(ui):
        what = "%s %s" % (name, version)
        license_path = license_file(os.path.join(ui, where))
        text = read(license_path) if license_path else None
        holders = copyright_lines(text) if text else []
        if not holders:
            author = manifest.get("author")
            if isinstance(author, dict):
                author = author.get("name")
            if not author:
                raise Refused("%s names no copyright holder (no Copyright line in its licence"
                              " file, no author in package.json)" % what)
            holders = [author]
        home = manifest.get("homepage") or ""
        out.append("Files: ui/node_modules/%s/*\nCopyright: %s\nLicense: %s\n"
                   "Comment: %s, bundled into the page%s\n"
                   % (name, "\n ".join(holders), licenses.use(dep5_license(spdx, what), what,
                                                             text),
                      what, " (%s)" % home if home else ""))
    sets = icon_sets(ui)
    manifest = icon_manifest(ui) if sets else {}
    for set_id, icons in sets.items():
        if set_id not in manifest:
            raise Refused("the page imports react-icons/%s, which react-icons does not have"
                          % set_id)
        info = manifest[set_id]
        what = "the %s icons of react-icons" % info["name"]
        if set_id not in ICON_SET_HOLDERS:
            raise Refused("%s: who holds their copyright is not known here (ICON_SET_HOLDERS"
                          " in data/make_copyright.py)" % what)
        out.append("Files: ui/node_modules/react-icons/%s/*\nCopyright: %s\nLicense: %s\n"
                   "Comment: %s (%s), of which the page bundles %s; licence: %s\n"
                   % (set_id, ICON_SET_HOLDERS[set_id],
                      licenses.use(dep5_license(info["license"], what), what),
                      info["name"], info["projectUrl"], ", ".join(icons), info["licenseUrl"]))
    return out


def project_paragraph(source, licenses):
    text = read(os.path.join(source, "LICENSE"))
    if not text.startswith("MIT License"):
        raise Refused("LICENSE is not the MIT licence this file describes")
    return "Files: *\nCopyright: %s\nLicense: %s\n" % (
        "\n ".join(copyright_lines(text)), licenses.use("Expat", "the project"))


def copyright_file(source, page):
    licenses = Licenses(source)
    paragraphs = ["Format: %s\n%s" % (FORMAT, UPSTREAM), project_paragraph(source, licenses)]
    if page:
        paragraphs += page_paragraphs(source, licenses)
    return "\n".join(paragraphs + licenses.paragraphs())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--out", required=True, help="the copyright file to write")
    parser.add_argument("--page", action="store_true",
                        help="the package bundles the page: list its npm packages")
    args = parser.parse_args()
    try:
        text = copyright_file(os.path.abspath(args.source), args.page)
    except Refused as e:
        print("make_copyright.py: %s" % e, file=sys.stderr)
        return 1
    with open(args.out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(args.out + ".tmp", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
