"""Reads veldari-detect's checkpoint journal in the tests: a header line, batch lines of
records and an end line, each a JSON object (their checksums are the tool's to check)."""

import json
import os


def read(path):
    """(header, records by file in first-seen order with the latest record, complete)."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    header = json.loads(lines[0])
    assert header["format"] == "veldari-detect checkpoint", header
    records, complete = {}, False
    for line in lines[1:]:
        if not line:
            continue
        doc = json.loads(line)
        if "records" in doc:
            complete = False
            for r in doc["records"]:
                records[r["file"] if isinstance(r["file"], str) else repr(r["file"])] = r
        else:
            assert doc["complete"] == len(records), doc
            complete = True
    return header, list(records.values()), complete


def records(path):
    return read(path)[1]


def seal(doc):
    """A journal line of `doc` (a dict without "checksum"), as the tool seals it: FNV-1a 64 of
    the compact JSON text before the checksum."""
    body = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()[:-1]
    h = 0xCBF29CE484222325
    for c in body:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return body + b',"checksum":"%016x"}\n' % h


def write(path, header, records, complete):
    """Writes a journal: the header (as read), one batch, the end line when complete."""
    header = {k: v for k, v in header.items() if k != "checksum"}
    with open(path, "wb") as f:
        f.write(seal(header))
        if records:
            f.write(seal({"records": records}))
        if complete:
            f.write(seal({"complete": len(records)}))


def spoil(path):
    """Puts bytes that are no image in the file's place, keeping the size and modification time
    a checkpoint's record compares (a new file, not through a hard link): a run that detected
    it again would record a failure, one that takes its saved record does not."""
    st = os.stat(path)
    os.remove(path)
    with open(path, "wb") as f:
        f.write(b"x" * st.st_size)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
