"""choose_reference on astropy-written synthetic star fields: the sharp frame ranks first among
blurred, bright and trailed ones, the ranking follows the near-best-then-flattest rule rendered
from the returned scores, unreadable frames are left out, and the result classes."""
import inspect
import pathlib

import numpy as np
import pytest

import quorb
from _tools import write_fits

F32 = np.float32
SHAPE = (192, 256)


def field(seed, stars, sigma=1.2, sky=200.0, trail=0.0, gradient=0.0):
    """The stars with Gaussian profiles (each smeared along x over `trail` pixels), a sky with
    its photon noise drawn from `seed`, and a horizontal sky gradient of `gradient` counts."""
    xy, flux = stars
    h, w = SHAPE
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.zeros(SHAPE)
    steps = np.linspace(0.0, trail, max(1, int(trail * 2) + 1))
    for (x, y), f in zip(xy, flux):
        for dx in steps:
            img += f / steps.size / (2 * np.pi * sigma ** 2) * np.exp(
                -((xx - x - dx) ** 2 + (yy - y) ** 2) / (2 * sigma ** 2))
    img += sky + gradient * xx / w
    img += np.random.default_rng(seed).normal(0.0, np.sqrt(sky), SHAPE)
    return img.astype(F32)


@pytest.fixture(scope="module")
def stars():
    rng = np.random.default_rng(17)
    return (np.column_stack([rng.uniform(12, 230, 60), rng.uniform(12, 180, 60)]),
            rng.uniform(5e3, 4e4, 60))


def rank(scores):
    """The ranking rule over Python floats: near-best scores by flatter sky, then the others by
    score; stable."""
    scored = [i for i, s in enumerate(scores) if s is not None]
    best = max(scores[i].score for i in scored)
    near = [i for i in scored if scores[i].score >= 0.7 * best]
    rest = [i for i in scored if i not in near]
    return (sorted(near, key=lambda i: scores[i].background_variation)
            + sorted(rest, key=lambda i: -scores[i].score))


def test_the_sharp_frame_ranks_first(tmp_path, stars):
    frames = {
        "blurred.fits": field(0, stars, sigma=3.0),
        "bright.fits": field(1, stars, sky=3000.0, gradient=1500.0),
        "sharp.fits": field(0, stars),
        "trailed.fits": field(0, stars, trail=20.0),
    }
    paths = [str(write_fits(tmp_path / name, data)) for name, data in frames.items()]
    paths.insert(1, str(tmp_path / "missing.fits"))
    paths.append(str(write_fits(tmp_path / "tiny.fits", np.ones((1, 1), F32))))
    choices = [quorb.choose_reference(paths, concurrency=n) for n in (0, 1, 2, 8)]
    c = choices[0]
    assert c.reference_path == pathlib.Path(paths[3]) and c.reference_index == 3
    assert isinstance(c.reference_path, pathlib.Path)
    assert c.ranking[0] == 3 and sorted(c.ranking) == [0, 2, 3, 4]
    scores = c.scores
    assert scores[1] is None and scores[5] is None
    assert c.ranking == rank(scores)
    sharp = scores[3]
    for other in (0, 2, 4):
        assert scores[other].score < 0.7 * sharp.score, other
    assert scores[0].median_star_area > sharp.median_star_area
    assert scores[2].background > 10 * sharp.background
    assert scores[2].background_variation > sharp.background_variation
    # The trailed frame's sky is flatter, but its score is not near the best.
    assert scores[4].background_variation < sharp.background_variation
    assert sharp.stars >= 30
    for other in choices[1:]:
        assert (other.reference_index, other.ranking) == (c.reference_index, c.ranking)
        assert [s and s.score for s in other.scores] == [s and s.score for s in scores]
    again = c.scores
    assert again is not scores and again[3] is not scores[3]
    assert [s and (s.stars, s.median_star_area, s.background, s.background_variation, s.score)
            for s in again] == [s and (s.stars, s.median_star_area, s.background,
                                       s.background_variation, s.score) for s in scores]
    assert c.ranking is not c.ranking
    assert repr(c) == (f'ReferenceChoice(reference_index=3, reference_path="{paths[3]}", '
                       f"ranking=[{', '.join(map(str, c.ranking))}])")
    assert repr(sharp) == (f"ReferenceScore(score={sharp.score:.3f}, stars={sharp.stars}, "
                           f"median_star_area={sharp.median_star_area:.1f}, "
                           f"background_variation={sharp.background_variation:.4f})")


def test_a_near_best_frame_with_a_flatter_sky_ranks_first(tmp_path, stars):
    # Two noise draws: the sharper frame's sky happens to be rougher.
    paths = [write_fits(tmp_path / "sharp.fits", field(3, stars)),
             write_fits(tmp_path / "soft.fits", field(4, stars, sigma=1.3))]
    c = quorb.choose_reference(paths)
    a, b = c.scores
    assert 0.7 * a.score <= b.score < a.score
    assert b.background_variation < a.background_variation
    assert c.ranking == [1, 0] and c.reference_index == 1
    one = quorb.choose_reference(paths[:1])
    assert (one.reference_index, one.ranking, len(one.scores)) == (0, [0], 1)


def test_refusals(tmp_path):
    missing = [str(tmp_path / "a.fits"), str(tmp_path / "b.fits")]
    with pytest.raises(quorb.StackError) as e:
        quorb.choose_reference(missing)
    assert str(e.value) == "stacking error: no frame could be scored as a reference"
    with pytest.raises(ValueError, match="^choose_reference requires at least one image$"):
        quorb.choose_reference([])
    with pytest.raises(TypeError, match="^argument 'images': Can't extract `str` to `Vec`$"):
        quorb.choose_reference("a.fits")
    with pytest.raises(TypeError, match="^argument 'images': "):
        quorb.choose_reference([1])
    with pytest.raises(OverflowError):
        quorb.choose_reference(missing, concurrency=-1)
    with pytest.raises(TypeError, match="^argument 'concurrency': "):
        quorb.choose_reference(missing, concurrency=None)
    with pytest.raises(TypeError):
        quorb.choose_reference(missing, 8)
    for cls in (quorb.ReferenceChoice, quorb.ReferenceScore):
        with pytest.raises(TypeError):
            cls()
    assert str(inspect.signature(quorb.choose_reference)) == "(images, *, concurrency=8)"
    assert quorb.choose_reference.__doc__.startswith("Score every image as a possible stack")
