"""The module entry: registration order, exceptions, version, single-interpreter rule."""
import importlib
import subprocess
import sys

import pytest

import quorb
from _tools import run_python

# The module's registration table, row by row in registration order: the row, the names it
# adds to the module today, and the names it is to add once it is built (a group whose
# members are not built yet is listed by the members its subsystem names, in no order).
REGISTRATION_ROWS = [
    ("Star", ["Star"], []),
    ("StarCatalog", ["StarCatalog"], []),
    ("BlindIndex", ["BlindIndex"], []),
    ("Wcs", ["Wcs"], []),
    ("Solution", ["Solution"], []),
    ("BackgroundModel", ["BackgroundModel"], []),
    ("fit_background", ["fit_background"], []),
    ("SatelliteCatalog", ["SatelliteCatalog"], []),
    ("SatelliteTrack", ["SatelliteTrack"], []),
    ("TrackSample", ["TrackSample"], []),
    ("TrackSearchResult", ["TrackSearchResult"], []),
    ("detect", ["detect"], []),
    ("solve", ["solve"], []),
    ("solve_blind", ["solve_blind"], []),
    ("fetch_catalogs", ["fetch_catalogs"], []),
    ("read_photo_metadata", ["read_photo_metadata"], []),
    ("colour composition group",
     ["combine_rgb", "combine_lrgb", "combine_narrowband", "crop_report"], []),
    ("colour calibration group",
     ["ColorCalibration", "gaia_photometry_cone", "gaia_photometry_catalog_cone",
      "calibrate_color", "SOLAR_BP_RP"], []),
    ("deconvolution group", ["deconvolve"], []),
    ("image-processing group",
     ["gaussian_blur", "median_blur3", "canny", "otsu_threshold", "otsu_binary", "erode",
      "dilate", "find_contours", "contour_area", "dt_filter", "remove_structures"], []),
    ("stacking group",
     ["StackOptions", "FrameDisposition", "PipelineReport", "StackResult", "ReferenceScore",
      "ReferenceChoice", "ChannelReferenceSelection", "StackSnapshot", "SnrSample",
      "checkpoint_depths", "LiveStacker", "DrizzleResult", "MasterResult", "stack_fits",
      "choose_reference", "build_bias", "build_dark", "build_flat", "StackError"],
     []),
    ("star-measurement group",
     ["MeasuredStar", "StarDetectionResult", "TiltCell", "TiltSummary", "TriangleTiltCenter",
      "TriangleTiltSector", "TriangleTiltSummary", "detect_measured_stars", "tilt_analysis",
      "triangle_tilt_analysis"], []),
    ("RC Astro tools group",
     ["RcAstroParameter", "RcAstroSchema", "RcAstroRun", "rc_astro_locate",
      "rc_astro_tool_schema", "rc_astro_process_file", "rc_astro_split_stars"], []),
    ("parallax video group", ["ParallaxVideo", "ParallaxFrames", "plan_parallax_tour"], []),
    ("calibration-matching group",
     ["FrameSignature", "MatchTolerances", "sensor_matches", "optics_match", "rotation_matches",
      "describe_sensor_mismatch", "describe_optics_mismatch", "exposure_matches",
      "temperature_matches", "coherent_subset", "coherent_subset_indices", "sort_by_proximity",
      "fit_flat_pedestal"], []),
    ("stretch group", ["stretch"], []),
    ("SolveError", ["SolveError"], []),
    ("EngineError", ["EngineError"], []),
    ("__version__", ["__version__"], []),
]
REGISTERED = [name for _, today, _ in REGISTRATION_ROWS for name in today]
NOT_YET_REGISTERED = [name for _, _, later in REGISTRATION_ROWS for name in later]


def test_version_docstring_and_all_order():
    assert quorb.__version__ == "0.29.0"
    assert quorb.__doc__ == ""
    # The whole list, so that a registration row that goes missing (or moves) fails here.
    assert quorb.__all__ == REGISTERED
    for name in REGISTERED:
        assert hasattr(quorb, name), name


def test_rows_not_built_yet_add_nothing():
    # When one of these is built, move its names into the row's registered list.
    assert [name for name in NOT_YET_REGISTERED if hasattr(quorb, name)] == []
    assert set(NOT_YET_REGISTERED).isdisjoint(REGISTERED)


def test_no_private_or_placeholder_members():
    public = {n for n in dir(quorb) if not n.startswith("__")}
    assert public == set(quorb.__all__) - {"__version__"}


@pytest.mark.parametrize("exc, doc", [
    ("SolveError",
     "The field could not be solved (too few stars, no catalog match, or no verified hypothesis)."),
    ("EngineError",
     "Stretching, color composition, background fitting, or deconvolution failed during computation."),
])
def test_exception_types(exc, doc):
    cls = getattr(quorb, exc)
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "quorb"
    assert cls.__name__ == exc
    assert cls.__doc__ == doc
    with pytest.raises(RuntimeError, match="^solve failed: x$"):
        raise cls("solve failed: x")


def test_second_import_returns_the_same_module():
    again = importlib.import_module("quorb")
    assert again is quorb
    saved = sys.modules.pop("quorb")
    try:
        fresh = importlib.import_module("quorb")
        assert fresh is saved
    finally:
        sys.modules["quorb"] = saved


_run = run_python


def test_sub_interpreter_import_is_refused_and_main_keeps_working():
    code = """
        import quorb
        try:
            import _interpreters as interp
        except ImportError:
            import _xxsubinterpreters as interp
        iid = interp.create()
        script = "try:\\n import quorb\\n print('was-imported')\\nexcept ImportError as e:\\n print('refused', e)"
        if hasattr(interp, "exec"):
            interp.exec(iid, script)
        else:
            interp.run_string(iid, script)
        interp.destroy(iid)
        print("main", quorb.__version__, quorb.SolveError.__name__)
    """
    out = _run(code)
    assert out.returncode == 0, out.stderr
    assert "refused" in out.stdout and "was-imported" not in out.stdout
    assert "main 0.29.0 SolveError" in out.stdout


def test_only_the_entry_point_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", quorb.__file__],
                        capture_output=True, text=True, check=True)
    functions = [line.split()[-1] for line in nm.stdout.splitlines()
                 if len(line.split()) == 3 and line.split()[1] in "Tt"]
    assert functions == ["PyInit_quorb"]
    assert quorb.__file__.endswith(".abi3.so")
