#!/usr/bin/python3
"""Writes the test videos into OUTPUT_DIR with Debian's ffmpeg (README.md beside this script
says what each one holds). Every clip is black except a white patch of one grid cell (an eighth of
the frame each way, cell row 3 and column 3) that the fixture grid model detects as class 0 with
confidence near 1; it is in the picture from second 2 to before second 5 of the source."""

import os
import subprocess
import sys

WIDTH, HEIGHT, RATE, SECONDS = 320, 240, 10, 8
PATCH = f"color=c=white:s={WIDTH // 8}x{HEIGHT // 8}:r={RATE}"
SCENE = (f"color=c=black:s={WIDTH}x{HEIGHT}:r={RATE}:d={SECONDS}[bg];{PATCH}[fg];"
         f"[bg][fg]overlay=x={3 * WIDTH // 8}:y={3 * HEIGHT // 8}:shortest=1:"
         "enable='gte(t,2)*lt(t,5)'")
H264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                   check=True)


def cut(source, target, fraction):
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data[: int(len(data) * fraction)])


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)  # noqa: E731
    scene = ["-f", "lavfi", "-i", SCENE]
    # The same scene in each container camera traps write (an upper-case extension too).
    ffmpeg(*scene, *H264, p("animal.mp4"))
    ffmpeg(*scene, *H264, p("animal.MOV"))
    ffmpeg(*scene, *H264, p("animal.m4v"))
    ffmpeg(*scene, "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", p("animal.avi"))
    ffmpeg(*scene, *H264, p("animal.mkv"))
    # Variable frame rate: 20 frames a second for the first two seconds, then 5. Frame N (of
    # 160, made at 20 a second) is shown at N * 0.05 s for N < 40 and at 2 + (N - 40) * 0.2 s
    # after that (whole ticks of 1/20 s: no rounding), so the patch (frames 40 to 99) is in the
    # picture from 2.0 s to 13.8 s, and the video ends at 25.8 s.
    vfr_scene = SCENE.replace(f":r={RATE}", ":r=20")
    ffmpeg("-f", "lavfi", "-i", vfr_scene, "-vf", "setpts='if(lt(N,40),N,40+(N-40)*4)'",
           "-fps_mode", "passthrough", *H264, p("variable_rate.mkv"))
    # A player turns this one 90 degrees counterclockwise (display matrix in the track header).
    ffmpeg("-i", p("animal.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", p("rotated.mp4"))
    # Cut in the middle: with the index at the front the first frames can be read (20 s of
    # MJPEG, frames of about one size: the cut falls near frame 100), and a Matroska file ends
    # early; with the index at the end (ffmpeg's default) nothing can be read.
    long_scene = SCENE.replace(f":d={SECONDS}", ":d=20")
    mjpeg = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"]
    ffmpeg("-f", "lavfi", "-i", long_scene, *mjpeg, "-movflags", "+faststart", p("whole.mp4"))
    ffmpeg("-f", "lavfi", "-i", long_scene, *mjpeg, p("whole.mkv"))
    for ext in ("mp4", "mkv"):
        cut(p(f"whole.{ext}"), p(f"truncated.{ext}"), 0.5)
        os.remove(p(f"whole.{ext}"))
    cut(p("animal.mp4"), p("truncated_no_index.mp4"), 0.5)
    open(p("empty.mp4"), "wb").close()
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac",
           p("audio_only.mp4"))
    # 10,000 frames at 50 per second (200 s), tiny, sampled every second in the tests.
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=50", "-frames:v", "10000", *H264,
           p("long.mp4"))


if __name__ == "__main__":
    main(sys.argv[1])
