"""Reads veldari-detect's checkpoint journal in the tests: a header line, batch lines of
records and an end line, each a JSON object (their checksums are the tool's to check)."""

import json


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
