"""Hashes of the full-size frames bench/parallax_write.py times, to show two builds draw the same
bytes: every 1080p frame ParallaxVideo renders of the prepared 6000 x 4000 scene (section 3,
overlay on, and at quality "high" for the first frames), and frames 0, 12 and 24 the render tool
draws of the 6000 x 4000 far field with 4000 sprites (section 1).

    python bench/parallax_frame_hashes.py BUILD_DIR [BUILD_DIR ...]

runs each build tree in its own process and prints its SHA-256 of all frames; with two or more
trees it ends with "same bytes" or the first frame that differs.
"""
import hashlib
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HIGH_FRAMES = 3


def prepared_frames(folder, build):
    """Per-frame digests of the prepared scene's video at standard and at high quality."""
    sys.path.insert(0, str(Path(build) / "python"))
    import quorb
    from parallax_scene import synthetic_picture
    from parallax_write import FRAMES, FPS, FH, FW, H, W

    pic = synthetic_picture(folder, W, H, 5000)
    crpix = pic["crpix"]
    wcs = quorb.Wcs.from_header({
        "CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": pic["crval"][0],
        "CRVAL2": pic["crval"][1], "CRPIX1": crpix[0] + 1, "CRPIX2": crpix[1] + 1,
        "CD1_1": pic["cd"][0][0], "CD1_2": pic["cd"][0][1], "CD2_1": pic["cd"][1][0],
        "CD2_2": pic["cd"][1][1]})
    options = dict(objects=pic["objects"], star_distances=pic["star_distances"],
                   gaia_cache=pic["gaia_cache"], online=False, distance_pc=400.0,
                   size=(FW, FH), seconds=FRAMES / FPS, fps=FPS, overlay=True)
    video = quorb.ParallaxVideo(pic["starless"], pic["stars"], wcs, **options)
    digests = []
    video.render(lambda a, i: digests.append(("standard", i, hashlib.sha256(a.tobytes()))))
    video = quorb.ParallaxVideo(pic["starless"], pic["stars"], wcs, quality="high", **options)
    for i in range(HIGH_FRAMES):
        digests.append(("high", i, hashlib.sha256(video.frame(i).tobytes())))
    return [(q, i, d.hexdigest()) for q, i, d in digests]


def tool_frames(folder, build):
    """Per-frame digests of the render tool's frames of section 1."""
    from parallax_write import render_job

    tool = Path(build) / "src" / "quorb_parallax" / "quorb_parallax_render_tool"
    out = []
    job = render_job(folder)
    for frame in (0, 12, 24):
        job["frame"], job["repeat"], job["rgb"] = frame, 1, str(folder / "frame.rgb")
        path = folder / "hash-job.json"
        path.write_text(json.dumps(job))
        subprocess.run([str(tool), "frame", str(path)], check=True, capture_output=True)
        out.append(("tool", frame, hashlib.sha256((folder / "frame.rgb").read_bytes()).hexdigest()))
    return out


def worker(build):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    with tempfile.TemporaryDirectory() as d:
        rows = prepared_frames(Path(d), build) + tool_frames(Path(d), build)
    print(json.dumps(rows))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
        return
    builds = sys.argv[1:]
    if not builds:
        sys.exit(__doc__)
    results = []
    for build in builds:
        out = subprocess.run([sys.executable, __file__, "--worker", build], check=True,
                             capture_output=True, text=True)
        rows = json.loads(out.stdout)
        total = hashlib.sha256("".join(r[2] for r in rows).encode()).hexdigest()
        print(f"{build}: {len(rows)} frames, sha256 {total}")
        results.append(rows)
    for rows in results[1:]:
        for a, b in zip(results[0], rows):
            if a != b:
                print(f"differs from the first build at {a[0]} frame {a[1]}")
                sys.exit(1)
    if len(results) > 1:
        print("same bytes")


if __name__ == "__main__":
    main()
