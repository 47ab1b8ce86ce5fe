#!/usr/bin/python3
"""Reads the CSV and JSON results files written by the C++ test with Python's own csv and json
modules and compares them with the expected content, which this script derives by itself from
the same list (the list is written out here a second time, independently of the C++ code).

Usage: read_back.py RESULTS.csv RESULTS.json
"""
import csv
import json
import math
import struct
import sys

LABELS = ["Empty", "Animal", "Human", "Vehicle"]


def f32(value):
    """The nearest 32-bit float, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def shortest_digits(v):
    """Shortest significant digits that read back to the float v (v > 0), closest to v when
    several have that length: returns (digits, exponent) with v ~ 0.digits * 10**exponent."""
    for n in range(1, 10):
        base = "%.*e" % (n - 1, v)
        mant, exp = base.split("e")
        digits = mant.replace(".", "")
        best = None
        for delta in (0, -1, 1):
            d = int(digits) + delta
            if d <= 0:
                continue
            e = int(exp) - (n - 1)
            text = "%de%d" % (d, e)
            if f32(float(text)) != v:
                continue
            err = abs(float(text) - v)
            if best is None or err < best[0]:
                best = (err, str(d), e + len(str(d)))
        if best is not None:
            return best[1], best[2]
    raise AssertionError("no shortest form for %r" % v)


def results_float(v):
    """A float as the results files write it (the CSV form; JSON writes null for NaN/inf)."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    sign = "-" if math.copysign(1.0, v) < 0 else ""
    v = abs(v)
    if v == 0:
        return sign + "0.0"
    digits, point = shortest_digits(v)
    if -6 < point <= 13:
        if point <= 0:
            return sign + "0." + "0" * -point + digits
        if point >= len(digits):
            return sign + digits + "0" * (point - len(digits)) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    text = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + text + "e" + str(point - 1)


def pixel(fraction, size):
    product = f32(fraction * f32(float(size)))  # the exact product rounded once to float32
    if not product > 0:
        return 0
    return min(int(product), 4294967295)


def image(file, width, height, detections):
    return {"file": file, "error": None, "width": width, "height": height, "dets": detections}


def failed(file, error):
    return {"file": file, "error": error, "width": None, "height": None, "dets": []}


def expected_list():
    items = [
        image(b"cam1/IMG_0001.JPG", 1920, 1080,
              [(f32(0.2), f32(0.25), f32(0.1), f32(0.3), 0, f32(0.91)),
               (f32(0.6), f32(0.5), f32(0.05), f32(0.1), 1, f32(0.42))]),
        image(b"cam1/IMG_0002.JPG", 1920, 1080, []),
        failed(b"cam2/IMG_0003.JPG", b'decode failed, "bad" marker\nsecond line\r\nthird (code: -215)'),
        image("R\u00e9serve/\u00e9lan, \"grand\"\\back.jpg".encode(), 4000, 3000,
              [(f32(0.9), f32(0.1), f32(0.1), f32(0.8), 2, f32(0.123456789))]),
        image(b"ctrl\tname\x01\x1f.png", 640, 480,
              [(f32(0.9999), f32(0.9999), f32(0.0005), 1.0, 0, f32(9e-7)),
               (0.0, 0.0, 1.0, 1.0, 1, 1.0)]),
        image(b"bad\xff.jpg", 10, 10, []),
    ]
    state = 2024

    def next_value():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        return state

    def frac():
        return from_bits(0x3A800000 + next_value() % 0x05000000)

    for i in range(300):
        name = ("site%d/cam %d/IMG_%d.JPG" % (i % 7, i % 3, i)).encode()
        if i % 37 == 5:
            items.append(failed(name, ("error %d (code: -2)" % i).encode()))
            continue
        dets = []
        for _ in range(i % 4):
            x, y, w, h = frac(), frac(), frac(), frac()
            cls = next_value() % 3
            if i % 50 == 0:
                conf = from_bits(0x33000000 + next_value() % 0x01000000)
            else:
                conf = frac()
            dets.append((x, y, w, h, cls, conf))
        items.append(image(name, 1000 + i, 700 + i, dets))
    return items


