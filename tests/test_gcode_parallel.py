"""A text read in chunks on the work pool gives exactly the plan and diagnostics of one reading.

Chunks are forced through the tests' native driver (`parse_chunks CUT WARMUP HEAD START...`):
the starts are any byte offsets (moved on to line starts), WARMUP is how much text before a
chunk its entry state is guessed from and HEAD how much of the text's start the guesses begin
from. Small guesses are mostly wrong, so those chunks are read again; large ones mostly hold, so
those chunks are joined through the fix-ups of the entry state. Both paths must give the plan of
the plain `parse`.
"""

import json
import random

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _tolm
from conftest import CORPUS_DIR, corpus_params
from native_driver import core_driver  # noqa: F401  (fixture)

CUTS = ["markers", "z", "auto"]
# (warm-up bytes, head bytes): guesses from nothing, from little, and from plenty of text.
GUESSES = [(0, 0), (40, 0), (300, 100_000), (100_000, 100_000)]


def bgcode_twins():
    return [pytest.param(path, id=path.name) for path in sorted((CORPUS_DIR.parent / "bgcode").glob("*.gcode"))]


@pytest.fixture(scope="module")
def parse(core_driver):
    """parse(text, cut) -> the driver's plain reading of `text`."""
    return lambda text, cut: core_driver("parse", cut, stdin=text)


@pytest.fixture(scope="module")
def parse_chunks(core_driver):
    """parse_chunks(text, cut, starts, warmup, head) -> the chunked reading, with its counts."""
    return lambda text, cut, starts, warmup, head: core_driver("parse_chunks", cut, warmup, head, *starts, stdin=text)


def assert_same_reading(chunked, plain):
    assert chunked["diagnostics"] == plain["diagnostics"]
    assert chunked["layer_cut"] == plain["layer_cut"]
    assert chunked["rotary_moves_without_e"] == plain["rotary_moves_without_e"]
    assert chunked["travel_clearances"] == plain["travel_clearances"]
    assert chunked["first_layer_before_markers"] == plain["first_layer_before_markers"]
    assert chunked["program"] == plain["program"]
    hashes = [_tolm.canonical_hash(json.dumps(result["program"])) for result in (chunked, plain)]
    assert hashes[0] == hashes[1]


@pytest.mark.parametrize("corpus_file", corpus_params() + bgcode_twins(), indirect=True)
def test_corpus_chunks_read_like_one_pass(corpus_file, parse, parse_chunks):
    text = corpus_file.read_bytes().decode("utf-8")
    size = len(text.encode())
    rng = random.Random(corpus_file.name)
    for cut in CUTS:
        plain = parse(text, cut)
        for warmup, head in rng.sample(GUESSES, 2):
            starts = sorted(rng.randrange(size) for _ in range(rng.randint(1, 12)))
            chunked = parse_chunks(text, cut, starts, warmup, head)
            assert chunked["chunks"] > 1
            assert_same_reading(chunked, plain)


