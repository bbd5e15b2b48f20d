"""Program JSON: reading (member order, unknown members, array forms, enumerations, errors) and
the pretty-printed text the writer produces."""

import json
import random
import re

import pytest

import _tolm

PREFIX = (
    "expected a LOW-LEVEL program JSON (layers of toolpaths, e.g. from lower_to_json() or "
    "parse_gcode()); "
)
POSITION = re.compile(r" at line \d+ column \d+$")


def wrap(toolpath_text, z="200"):
    return '{"layers": [{"z_um": %s, "toolpaths": [%s]}]}' % (z, toolpath_text)


def cells(text, resolution_um=200):
    layers = json.loads(_tolm.occupancy(text, resolution_um))["layers"]
    return [[tuple(cell) for cell in layer["cells"]] for layer in layers]


DOT = '{"kind": {"Extrude": "Perimeter"}, "path": {"points": [{"x": 100, "y": 100}]}, "width_um": 0}'
DOT_CELLS = [[(0, 0)]]


@pytest.mark.parametrize(
    "text",
    [
        # Members in any order.
        wrap('{"width_um": 0, "path": {"points": [{"y": 100, "x": 100}]}, '
             '"kind": {"Extrude": "Perimeter"}}'),
        # Unknown members are skipped whatever their value.
        wrap('{"comment": {"deep": [1, [2, {"x": null}], "s\\u00e9"]}, '
             '"kind": {"Extrude": "Perimeter"}, "path": {"points": [{"x": 100, "y": 100, '
             '"z": 3.5}], "extra": true}, "width_um": 0, "flow_e": null}'),
        # Records as arrays of their field values; a toolpath array of three or four values.
        wrap('[{"Extrude": "Perimeter"}, [[[100, 100]]], 0]'),
        wrap('[{"Extrude": "Perimeter"}, {"points": [[100, 100]]}, 0, 0.5]'),
        '[[[200, [[{"Extrude": "Perimeter"}, [[[100, 100]]], 0]]]]]',
        # Enumerations as a string or a one-member object.
        wrap('{"kind": {"Extrude": {"Perimeter": null}}, "path": {"points": [[100, 100]]}, '
             '"width_um": 0}'),
        wrap(DOT + ", " + '{"kind": {"Travel": null}, "path": {"points": [[0, 0], [9000, 0]]}, '
             '"width_um": 5000}'),
        # Whitespace between tokens is free.
        " \n\t" + wrap(DOT).replace(":", " : ").replace(",", "\r\n,") + " \n",
    ],
)
def test_accepted_forms(text):
    assert cells(text) == DOT_CELLS


def test_flow_missing_or_null_and_integer_flow_read_alike():
    texts = [
        wrap(DOT),
        wrap(DOT[:-1] + ', "flow_e": null}'),
        wrap(DOT[:-1] + ', "flow_e": 1}'),
        wrap(DOT[:-1] + ', "flow_e": -1.5e-3}'),
    ]
    assert all(cells(text) == DOT_CELLS for text in texts)