def text(raw):
    return raw.decode("utf-8", "replace")


def csv_field(value):
    if any(c in value for c in ',"\r\n'):
        return '"' + value.replace('"', '""') + '"'
    return value


def expected_csv_rows(items):
    rows = []
    for it in items:
        f = text(it["file"])
        if it["error"] is not None:
            rows.append([f, text(it["error"])] + [""] * 8)
        elif not it["dets"]:
            rows.append([f, "", "", "", "", "", "", "", "Empty", ""])
        else:
            for (x, y, w, h, cls, conf) in it["dets"]:
                W, H = it["width"], it["height"]
                rows.append([f, "", str(W), str(H), str(pixel(x, W)), str(pixel(y, H)),
                             str(pixel(w, W)), str(pixel(h, H)), LABELS[cls + 1],
                             results_float(conf)])
    return rows


HEADER = ["file", "error", "image_width", "image_height", "x", "y", "width", "height",
          "category", "confidence"]


def check_csv(path, items):
    raw = open(path, "rb").read()
    rows = expected_csv_rows(items)
    expected = "".join(",".join(csv_field(v) for v in row) + "\n" for row in [HEADER] + rows)
    assert raw == expected.encode("utf-8"), "CSV bytes differ from the expected text"
    with open(path, newline="", encoding="utf-8") as f:
        read = list(csv.reader(f))
    assert read[0] == HEADER, read[0]
    assert read[1:] == rows, "CSV rows differ"
    assert all(len(r) == 10 for r in read)
    for row in read[1:]:
        if row[9]:
            float(row[9])  # every confidence parses as a number


def expected_json(items):
    floats = []

    def number(v):
        floats.append(v)
        return "@@%d@@" % (len(floats) - 1)

    images = []
    for it in items:
        rec = {"file": text(it["file"])}
        if it["error"] is not None:
            rec["error"] = text(it["error"])
        rec["image_width"] = it["width"]
        rec["image_height"] = it["height"]
        rec["detections"] = [
            {"x": number(x), "y": number(y), "width": number(w), "height": number(h),
             "category": cls + 1, "confidence": number(conf)}
            for (x, y, w, h, cls, conf) in it["dets"]]
        images.append(rec)
    doc = {"images": images,
           "categories": [{"name": n, "id": i} for i, n in enumerate(LABELS)]}
    out = json.dumps(doc, indent=2, ensure_ascii=False)
    for i, v in enumerate(floats):
        out = out.replace('"@@%d@@"' % i, results_float(v), 1)
    return out, doc


def check_json(path, items):
    raw = open(path, "rb").read()
    expected, _ = expected_json(items)
    assert raw == expected.encode("utf-8"), "JSON bytes differ from the expected text"
    doc = json.loads(raw.decode("utf-8"))
    assert list(doc) == ["images", "categories"]
    assert len(doc["images"]) == len(items)
    for got, it in zip(doc["images"], items):
        keys = ["file", "error", "image_width", "image_height", "detections"]
        if it["error"] is None:
            keys.remove("error")
        assert list(got) == keys, list(got)
        for d, (x, y, w, h, cls, conf) in zip(got["detections"], it["dets"]):
            assert [f32(d["x"]), f32(d["y"]), f32(d["width"]), f32(d["height"]),
                    f32(d["confidence"])] == [x, y, w, h, conf]
            assert d["category"] == cls + 1


def self_check():
    table = {0.91: "0.91", 1.0: "1.0", 0.0: "0.0", 0.123456789: "0.12345679",
             0.000001: "0.000001", 9e-7: "9e-7", 2.5e-7: "2.5e-7", 1e13: "1e13",
             9999999e6: "9999999000000.0", 1.5e13: "1.5e13", -0.5: "-0.5"}
    for value, written in table.items():
        assert results_float(f32(value)) == written, (value, results_float(f32(value)))


def main():
    self_check()
    items = expected_list()
    check_csv(sys.argv[1], items)
    check_json(sys.argv[2], items)
    print("read back %d image records" % len(items))


if __name__ == "__main__":
    main()
