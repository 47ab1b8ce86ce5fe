#!/usr/bin/python3
"""`veldari-detect --scoring yolov5` against an independent reference of YOLOv5's standard
post-processing, computed here with numpy from the grid fixture model's known output
(tests/fixtures/README.md): the letterbox, the cell means the model turns into rows, then
confidence = objectness x best class score, the 0.005 candidate floor, class-wise suppression
against kept boxes at IoU 0.45, at most 300 boxes, boxes mapped back and clipped, the threshold.

Usage: yolov5_scoring_reference.py VELDARI_DETECT GRID_MODEL
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

INPUT = 1280
CELL = 160
GREY = 114


def write_png(path, rgb):
    """An 8-bit RGB PNG of the H x W x 3 array."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].astype(np.uint8).tobytes() for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def letterbox(rgb):
    """The letterboxed input and its geometry. The test images are made so that OpenCV's linear
    resize is exact: scale 1, or 1/2 over uniform 2 x 2 blocks (then a plain 2 x 2 mean)."""
    h, w, _ = rgb.shape
    r = INPUT / max(w, h)
    nw, nh = round(w * r), round(h * r)
    if (nw, nh) == (w, h):
        resized = rgb.astype(np.float64)
    else:
        assert (nw * 2, nh * 2) == (w, h), "only exact halving is modelled"
        resized = rgb.reshape(nh, 2, nw, 2, 3).astype(np.float64).mean(axis=(1, 3))
    left, top = (INPUT - nw) // 2, (INPUT - nh) // 2
    padded = np.full((INPUT, INPUT, 3), GREY, np.float64)
    padded[top:top + nh, left:left + nw] = resized
    return padded, (left, top, nw, nh)


def grid_rows(padded):
    """The fixture model's 64 output rows for an input image (RGB, 0..255)."""
    means = (padded / 255.0).reshape(8, CELL, 8, CELL, 3).mean(axis=(1, 3))
    rows = []
    for i in range(8):
        for j in range(8):
            r, g, b = means[i, j]
            rows.append([(j + 0.5) * CELL, (i + 0.5) * CELL, 480.0, 480.0, r, g, b, r - 0.5])
    return np.array(rows)


def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def reference(rgb, threshold):
    padded, (left, top, nw, nh) = letterbox(rgb)
    rows = grid_rows(padded)
    candidates = []
    for n, row in enumerate(rows):
        scores = row[5:]
        best = int(np.argmax(scores))  # the first of equal highest scores
        conf = row[4] * max(scores[best], 0.0)
        if conf < 0.005:
            continue
        cx, cy, w, h = row[:4]
        candidates.append((conf, n, best, (cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)))
    candidates.sort(key=lambda c: (-c[0], c[1]))  # confidence down, ties in row order
    kept = []
    for c in candidates:
        if len(kept) == 300:
            break
        if all(k[2] != c[2] or iou(k[3], c[3]) <= 0.45 for k in kept):
            kept.append(c)
    out = []
    for conf, _, cls, (x1, y1, x2, y2) in kept:
        if conf < threshold:
            continue
        fx1, fx2 = [min(max((v - left) / nw, 0.0), 1.0) for v in (x1, x2)]
        fy1, fy2 = [min(max((v - top) / nh, 0.0), 1.0) for v in (y1, y2)]
        out.append({"category": cls + 1, "confidence": conf,
                    "box": [fx1, fy1, fx2 - fx1, fy2 - fy1]})
    return out


def canvas(w, h):
    return np.zeros((h, w, 3), np.uint8)


