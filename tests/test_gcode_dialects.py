"""The dialect tables and the comment reader that the parser and other subsystems share."""

import pytest


P, I, S, U = "Perimeter", "Infill", "Skin", "Support"


@pytest.fixture(scope="module")
def read(core_driver):
    """Reads comments through the core: read(";TYPE:FILL", ...) -> one dict per comment."""

    def reader(*comments):
        assert all("\n" not in c for c in comments)
        readings = core_driver("read_comments", stdin="\n".join(comments) + "\n")
        assert len(readings) == len(comments)
        for reading in readings:  # the two shortcuts agree with the full reading
            assert reading.pop("is_layer_marker") == (reading["kind"] == "layer_marker")
            assert reading.pop("is_role_comment") == (reading["kind"] == "role")
        return readings

    return reader


@pytest.fixture(scope="module")
def dialects(core_driver):
    return core_driver("dialects")


def role(name, region):
    return {"kind": "role", "name": name, "region": region}


def test_the_families_and_their_tables(dialects):
    families = [d["family"] for d in dialects]
    assert len(set(families)) == len(families)
    for family in ["PrusaSlicer", "Orca", "Cura", "ideaMaker", "Simplify3D", "KISSlicer", "Skeinforge",
                   "Miracle-Grue"]:
        assert any(family in f for f in families), family
    # A name means one region kind wherever it is written.
    for table in ["role_tags", "role_comments", "quoted_role_names"]:
        kinds = {}
        for dialect in dialects:
            for name, region in dialect[table]:
                assert kinds.setdefault(name, region) == region, (table, name)


def test_every_form_of_every_dialect_reads_as_itself(dialects, read):
    # Catches a form shadowed by an earlier one (tags are read before markers, markers before Z
    # comments ...) and a form lost when the tables are joined.
    comments, expected = [], []
    for dialect in dialects:
        for prefix in dialect["role_tag_prefixes"]:
            for name, region in dialect["role_tags"]:
                comments.append(f"{prefix}{name}")
                expected.append(role(name, region))
            comments.append(f"{prefix} Custom start code ")
            expected.append(role("Custom start code", None))
        for text, match in dialect["layer_markers"]:
            comments.append(text + ("" if match == "whole" else "7"))
            expected.append({"kind": "layer_marker", "z_mm": None})
        for table, kind in [("layer_z_prefixes", "layer_z"), ("layer_height_prefixes", "layer_height"),
                            ("width_prefixes", "width")]:
            for prefix in dialect[table]:
                comments.append(f"{prefix} 0.25 ")
                expected.append({"kind": kind, "mm": 0.25})
        for text, region in dialect["role_comments"]:
            comments.append(text)
            expected.append(role(text.removeprefix("; "), region))
        for name, region in dialect["quoted_role_names"]:
            comments.append(f"; '{name} Path', 3.1, 2.5")
            expected.append(role(f"{name} Path", region))
            comments.append(f"; '{name}', 3.1")
            expected.append(role(name, region))
    assert read(*comments) == expected


@pytest.mark.parametrize(
    "comment, name, region",
    [
        (";TYPE:Skirt/Brim", "Skirt/Brim", None),  # raw names are kept when they print no region
        (";TYPE:External perimeter", "External perimeter", P),
        (";TYPE:WALL-OUTER", "WALL-OUTER", P),
        ("; FEATURE: Internal Bridge", "Internal Bridge", S),
        (";TYPE:Internal bridge infill", "Internal bridge infill", None),  # no dialect lists it
        (";TYPE:  Sparse infill\t", "Sparse infill", I),  # trimmed
        (";TYPE:", "", None),
        ("; FEATURE: Wipe tower", "Wipe tower", None),
        ("; support", "support", U),
        ("; skirt", "skirt", None),
        ("; 'Sparse Infill Path', 2.1, 0.5", "Sparse Infill Path", I),
        ("; 'Destring/Wipe/Jump Path', 6.0", "Destring/Wipe/Jump Path", None),
        ("; 'Brand new Path'", "Brand new Path", None),  # every quoted name is a feature
        ("; 'Loop", "Loop", P),  # no closing quote: the name runs to the end
        ("; 'ab", "'ab", None),  # too short for a name: the comment's own text
    ],
)
def test_role_comments_give_the_name_the_slicer_wrote(read, comment, name, region):
    assert read(comment) == [role(name, region)]


@pytest.mark.parametrize(
    "comment, z_mm",
    [
        (";LAYER_CHANGE", None),
        ("; CHANGE_LAYER", None),
        (";LAYER:12", None),
        ("; layer 3, Z = 0.6", 0.6),
        ("; BEGIN_LAYER_OBJECT z=0.20", 0.2),
        ("; BEGIN_LAYER_OBJECT z=abc Z= 1.5", 1.5),  # the first z = number that reads
        ("; layer 1, z =\u00a0+2.25 mm", 2.25),  # Unicode whitespace around "="
        (";LAYER:1 ;Z=3", 3.0),
    ],
)
def test_layer_markers_and_their_z(read, comment, z_mm):
    assert read(comment) == [{"kind": "layer_marker", "z_mm": z_mm}]


@pytest.mark.parametrize(
    "comment",
    [
        ";LAYER_CHANGE ",  # whole forms match exactly
        ";layer_change",
        "; layer x",  # Simplify3D's marker needs a digit
        "; layer ",
        "; BEGIN_LAYER_RAFT z=0.3",
        "; END_LAYER_OBJECT z=0.2",
        "; gap fill",  # Simplify3D writes it, no table lists it: the role before it goes on
        "; Perimeter",
        ";TYPE Perimeter",
        "",
        ";",
        ";Z",  # shorter than every form
        "; ",
        ";WIDT",  # the first bytes of a form, not the form
        "; printer_model = MK4S",  # configuration lines begin no form
        "G1 X1 ; perimeter",  # comments are given from their ";" on
    ],
)
def test_comments_the_reader_does_not_use(read, comment):
    assert read(comment) == [{"kind": "none"}]


@pytest.mark.parametrize(
    "comment, kind, mm",
    [
        (";Z:0.3", "layer_z", 0.3),
        ("; Z_HEIGHT: .88", "layer_z", 0.88),
        (";Z:abc", "layer_z", None),  # still a Z comment: nothing after it reads it again
        (";Z:inf", "layer_z", None),
        (";HEIGHT:0.2", "layer_height", 0.2),
        (";Layer height: 0.1", "layer_height", 0.1),
        (";HEIGHT:-1", "layer_height", -1.0),  # the parser ignores heights that are not above 0
        (";WIDTH:0.45", "width", 0.45),
        ("; LINE_WIDTH: 0.42\r", "width", 0.42),
    ],
)
def test_z_height_and_width_comments(read, comment, kind, mm):
    assert read(comment) == [{"kind": kind, "mm": mm}]