def test_empty_program_and_roles():
    assert json.loads(_tolm.occupancy('{"layers": []}')) == {"layers": []}
    for role in ["Perimeter", "Infill", "Skin", "Support"]:
        assert cells(wrap(DOT.replace("Perimeter", role))) == DOT_CELLS


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("{}", "missing field `layers`"),
        ('{"layers": [], "layers": []}', "duplicate field `layers`"),
        (wrap('{"kind": "Travel", "path": {"points": []}}'), "missing field `width_um`"),
        (wrap('{"kind": "Travel", "path": {"points": []}, "width_um": 1, "width_um": 2}'),
         "duplicate field `width_um`"),
        (wrap(DOT.replace('"x": 100', '"x": 1.5')), "floating point `1.5`, expected i64"),
        (wrap(DOT.replace('"x": 100', '"x": 1e3')), "floating point `1e3`, expected i64"),
        (wrap(DOT.replace('"x": 100', '"x": 9223372036854775808')), "out of range"),
        (wrap(DOT.replace('"x": 100', '"x": "100"')), 'string "100", expected i64'),
        (wrap(DOT), None),
        (wrap(DOT, z="-9223372036854775809"), "out of range"),
        (wrap(DOT.replace('{"Extrude": "Perimeter"}', '"Extrude"')),
         "unit variant, expected newtype variant"),
        (wrap(DOT.replace('"Perimeter"', '"perimeter"')),
         "unknown variant `perimeter`, expected `Perimeter`, `Infill`, `Skin`, or `Support`"),
        (wrap(DOT.replace('{"Extrude": "Perimeter"}', '"Walk"')),
         "unknown variant `Walk`, expected `Extrude` or `Travel`"),
        (wrap(DOT.replace('{"Extrude": "Perimeter"}', '{"Travel": 1}')), "expected unit"),
        (wrap(DOT.replace('{"Extrude": "Perimeter"}', '{"Travel": null, "Extrude": "Skin"}')),
         "single key"),
        (wrap('[{"Extrude": "Perimeter"}, [[[100, 100]]]]'), "invalid length 2"),
        (wrap('[{"Extrude": "Perimeter"}, [[[100, 100]]], 0, null, 7]'), "invalid length 5"),
        (wrap(DOT.replace('{"x": 100, "y": 100}', "[100]")), "invalid length 1"),
        (wrap(DOT.replace('{"x": 100, "y": 100}', "[100, 100, 100]")), "invalid length 3"),
        (wrap(DOT.replace('"flow_e"', '"flow_e"')[:-1] + ', "flow_e": "1"}'), 'string "1"'),
        ('{"layers": []} {}', "trailing characters"),
        ('{"layers": [}', "expected value"),
        ('{"layers": [],}', "trailing comma"),
        ('{"layers": []', "EOF while parsing an object"),
        ("", "EOF while parsing a value"),
        ("not json", "expected ident"),
        ('{"layers": [], "x": tru}', "expected ident"),
        ('{"layers": [], "note": "\x01"}', "control character"),
        ('{"layers": [], "note": "\\q"}', "invalid escape"),
        ('{"layers": [], "note": "\\ud800"}', "lone leading surrogate"),
    ],
)
def test_read_errors(text, fragment):
    if fragment is None:
        assert cells(text) == DOT_CELLS
        return
    with pytest.raises(ValueError) as raised:
        _tolm.occupancy(text)
    message = str(raised.value)
    assert message.startswith(PREFIX)
    assert fragment in message
    assert POSITION.search(message), message


def test_error_position_counts_lines_and_columns():
    text = '{\n  "layers": [\n    {"z_um": 200, "toolpaths": [], "z_um": 5}\n  ]\n}'
    with pytest.raises(ValueError, match=r"duplicate field `z_um` at line 3 column 36$"):
        _tolm.occupancy(text)


def test_deep_nesting_inside_unknown_member_is_refused():
    text = '{"layers": [], "x": ' + "[" * 130 + "]" * 130 + "}"
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        _tolm.occupancy(text)
    shallow = '{"layers": [], "x": ' + "[" * 100 + "]" * 100 + "}"
    assert json.loads(_tolm.occupancy(shallow)) == {"layers": []}


def test_escaped_keys_and_strings_are_decoded():
    text = wrap(DOT.replace('"width_um"', '"width\\u005fum"').replace('"Perimeter"', '"Perim\\u0065ter"'))
    assert cells(text) == DOT_CELLS


def random_program(layers, seed):
    """A low-level program as Python objects with every member form the writer produces."""
    rng = random.Random(seed)
    out = []
    for k in range(layers):
        toolpaths = []
        for n in range(40):
            points = [{"x": rng.randint(-2**63, 2**63 - 1) if n == 0 else rng.randint(-9999, 99999),
                       "y": rng.randint(-150000, 150000)} for _ in range(rng.choice([0, 1, 60]))]
            toolpath = {"kind": rng.choice([{"Extrude": "Perimeter"}, {"Extrude": "Support"},
                                            "Travel"]),
                        "path": {"points": points}, "width_um": rng.randint(0, 460)}
            flow = rng.choice([None, 1.0, 0.0, -0.0, 1e-07, rng.random() * 3])
            if flow is not None:
                toolpath["flow_e"] = flow
            toolpaths.append(toolpath)
        out.append({"z_um": 200 * (k + 1) - 400, "toolpaths": toolpaths if k != 1 else []})
    return {"layers": out}


# 30 layers make about 7 MB of text: more than the writer keeps in the heap, so its storage is
# mapped and grows by remapping.
@pytest.mark.parametrize("layers", [0, 1, 3, 30])
def test_written_program_is_the_standard_pretty_print(layers):
    program = random_program(layers, seed=layers)
    written = _tolm.Program.from_json(json.dumps(program)).to_json()
    assert written == json.dumps(program, indent=2)