def images():
    """The cases, each an RGB array; cells are 160 x 160 in input pixels."""
    cases = {}
    # Non-square (1280 x 639): 320 rows of grey above the picture and 321 below; a white patch
    # in the picture's top row of cells is class 0 at cell (2, 4) of the input.
    img = canvas(1280, 639)
    img[0:160, 640:800] = (255, 255, 255)
    cases["letterbox.png"] = img
    # Twice the input size (2560 x 1200): halved to 1280 x 600, 340 grey rows above and below.
    img = canvas(2560, 1200)
    img[0:320, 0:320] = (255, 255, 255)
    img[640:960, 1280:1600] = (255, 0, 255)
    cases["halved.png"] = img
    # Two overlapping boxes (IoU 0.5) of different classes, yellow class 0 and magenta class 1:
    # both stay. Two of one class (white, equal confidence): the earlier row stays.
    img = canvas(1280, 1280)
    img[480:640, 480:640] = (255, 255, 0)
    img[480:640, 640:800] = (255, 0, 255)
    img[960:1120, 160:320] = (255, 255, 255)
    img[960:1120, 320:480] = (255, 255, 255)
    cases["classes.png"] = img
    # Boxes past the edges: red at the bottom-right cell (class 2, 0.5) and white at the top-left
    # cell, each clipped to the image.
    img = canvas(1280, 1280)
    img[1120:1280, 1120:1280] = (255, 0, 0)
    img[0:160, 0:160] = (255, 255, 255)
    cases["edges.png"] = img
    return cases


class Yolov5ScoringReference(unittest.TestCase):
    def test_tool_matches_the_reference(self):
        tool, model = sys.argv[1], sys.argv[2]
        threshold = 0.3  # above the grey padding's 0.2 (114/255 squared)
        with tempfile.TemporaryDirectory() as folder:
            cases = images()
            for name, rgb in cases.items():
                write_png(os.path.join(folder, name), rgb)
            out = os.path.join(folder, "out.json")
            md = os.path.join(folder, "out.md.json")
            subprocess.run([tool, "-m", model, "--scoring", "yolov5", "-t", str(threshold),
                            "--json", out, "--md-json", md, folder],
                           check=True, capture_output=True)
            with open(out, encoding="utf-8") as f:
                got = {i["file"]: i for i in json.load(f)["images"]}
            with open(md, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["info"]["detector_metadata"]["scoring"], "yolov5")
        for name, rgb in cases.items():
            with self.subTest(image=name):
                want = reference(rgb, threshold)
                dets = got[name]["detections"]
                self.assertEqual(len(dets), len(want), f"{dets} vs {want}")
                for d, w in zip(dets, want):
                    self.assertEqual(d["category"], w["category"])
                    self.assertAlmostEqual(d["confidence"], w["confidence"], places=5)
                    for a, b in zip([d["x"], d["y"], d["width"], d["height"]], w["box"]):
                        self.assertAlmostEqual(a, b, places=5)
                h, wd, _ = rgb.shape
                self.assertEqual((got[name]["image_width"], got[name]["image_height"]), (wd, h))

    def test_reference_shows_what_the_rule_changes(self):
        """The reference itself on the cases (what the tool is held to): letterboxed boxes, both
        classes kept, the earlier of two equal rows, and clipped boxes."""
        cases = images()
        lb = reference(cases["letterbox.png"], 0.3)
        self.assertEqual(len(lb), 1)
        self.assertAlmostEqual(lb[0]["box"][0], 0.375)
        self.assertAlmostEqual(lb[0]["box"][1], 0.0)  # 160 - 320 grey rows: above the picture
        self.assertAlmostEqual(lb[0]["box"][3], (640 - 320) / 639)
        classes = reference(cases["classes.png"], 0.3)
        self.assertEqual(sorted(d["category"] for d in classes), [1, 1, 2])
        whites = [d for d in classes if d["category"] == 1 and d["box"][1] > 0.5]
        self.assertEqual(len(whites), 1)
        self.assertAlmostEqual(whites[0]["box"][0], (240 - 240) / 1280)  # cell (6, 1), not (6, 2)
        edges = reference(cases["edges.png"], 0.3)
        red = [d for d in edges if d["category"] == 3][0]
        self.assertAlmostEqual(red["confidence"], 0.5)
        self.assertAlmostEqual(red["box"][0] + red["box"][2], 1.0)
        self.assertAlmostEqual(red["box"][2], 320 / 1280)  # x 960..1440, cut at 1280
        white = [d for d in edges if d["category"] == 1][0]
        self.assertEqual(white["box"][:2], [0.0, 0.0])
        self.assertAlmostEqual(white["box"][2], 320 / 1280)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
