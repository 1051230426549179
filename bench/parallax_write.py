"""Rendering and writing parallax frames beside ffmpeg, the encoder they feed.

1. Rendering: a 1920 x 1080 frame of a 6000 x 4000 far field with 4000 star sprites at standard
   quality (best of five, timed inside the test-only render tool).
2. Writing: 90 frames of 1920 x 1080 piped through the write path (the test module's synthetic
   frame source, the FfmpegSink, libx264 at the preset the write path asks for) beside ffmpeg
   alone encoding the same raw frames from a file, at that preset and at its default preset.
3. A prepared scene: ParallaxVideo prepares a synthetic solved 6000 x 4000 picture pair with 5000
   stars offline (bench/parallax_scene.py's picture), then renders its 1080p frames (`render`
   over every frame) and writes them to H.264 (`write`), beside ffmpeg alone encoding the same
   frames from a raw file at the write path's preset and at its default preset.
Prints frames per second, the share of the writing time spent in ffmpeg, and the ratio of the
render time per frame to ffmpeg's encode time per frame at its default preset (the encoder is the
peer: rendering must not be the bottleneck, so the target is <= 1). The load average comes first.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from _common import BUILD, best_of, ratio_line, timed, tool_path

W, H, FW, FH, SPRITES, FRAMES, FPS = 6000, 4000, 1920, 1080, 4000, 90, 30
TOOL = tool_path("quorb_parallax", "quorb_parallax_render_tool")


def render_job(folder):
    """The render tool's job of section 1, its far field and star written into `folder`."""
    rng = np.random.default_rng(5)
    far_path = folder / "far.f32"
    (rng.random((H, W, 3), dtype=np.float32) * 0.4).tofile(far_path)
    g = np.mgrid[0:9, 0:9]
    star = np.exp(-((g[0] - 4.0) ** 2 + (g[1] - 4.0) ** 2) / 3.0)[..., None].repeat(3, -1)
    star_path = folder / "star.f32"
    star.astype(np.float32).tofile(star_path)
    sprites = []
    for _ in range(SPRITES):
        x, y = rng.uniform(10, W - 10), rng.uniform(10, H - 10)
        sprites.append([str(star_path), 9, 9, int(x) - 4, int(y) - 4, x, y,
                        float(rng.uniform(200, 900))])
    return {"far": [str(far_path), W, H], "far_depth": 1000.0, "focal": 100000.0,
            "sprites": sprites, "frame": 12, "repeat": 5,
            "shot": {"width": FW, "height": FH, "focus": [3000.0, 2000.0], "dolly": 0.4,
                     "pan": 0.2, "roll": [0.0, 0.1], "frames": 25, "high": False}}


def render_seconds(folder):
    path = folder / "job.json"
    path.write_text(json.dumps(render_job(folder)))
    out = subprocess.run([str(TOOL), "frame", str(path)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)["seconds"]


def ffmpeg_alone(raw, out, preset):
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
            "rgb24", "-s", f"{FW}x{FH}", "-r", str(FPS), "-i", str(raw), "-c:v", "libx264"]
    if preset:
        args += ["-preset", preset, "-crf", "16"]
    args += ["-vf", "scale=out_color_matrix=bt709:out_range=tv,setparams=colorspace=bt709:"
             "color_primaries=bt709:color_trc=bt709:range=tv", "-pix_fmt", "yuv420p",
             "-movflags", "+faststart", "-f", "mp4", f"file:{out}"]
    seconds, _ = timed(lambda: subprocess.run(args, check=True))
    return seconds