def test_guesses_from_enough_text_mostly_hold(parse_chunks, corpus):
    """With the warm-up `parse` uses, most chunks are joined, not read again."""
    joined = reread = 0
    for path in corpus:
        text = path.read_bytes().decode("utf-8")
        size = len(text.encode())
        chunked = parse_chunks(text, "auto", [size * k // 6 for k in range(1, 6)], 65536, 65536)
        joined += chunked["chunks"] - 1 - chunked["reread_chunks"]
        reread += chunked["reread_chunks"]
    assert joined > 4 * reread


# 3 MB: chunks of equal size; 9 MB: on two cores, chunks that shrink toward the text's end.
@pytest.mark.parametrize("copies", [6, 16])
def test_module_reads_large_texts_in_chunks_like_one_pass(parse_chunks, corpus, copies):
    """Above the size where `parse` uses the pool, the module's output is that of one chunk."""
    sign = next((p for p in corpus if p.name == "prusaslicer-plant-sign.gcode"), corpus[0])
    text = sign.read_bytes().decode("utf-8") * copies  # the same layers again and again
    program_json, diagnostics_json = _tolm.parse_gcode(text)
    one_chunk = parse_chunks(text, "markers", [], 0, 0)
    assert one_chunk["chunks"] == 1
    assert json.loads(diagnostics_json) == one_chunk["diagnostics"]
    assert json.loads(program_json) == one_chunk["program"]


# ---- texts that carry one kind of state across every boundary ----------------------------------

# A square of relative extrusions from the origin.
SQUARE = ["G1 X0 Y0", "G1 X10 Y0 E.1", "G1 X10 Y10 E.2", "G1 X0 Y10 E.3", "G1 X0 Y0 E.7"]
# More than a short guess reads: travels that set the position and nothing else.
TRAVELS = [f"G0 X{k} Y1" for k in range(40)]
WIDTH_STEPS = [f"G1 X{x} Y0 E.1" for x in range(1, 4)]

CARRIED = {
    # Relative E summed over chunks is the absolute E that a later M82 move extrudes from.
    "relative_then_absolute_e": ["M83", "G1 X1 Y1 E.1", "G1 X2 Y1 E.2", "G1 X3 Y1 E.3", "M82", "G1 X4 Y1 E5", "G1 X5 Y1 E5.5"],
    # One toolpath over many chunks: its points and its flow, summed in order.
    "long_toolpath": ["M83", ";TYPE:Perimeter", ";WIDTH:0.4", *SQUARE, *SQUARE[1:], *SQUARE[1:]],
    # Estimated widths within the tolerance of the toolpath's first one, and beyond it; a guess
    # from a later move of the toolpath starts it with another width.
    "estimated_widths": ["G1 X0 Y0"] + [line for k, e in enumerate([.3326, .6726, 1.0226, 1.3826, 1.7526, 2.1326, 2.5226]) for line in ("; infill", ";HEIGHT:0.2", f"G1 X{10 * k + 10} E{e}")],
    # Width comments: the same width keeps the toolpath, another one cuts it; guesses that see
    # only the last few comments count the epochs differently from the whole text.
    "width_epochs": ["M83", ";TYPE:Perimeter", "G1 X0 Y0", ";WIDTH:0.42", *WIDTH_STEPS, ";WIDTH:0.42", *WIDTH_STEPS, ";WIDTH:0.43", *WIDTH_STEPS, ";WIDTH:0.42", *WIDTH_STEPS, ";TYPE:Internal infill", *WIDTH_STEPS],
    # Relative positioning and inches around moves.
    "g91_and_inches": ["G1 X1 Y1 E1", "G91", "G1 X1 E1", "G1 Y1", "G90", "G1 X5 Y5 E2", "G20", "G1 X1 Y1 E3", "G21", "G1 X2 Y2 E4"],
    # A guess from the last few lines misses a mode or a position set further back.
    "position_hidden_from_a_short_guess": ["G1 X5 Y5", ";TYPE:Perimeter", ";WIDTH:0.4", "M104 S200", "M104 S201", "G1 X6 Y5 E1"],
    "g91_hidden_from_a_short_guess": ["G1 X0 Y0", "G91", *["M104 S1"] * 5, "G1 X1 Y1", "G90", "G1 X1 Y1"],
    "inches_hidden_from_a_short_guess": ["G1 X0 Y0", "G20", *["M104 S1"] * 5, "G1 X1 Y1 E1", "G21", "G1 X1 Y1 E2"],
    # Guesses from the state at the text's end and the travels before a chunk: only the field
    # set before the travels is wrong.
    "role_hidden_by_travels": ["M83", ";TYPE:Internal infill", "G1 X0 Y0", "G1 X5 Y0 E1", *TRAVELS, "G1 X3 Y3 E1", ";TYPE:Perimeter", "G1 X4 Y4 E1"],
    "width_hidden_by_travels": ["M83", ";TYPE:Perimeter", ";WIDTH:0.5", "G1 X5 Y0 E1", *TRAVELS, "G1 X3 Y3 E1", ";WIDTH:0.4", "G1 X4 Y4 E1"],
    "height_hidden_by_travels": ["M83", ";TYPE:Perimeter", ";HEIGHT:0.3", "G1 X5 Y0 E1", *TRAVELS, "G1 X3 Y3 E1", ";HEIGHT:0.2", "G1 X4 Y4 E1"],
    "marker_hidden_by_travels": ["M83", ";LAYER_CHANGE", ";Z:0.2", "G1 X5 Y0 E1", ";LAYER_CHANGE", ";Z:0.4", *TRAVELS, "G1 X3 Y3 E1", ";LAYER_CHANGE", ";Z:0.6", "G1 X4 Y4 E1"],
    "layer_z_hidden_by_travels": ["M83", ";LAYER_CHANGE", ";Z:0.2", "G1 X5 Y0 E1", ";Z:0.4", "G1 Z.5", *TRAVELS, ";LAYER_CHANGE", "G1 X3 Y3 E1", ";LAYER_CHANGE", "G1 X4 Y4 E1"],
    "open_layer_hidden_by_travels": ["G1 X0 Y0 E1", "G1 X5 Y0 E2", "G92 E0", *TRAVELS, "G1 X3 Y3 E1", "G1 X4 Y4 E2"],
    "move_z_hidden_by_travels": ["M83", "G1 Z.2", "G1 X5 Y0 E1", "G1 Z.4", *TRAVELS, ";LAYER_CHANGE", "G1 X3 Y3 E1", "G1 Z.6", ";LAYER_CHANGE", "G1 X4 Y4 E1"],
    # Travels with the filament pulled back (by E or G10) or lifted above the last extrusion.
    "travel_clearances": ["M83", ";TYPE:Perimeter", "G1 X0 Y0 Z.2", "G1 X5 Y0 E1", "G1 E-.8", "G1 Z.6", "G0 X10 Y10", "G0 X11 Y10", "G1 Z.2", "G0 X12 Y10", "G1 E.8", "G1 X13 Y10 E1", "G10", "G0 X1 Y1", "G0 X2 Y2", "G11", "G0 X3 Y3", "G1 X4 Y4 E1", ";LAYER_CHANGE", "G0 X5 Y5 Z.4", "G1 X6 Y6 E1", "G0 X7 Y7", *TRAVELS[:5]],
    # A lift measured from an extrusion at the Z a chunk starts at, after a Z move in the chunk.
    "lift_over_the_entry_z": ["M83", "G1 Z.5", "G1 X0 Y0", "G1 X1 Y0 E1", *TRAVELS, "G0 X40 Y1", "G1 X2 Y0 E1", "G1 Z.75", "G0 X5 Y5", "G1 X6 Y5 E1", "G1 Z3", "G1 X7 Y5 E1"],
    # A purge line before the first marker.
    "purge_before_markers": ["M83", "G1 X0 Y0 Z.2", "G1 X50 Y0 E5", "G0 X1 Y1", ";LAYER_CHANGE", ";Z:0.2", "G1 X1 Y2 E1", ";LAYER_CHANGE", ";Z:0.4", "G1 X1 Y3 E1"],
    # G92 moves the origin of E and of the axes.
    "g92": ["G1 X1 Y1 E1", "G92 E0", "G1 X2 Y1 E.5", "G92 X0 Y0", "G1 X1 Y0 E1", "G92 Z5", "G1 X2 Y0 E1.5", "G92 E-2 X3", "G1 X4 Y1 E-1"],
    # Markers: travels after a marker still belong to the layer before; Z from comments.
    "markers": ["M83", ";TYPE:Perimeter", *SQUARE, ";LAYER_CHANGE", ";Z:0.4", "G1 Z.4", "G0 X5 Y5", "G0 X6 Y5", ";TYPE:Internal infill", "G1 X7 Y5 E.2", "; layer 3, Z = 0.6", "G0 X1 Y1 Z.6", "G1 X2 Y2 E.1", ";BEFORE_LAYER_CHANGE", ";Z:0.8", "G1 X3 Y3 E.1"],
    # Roles: unknown tags, bare comments, a marker clearing the role.
    "roles": ["M83", ";TYPE:Skirt/Brim", "G1 X1 Y1 E1", "G1 X2 Y1 E1", "; perimeter", "G1 X3 Y1 E1", "; skirt", "G1 X4 Y1 E1", ";LAYER_CHANGE", "G1 X5 Y1 E1", "; 'Loop Path'", "G1 X6 Y1 E1"],
    # Arcs drawn and travelled, by centre and by radius.
    "arcs": ["M83", ";TYPE:Perimeter", "G1 X0 Y0", "G2 X10 Y0 I5 J0 E1", "G3 X0 Y0 R5 E1", "G2 X0 Y0 I0 J3", "G3 X4 Y4 R-4 E.5", "G1 X5 Y5 E.1"],
    # Layers cut by Z: flat layers, a spiral whose turns rise over several chunks, and a second
    # object from the bed.
    "z_layers": ["M83", ";HEIGHT:0.2", "G1 Z.2", *SQUARE, "G1 Z.4", *SQUARE[1:], "G1 X10 Y0 Z.45 E.1", "G1 X10 Y10 Z.5 E.1", "G1 X0 Y10 Z.55 E.1", "G1 X0 Y0 Z.6 E.1", "G1 X10 Y0 Z.65 E.1", "G1 X10 Y10 Z.7 E.1", "G1 Z.2", *SQUARE[1:]],
    # Volumetric E and the filament set by M200.
    "m200": ["M83", ";HEIGHT:0.2", "M200 D1.75", *["M104 S1"] * 5, "G1 X10 Y0 E.8", "G1 X20 Y0 E.8", "M200 D0", "G1 X30 Y0 E.3", "M200 D2.85", "G1 X40 Y0 E.3"],
}


@pytest.mark.parametrize("lines", CARRIED.values(), ids=CARRIED.keys())
@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_chunks_of_one_to_three_lines_read_like_one_pass(lines, newline, parse, parse_chunks):
    text = newline.join(lines) + newline
    line_starts = [i + 1 for i, ch in enumerate(text) if ch == "\n"]
    for cut in CUTS:
        plain = parse(text, cut)
        for warmup, head in GUESSES:
            for step in (1, 3):
                chunked = parse_chunks(text, cut, line_starts[step - 1 :: step], warmup, head)
                assert chunked["chunks"] == len(range(0, len(lines), step))
                assert_same_reading(chunked, plain)
        # Cut in the middle of its last line, the text still reads alike.
        cut_text = text[: len(text) - len(newline) - 2]
        assert_same_reading(parse_chunks(cut_text, cut, line_starts, 100_000, 100_000), parse(cut_text, cut))


# ---- generated texts: every modal change next to every boundary ---------------------------------

COORDS = ["0", "1", "1.5", "10", "10.0004", "-3", "20", ".5"]
ROLES = ["Perimeter", "Internal infill", "Solid infill", "Skirt/Brim", "Support material", "Custom"]


@st.composite
def modal_line(draw):
    c = lambda: draw(st.sampled_from(COORDS))  # noqa: E731
    e = lambda: draw(st.sampled_from(["0", ".05", "1", "1.25", "-.8", "3", "0.0000001"]))  # noqa: E731
    return draw(st.sampled_from([
        f"G1 X{c()} Y{c()} E{e()}",
        f"G1 X{c()} Y{c()} E{e()}",
        f"G1 X{c()} E{e()}",
        f"G1 X{c()} Y{c()}",
        f"G0 X{c()} Y{c()} Z{c()}",
        f"G1 Z{c()}",
        f"G1 E{e()}",
        f"G1 X{c()} Y{c()} Z{c()} E{e()}",
        f"G2 X{c()} Y{c()} I{c()} J{c()} E{e()}",
        f"G3 X{c()} Y{c()} R{c()} E{e()}",
        f"G3 X{c()} Y{c()} I{c()} J0",
        "G90", "G91", "G20", "G21", "M82", "M83",
        f"G92 E{e()}", f"G92 X{c()} Y{c()}", f"G92 Z{c()}",
        "M200 D1.75", "M200 D0", "M104 S200", "T1", "G10", "G11",
        ";LAYER_CHANGE", ";BEFORE_LAYER_CHANGE", f";Z:{c()}", f"; layer 2, Z = {c()}",
        f";HEIGHT:{draw(st.sampled_from(['0.2', '0.3', '0']))}",
        f";TYPE:{draw(st.sampled_from(ROLES))}",
        f";WIDTH:{draw(st.sampled_from(['0.42', '0.45', '0.3']))}",
        "; perimeter", "; skirt", "; 'Loop Path'",
        f"G1 X{c()} (a comment; not one) Y{c()} E{e()}",
        "",
    ]))


@st.composite
def modal_texts(draw):
    """Texts with every modal change; CRLF or LF; sometimes cut in the middle of a line."""
    lines = draw(st.lists(modal_line(), min_size=1, max_size=80))
    text = draw(st.sampled_from(["\n", "\r\n"])).join(lines)
    if draw(st.booleans()):
        text += "\n"
    if draw(st.booleans()):
        text = text[: draw(st.integers(0, len(text)))]
    return text


@st.composite
def chunk_plans(draw, text):
    """Every line a chunk, or starts at some line starts or bytes; how much text guesses read."""
    line_starts = [0] + [i + 1 for i, ch in enumerate(text) if ch == "\n"]
    offsets = st.one_of(st.sampled_from(line_starts), st.integers(0, max(len(text), 1)))
    starts = draw(st.one_of(st.just(line_starts), st.lists(offsets, min_size=1, max_size=15)))
    warmup, head = draw(st.sampled_from(GUESSES))
    return sorted(starts), warmup, head


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_generated_texts_read_in_chunks_like_one_pass(parse, parse_chunks, data):
    text = data.draw(modal_texts())
    cut = data.draw(st.sampled_from(CUTS))
    starts, warmup, head = data.draw(chunk_plans(text))
    assert_same_reading(parse_chunks(text, cut, starts, warmup, head), parse(text, cut))