def test_parsed_program_and_diagnostics_are_pretty_printed():
    gcode = "".join(f";LAYER_CHANGE\n;Z:{z / 10:.1f}\nG1 Z{z / 10:.1f}\n" +
                    "".join(f"G1 X{x}.5 Y{x % 7} E{x / 3:.5f}\n" for x in range(200))
                    for z in range(1, 40))
    program_json, diagnostics_json = _tolm.parse_gcode(gcode)
    for text in program_json, diagnostics_json:
        assert text == json.dumps(json.loads(text), indent=2)


@pytest.mark.parametrize(
    "role, escaped",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("tab\there", r'"tab\there"'),
        ("bell\x07 unit\x1f bs\b ff\f end", r'"bell\u0007 unit\u001f bs\b ff\f end"'),
        ("Außenwand é", '"Außenwand é"'),
    ],
)
def test_written_strings_are_escaped(role, escaped):
    gcode = f";TYPE:{role}\nG1 X1 Y1 E1\nG1 X5 Y5 E2\n"
    diagnostics = _tolm.parse_gcode(gcode)[1]
    assert f"\n  \"unknown_roles\": [\n    {escaped}\n  ],\n" in diagnostics
    assert json.loads(diagnostics)["unknown_roles"] == [role]


def test_large_text_with_letters_beyond_ascii_is_whole():
    # Over 4 MB of diagnostics, mostly role names with letters beyond ASCII: a large str is
    # made differently from a small one, and must come out the same.
    roles = [f"Außenwand {k:05d} " + "é" * 60 for k in range(40000)]
    gcode = "".join(f";TYPE:{role}\nG1 X{1 + k % 2} Y1 E{k + 1}\n" for k, role in enumerate(roles))
    diagnostics = _tolm.parse_gcode(gcode)[1]
    assert len(diagnostics.encode()) > 4 << 20
    assert json.loads(diagnostics)["unknown_roles"] == sorted(roles)
    assert diagnostics == json.dumps(json.loads(diagnostics), indent=2, ensure_ascii=False)


def point_text(x, y="0"):
    return wrap(DOT.replace('{"x": 100, "y": 100}', '{"x": %s, "y": %s}' % (x, y)))


@pytest.mark.parametrize(
    "number, value",
    [
        ("0", 0),
        ("-0", 0),
        ("7", 7),
        ("-7", -7),
        ("999999999999999999", 999999999999999999),  # the most digits read in one pass
        ("-999999999999999999", -999999999999999999),
        ("1000000000000000000", 10**18),  # one digit more: read by the general scan
        ("9223372036854775807", 2**63 - 1),
        ("-9223372036854775808", -(2**63)),
    ],
)
def test_integers_read_at_every_length(number, value):
    program = _tolm.Program.from_json(point_text(number))
    assert json.loads(program.to_json())["layers"][0]["toolpaths"][0]["path"]["points"] == [
        {"x": value, "y": 0}]


@pytest.mark.parametrize(
    "number, message",
    [
        ("01", "expected `,` or `}` at line 1 column 103"),
        ("-01", "expected `,` or `}` at line 1 column 104"),
        ("-", "invalid number at line 1 column 103"),
        ("--1", "invalid number at line 1 column 103"),
        ("1.", "invalid number at line 1 column 104"),
        ("1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 102"),
        ("12E3", "invalid type: floating point `12E3`, expected i64 at line 1 column 102"),
        ("123456789012345678.5",
         "invalid type: floating point `123456789012345678.5`, expected i64 at line 1 column 102"),
        ("9223372036854775808",
         "invalid value: integer `9223372036854775808` out of range, expected i64 at line 1 "
         "column 102"),
        ("-9223372036854775809",
         "invalid value: integer `-9223372036854775809` out of range, expected i64 at line 1 "
         "column 102"),
        ("+1", "expected value at line 1 column 102"),
    ],
)
def test_malformed_integers_keep_their_messages(number, message):
    with pytest.raises(ValueError) as raised:
        _tolm.occupancy(point_text(number))
    assert str(raised.value) == PREFIX + message


@pytest.mark.parametrize(
    "space",
    [" " * 7, " " * 8, " " * 9, " " * 40, "\n" + " " * 17 + "\t" + " " * 3, "\r\n" + " " * 16],
)
def test_runs_of_indentation_of_any_length(space):
    text = wrap(DOT).replace(" ", space)
    assert cells(text + space) == DOT_CELLS
    # A control character other than whitespace ends the run and is refused where it stands.
    with pytest.raises(ValueError, match=r"expected value at line \d+ column \d+$"):
        _tolm.occupancy(text.replace('"x":' + space, '"x":' + space + "\x0b"))


