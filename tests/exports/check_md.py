#!/usr/bin/python3
"""Reads a MegaDetector batch output file with Python's own JSON reader and checks it against the
format's published rules and the writer's own (ASCII, sorted, rounded). With --worked-example it also checks the three-image example run field
by field. Exit status 0 when every check passes; each failure is printed."""

import json
import re
import struct
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def f32(value):
    """The 32-bit float nearest to a number, as the writer stores it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_format(doc):
    check(isinstance(doc, dict), "document is an object")
    info = doc.get("info")
    check(isinstance(info, dict), "info is an object")
    version = info.get("format_version")
    check(isinstance(version, str), "format_version is a string")
    try:
        float(version)
    except (TypeError, ValueError):
        failures.append("format_version is a string-formatted float")
    cats = doc.get("detection_categories")
    check(isinstance(cats, dict) and cats, "detection_categories is a non-empty object")
    for key, name in (cats or {}).items():
        check(key.isdigit(), f"category id {key!r} is a non-negative integer text")
        check(isinstance(name, str) and name != "", f"category {key} has a name")
    images = doc.get("images")
    check(isinstance(images, list), "images is a list")
    names = [i.get("file") for i in images or [] if isinstance(i.get("file"), str)]
    check(names == sorted(names, key=lambda n: n.encode("utf-8")), "images sorted by file")
    check(len(set(names)) == len(names), "every file once")
    for image in images or []:
        file = image.get("file")
        check(isinstance(file, str) and file != "", "image has a file")
        check("\\" not in file, f"{file}: forward slashes")
        for key in ("width", "height"):
            if key in image:
                check(isinstance(image[key], int) and image[key] > 0, f"{file}: {key} > 0")
        if image.get("datetime") is not None:  # null: no capture time, as the batch tool writes
            check(re.fullmatch(r"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d", image["datetime"])
                  is not None, f"{file}: datetime as YYYY:MM:DD HH:MM:SS")
        if image.get("failure") is not None:
            check(image["failure"] in ("image access failure", "inference failure"),
                  f"{file}: failure {image['failure']!r} is one the readers know")
            check(isinstance(image.get("failure_detail"), str), f"{file}: failure_detail")
            check("detections" in image and image["detections"] is None,
                  f"{file}: failed image has detections null")
            continue
        dets = image.get("detections")
        check(isinstance(dets, list), f"{file}: processed image has a detections list")
        for d in dets or []:
            check(d.get("category") in cats, f"{file}: category {d.get('category')!r} is listed")
            conf = d.get("conf")
            check(is_number(conf) and 0 <= conf <= 1, f"{file}: conf in [0, 1]")
            check(is_number(conf) and round(conf, 3) == conf, f"{file}: conf {conf} to 3 decimals")
            bbox = d.get("bbox")
            check(isinstance(bbox, list) and len(bbox) == 4, f"{file}: bbox has four numbers")
            if isinstance(bbox, list) and len(bbox) == 4 and all(map(is_number, bbox)):
                x, y, w, h = bbox
                check(all(0 <= v <= 1 for v in bbox), f"{file}: bbox values in [0, 1]")
                check(all(round(v, 4) == v for v in bbox), f"{file}: bbox {bbox} to 4 decimals")
                # Cut at the edge, then rounded: the sum may pass 1 by rounding alone.
                check(x + w <= 1.0001 + 1e-9 and y + h <= 1.0001 + 1e-9,
                      f"{file}: bbox inside the image")


def check_worked_example(doc, error_text):
    info = doc["info"]
    check(info["format_version"] == "1.6", "format_version 1.6")
    check(info["detector"] == "md_v5a.0.0-1280x1280.onnx", "detector is the model file name")
    check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", info["detection_completion_time"] or "")
          is not None, "detection_completion_time as YYYY-MM-DD HH:MM:SS")
    check(info["detector_metadata"] == {
        "megadetector_version": "v5a.0.0",
        "typical_detection_threshold": 0.2,
        "conservative_detection_threshold": 0.05,
        "image_size": 1280,
        "scoring": "objectness",
        "engine": "opencv",
    }, f"detector_metadata: {info['detector_metadata']}")
    check(doc["detection_categories"] == {"1": "animal", "2": "person", "3": "vehicle"},
          "detection_categories")
    images = doc["images"]
    check([i["file"] for i in images] ==
          ["cam1/IMG_0001.JPG", "cam1/IMG_0002.JPG", "cam2/IMG_0003.JPG"], "files in order")
    first = images[0]
    check(set(first) == {"file", "detections"}, f"first image keys {sorted(first)}")
    expected = [("1", 0.91, [0.2, 0.25, 0.1, 0.3]), ("2", 0.42, [0.6, 0.5, 0.05, 0.1])]
    check(len(first["detections"]) == 2, "two detections")
    for got, (category, conf, bbox) in zip(first["detections"], expected):
        check(list(got) == ["category", "conf", "bbox"], f"detection keys {list(got)}")
        check(got["category"] == category, f"category {got['category']!r} == {category!r}")
        # The texts are the shortest ones for the stored floats, so they read back as the
        # plain decimals.
        check(got["conf"] == conf, f"conf {got['conf']} == {conf}")
        check(got["bbox"] == bbox, f"bbox {got['bbox']} == {bbox}")
        check(f32(got["conf"]) == f32(conf), "conf is the stored float")
    second = images[1]
    check(second == {"file": "cam1/IMG_0002.JPG", "detections": []}, f"empty image: {second}")
    third = images[2]
    check(third == {"file": "cam2/IMG_0003.JPG", "failure": "inference failure",
                     "failure_detail": error_text, "detections": None}, f"failed image: {third}")


def main():
    args = sys.argv[1:]
    example = "--worked-example" in args
    args = [a for a in args if a != "--worked-example"]
    with open(args[0], "rb") as f:
        raw = f.read()
    check(all(b < 0x80 for b in raw), "the file is ASCII")
    # As the format's readers open it: text mode in the locale's encoding, none named.
    with open(args[0]) as f:
        doc = json.load(f)
    check_format(doc)
    if example and not failures:
        check_worked_example(doc, args[1])
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
