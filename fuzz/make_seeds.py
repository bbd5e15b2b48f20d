"""Writes the fuzzers' seed inputs into fuzz/seeds/<target>/ (not kept in git): pieces of the
slicer G-code corpus, and what the module itself writes (plans, actions, profiles, voxels,
artifacts), so that every fuzzer starts from inputs its reader accepts.

    PYTHONPATH=build/dev:src python fuzz/make_seeds.py [--corpus DIR]
"""

import argparse
import gzip
import hashlib
import json
import pathlib

import _tolm

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_CORPUS = HERE.parents[1] / "shared" / "corpus" / "gcode"
DEFAULT_BGCODE = HERE.parents[1] / "shared" / "corpus" / "bgcode"
# Short inputs keep the fuzzers fast; libFuzzer grows them where coverage asks for it.
CHUNK_BYTES = 4096
CHUNKS_PER_FILE = 12


def gcode_chunks(path):
    """Runs of whole lines of about CHUNK_BYTES, spread over the file."""
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines(keepends=True)
    chunks, current = [], []
    for line in lines:
        current.append(line)
        if sum(map(len, current)) >= CHUNK_BYTES:
            chunks.append("".join(current))
            current = []
    if current:
        chunks.append("".join(current))
    step = max(1, len(chunks) // CHUNKS_PER_FILE)
    return chunks[::step][:CHUNKS_PER_FILE]


def write(target, texts):
    folder = HERE / "seeds" / target
    folder.mkdir(parents=True, exist_ok=True)
    for text in texts:
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
    return len(texts)


def source_seeds(gcode, bgcode_folder):
    """The binary G-code files whole, and G-code text gzip-compressed: one member, and two
    members of which one is stored, so the inflater sees stored, fixed and dynamic blocks."""
    seeds = [path.read_bytes() for path in sorted(bgcode_folder.glob("*.bgcode"))]
    for text in gcode[:6]:
        data = text.encode("utf-8")
        seeds.append(gzip.compress(data, compresslevel=9))
        seeds.append(gzip.compress(data[:200], compresslevel=0) + gzip.compress(data[200:400]))
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    parser.add_argument("--bgcode", type=pathlib.Path, default=DEFAULT_BGCODE)
    args = parser.parse_args()

    gcode = [_tolm.demo_square_gcode(), _tolm.demo_square_gcode(side_mm=3.0, z_mm=0.3)]
    if args.corpus.is_dir():
        for path in sorted(args.corpus.glob("*.gcode")):
            gcode += gcode_chunks(path)
    hi = _tolm.demo_square_json()
    lo = _tolm.lower_to_json(hi)
    parsed = [_tolm.parse_gcode(text)[0] for text in gcode[:40]]
    lo_programs = [lo, _tolm.rotate_z(lo, 0.5)] + parsed
    voxels = _tolm.voxelize(lo)

    counts = {
        "fuzz_gcode": write("fuzz_gcode", gcode),
        "fuzz_lo_program": write("fuzz_lo_program", lo_programs),
        "fuzz_hi_program": write("fuzz_hi_program", [hi]),
        "fuzz_action": write("fuzz_action", [json.dumps(action, indent=2)
                                             for action in json.loads(_tolm.legal_actions(lo))]),
        "fuzz_machine_profile": write("fuzz_machine_profile", [_tolm.default_machine_profile()]),
        "fuzz_voxels": write("fuzz_voxels", [voxels, _tolm.rot_x90(voxels), _tolm.rot_z90(voxels)]),
        "fuzz_versioned": write("fuzz_versioned",
                                [_tolm.export_versioned(text) for text in lo_programs[:8]]),
        "fuzz_source": write("fuzz_source", source_seeds(gcode, args.bgcode)),
        "fuzz_estimate": write("fuzz_estimate", gcode),
        "fuzz_check": write("fuzz_check", gcode + source_seeds(gcode, args.bgcode)[:4]),
        # Two plans parted by a NUL byte: neighbouring pieces of a print, and a piece and itself.
        "fuzz_diff": write("fuzz_diff", [a + "\0" + b for a, b in zip(gcode, gcode[1:] + gcode[:1])]
                           + [text + "\0" + text for text in gcode[:8]]),
    }
    for target, count in counts.items():
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