# Digit counts around every power of ten and both ends of the integer range.
EDGE_INTEGERS = sorted({s * v for s in (1, -1) for k in range(19)
                        for v in (10**k - 1, 10**k, 10**k + 1)} | {2**63 - 1, -(2**63)})


def test_written_integers_at_every_length():
    points = [{"x": v, "y": -v if v != -(2**63) else 0} for v in EDGE_INTEGERS]
    program = {"layers": [{"z_um": v, "toolpaths": [
        {"kind": "Travel", "path": {"points": points}, "width_um": v}]} for v in (0, -1, 2**63 - 1)]}
    written = _tolm.Program.from_json(json.dumps(program)).to_json()
    assert written == json.dumps(program, indent=2)


@pytest.mark.parametrize(
    "points_per_layer",
    [
        [0, 0, 0],
        [9000],  # one layer larger than a piece written in parallel
        [5000, 0, 5000, 0, 5000, 0],  # pieces that end at a layer without points
        [0] * 3 + [1] * 9000 + [0] * 3,  # many small layers to a piece
        [1, 20000, 1, 20000, 1],
    ],
)
def test_layers_written_in_pieces_join_as_one_text(points_per_layer):
    rng = random.Random(len(points_per_layer))
    layers = [{"z_um": 200 * (k + 1), "toolpaths": [
        {"kind": {"Extrude": "Skin"}, "path": {"points": [
            {"x": rng.randint(-10**6, 10**6), "y": rng.randint(-10**6, 10**6)}
            for _ in range(count)]}, "width_um": 400, "flow_e": 0.25}]}
        for k, count in enumerate(points_per_layer)]
    program = {"layers": layers}
    written = _tolm.Program.from_json(json.dumps(program)).to_json()
    assert written == json.dumps(program, indent=2)


KINDS = ["Travel"] + [{"Extrude": role} for role in ("Perimeter", "Infill", "Skin", "Support")]


@pytest.mark.parametrize("points_per_toolpath", [0, 1, 2, 700])  # 700: over the threads' shares
def test_toolpaths_of_every_kind_first_and_later_in_a_layer(points_per_toolpath):
    # Toolpath objects open from a recorded text for each kind and place in the layer.
    rng = random.Random(points_per_toolpath)
    layers = []
    for k in range(12):
        kinds = KINDS[k % len(KINDS):] + KINDS[:k % len(KINDS)]
        layers.append({"z_um": 200 * (k + 1), "toolpaths": [
            {"kind": kind, "path": {"points": [
                {"x": rng.randint(-10**6, 10**6), "y": rng.randint(-10**6, 10**6)}
                for _ in range(points_per_toolpath)]}, "width_um": 0 if kind == "Travel" else 450,
             **({} if kind == "Travel" else {"flow_e": rng.uniform(0.0, 3.0)})}
            for kind in kinds[: 1 + k % len(KINDS)]]})
    program = {"layers": layers}
    written = _tolm.Program.from_json(json.dumps(program)).to_json()
    assert written == json.dumps(program, indent=2)


def stacked_gcode(layers, moves_per_layer, seed):
    """A sliced-looking text: layers of perimeter moves and travels between them."""
    rng = random.Random(seed)
    lines = ["M83"]
    for layer in range(layers):
        lines += [";LAYER_CHANGE", f";Z:{0.2 * (layer + 1):.3f}", ";TYPE:Perimeter", ";WIDTH:0.45"]
        for move in range(moves_per_layer):
            x, y = rng.uniform(0, 200), rng.uniform(0, 200)
            lines.append(f"G1 X{x:.3f} Y{y:.3f}" + (f" E{rng.uniform(0.01, 0.5):.5f}" if move % 5 else ""))
    return "\n".join(lines) + "\n"


def test_large_program_texts_one_after_another():
    # Large texts reuse the memory of those written before: each must be its own, whole text,
    # written larger, smaller and larger again.
    texts = [stacked_gcode(layers, 900, seed) for layers, seed in [(40, 1), (20, 2), (60, 3)]]
    expected = [_tolm.parse_gcode(text)[0] for text in texts]
    for text, program_json in zip(texts + texts[::-1], expected + expected[::-1]):
        written = _tolm.parse_gcode(text)[0]
        assert written == program_json
        assert written == json.dumps(json.loads(written), indent=2)
        assert _tolm.Program.from_gcode(text).to_json() == written
