"""Parallax scene layers on a 6000 x 4000 picture with 5000 stars, offline: star-count dust,
galaxy lifting, a nebula region, dark clouds, plane lifting, the star sprites, plane take-over,
the fine dust and its report, each timed once inside the test-only parallax tool, with the
tool's peak RSS. No peer does this job: the figures are the baseline later work is held to."""
import json
import os
import subprocess

from _common import tool_path

TOOL = tool_path("quorb_parallax")


def main():
    print(f"load average: {os.getloadavg()}")
    out = subprocess.run([str(TOOL), "bench-scene", "6000", "4000", "5000"], check=True,
                         capture_output=True, text=True)
    r = json.loads(out.stdout)
    total = 0.0
    for name, seconds in r["steps"]:
        total += seconds
        print(f"{name:24s} {seconds:8.3f} s")
    print(f"{'total':24s} {total:8.3f} s")
    print(f"sprites {r['sprites']}, planes {r['planes']}, galaxy lifted {r['galaxy_lifted']}")
    print(f"peak RSS {r['peak_rss_mb']:.0f} MB")


if __name__ == "__main__":
    main()