def prepared_scene(folder):
    """Section 3: a video of a prepared 6000 x 4000 scene rendered and written through
    ParallaxVideo."""
    import quorb
    from parallax_scene import synthetic_picture

    pic = synthetic_picture(folder, W, H, 5000)
    crpix = pic["crpix"]
    wcs = quorb.Wcs.from_header({
        "CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": pic["crval"][0],
        "CRVAL2": pic["crval"][1], "CRPIX1": crpix[0] + 1, "CRPIX2": crpix[1] + 1,
        "CD1_1": pic["cd"][0][0], "CD1_2": pic["cd"][0][1], "CD2_1": pic["cd"][1][0],
        "CD2_2": pic["cd"][1][1]})
    prepare, video = timed(lambda: quorb.ParallaxVideo(
        pic["starless"], pic["stars"], wcs, objects=pic["objects"],
        star_distances=pic["star_distances"], gaia_cache=pic["gaia_cache"], online=False,
        distance_pc=400.0, size=(FW, FH), seconds=FRAMES / FPS, fps=FPS, overlay=True))
    del pic
    n = video.frame_count
    print(f"ParallaxVideo of a prepared {W}x{H} scene: prepared in {prepare:.2f} s, "
          f"{video.summary['flying_stars']} flying stars, {n} frames of {FW}x{FH}")
    render, _ = best_of(lambda: video.render(lambda a, i: None), 2)
    print(f"quorb render (ParallaxVideo.render): {render / n:.4f} s/frame "
          f"({n / render:.1f} frames/s)")
    out = folder / "scene.mp4"
    write, _ = best_of(lambda: video.write(out), 1)
    print(f"quorb write h264 (ParallaxVideo.write): {write / n:.4f} s/frame "
          f"({n / write:.1f} frames/s)")
    raw = folder / "scene.rgb"
    with open(raw, "wb") as f:
        for frame in video:
            f.write(frame.tobytes())
    slow = ffmpeg_alone(raw, folder / "scene-slow.mp4", "slow")
    medium = ffmpeg_alone(raw, folder / "scene-medium.mp4", None)
    raw.unlink()
    print(f"ffmpeg alone on these frames, preset slow: {slow / n:.4f} s/frame")
    print(f"ffmpeg alone on these frames, default preset: {medium / n:.4f} s/frame")
    print(f"share of the writing time spent in ffmpeg: {min(slow / write, 1.0):.1%}")
    print(ratio_line(write, slow, "ParallaxVideo.write / ffmpeg alone (slow)"))
    print(ratio_line(render / n, medium / n,
                     "ParallaxVideo render per frame / ffmpeg default-preset encode per frame",
                     target=1))


def main():
    print("load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    if shutil.which("ffmpeg") is None:
        print("ffmpeg not installed: benchmark skipped")
        return
    sys.path.insert(0, str(BUILD / "python"))
    import _quorb_selftest as st

    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        if TOOL.exists():
            render = render_seconds(folder)
            print(f"quorb render 1920x1080 of 6000x4000: {render:.4f} s/frame "
                  f"({1 / render:.1f} frames/s)")
        else:
            render = None
            print(f"{TOOL} not built: rendering skipped")
        out = folder / "v.mp4"
        write, _ = best_of(lambda: st.parallax_write(FW, FH, FRAMES, FPS, 0.0, str(out)), 1)
        print(f"quorb write h264: {write / FRAMES:.4f} s/frame ({FRAMES / write:.1f} frames/s)")
        raw = folder / "frames.rgb"
        with open(raw, "wb") as f:
            for i in range(FRAMES):
                f.write(st.parallax_pattern_frame(FW, FH, i))
        slow = ffmpeg_alone(raw, folder / "slow.mp4", "slow")
        medium = ffmpeg_alone(raw, folder / "medium.mp4", None)
        print(f"ffmpeg alone, preset slow: {slow / FRAMES:.4f} s/frame")
        print(f"ffmpeg alone, default preset: {medium / FRAMES:.4f} s/frame")
        print(f"share of the writing time spent in ffmpeg: {min(slow / write, 1.0):.1%}")
        print(ratio_line(write, slow, "write / ffmpeg alone (slow)"))
        if render is not None:
            print(ratio_line(render, medium / FRAMES,
                             "render per frame / ffmpeg default-preset encode per frame",
                             target=1))
        prepared_scene(folder)


if __name__ == "__main__":
    main()
