"""Text sanitizer against Python's re (compiled once) and google-re2.

Every peer does the full job: cut to 100000 characters, replace the images,
keep 2000 characters, trim White_Space. Ratios are ours / peer (lower is
better for us); run: PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_sanitizer.py
"""

import random
import re

import re2

from harness import Case, print_markdown, time_cases, yes_no
import tovi_memory_core as core

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
PATTERN = "data:image/[^;]+;base64,[^\"'>" + WHITE_SPACE + "]+"
RE = re.compile(PATTERN)
RE2 = re2.compile(PATTERN)

WORDS = ["记忆", "助手", "向量", "检索", "语义", "memory", "assistant", "vector", "search", "the", "of", "图片", "，", "。"]
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def prose(rng, length):
    out, size = [], 0
    while size < length:
        word = rng.choice(WORDS) + rng.choice(["", " ", " ", "\n"])
        out.append(word)
        size += len(word)
    return "".join(out)[:length]


def image(rng, payload):
    return '<img src="data:image/png;base64,' + "".join(rng.choice(B64) for _ in range(payload)) + '">'


def mixed_text(rng, length, images, payload):
    """Prose of about `length` characters with `images` images spread evenly."""
    pieces = []
    gap = (length - images * (payload + 40)) // (images + 1)
    for _ in range(images):
        pieces += [prose(rng, gap), image(rng, payload)]
    pieces.append(prose(rng, gap))
    return "".join(pieces)


def main():
    rng = random.Random(6)
    env = {
        "core": core, "RE": RE, "RE2": RE2, "WS": WHITE_SPACE,
        "fn": core.sanitize_text_content, "method": core.TextSanitizer().sanitize,
    }
    peers = {
        "re": "RE.sub('[IMAGE_DATA]', {t}[:100000])[:2000].strip(WS)",
        "re2": "RE2.sub('[IMAGE_DATA]', {t}[:100000])[:2000].strip(WS)",
    }

    cases = []  # (case, statement template over the text name, number, goal on ours/re)
    env["text100k"] = mixed_text(rng, 100_000, 5, 3_000)
    cases.append(("100 KB, 5 images, Chinese and English", "fn({t})", "text100k", 200, 0.2))
    # Images so dense that the whole 100 KB is read before 2000 result
    # characters are known: the scan cannot stop early here.
    env["dense"] = mixed_text(rng, 100_000, 5, 19_900)
    cases.append(("100 KB, 5 images filling it (read to the end)", "fn({t})", "dense", 200, None))
    shorts = [mixed_text(rng, 200, rng.choice([0, 0, 1]), 40) for _ in range(1000)]
    env["shorts"] = shorts
    cases.append(("200-character texts, 1000 calls", "for s in shorts: fn(s)", "shorts", 20, 0.5))
    cases.append(("200-character texts, 1000 calls, method", "for s in shorts: method(s)", "shorts", 20, 0.5))

    ratio_rows = []
    for case, stmt, name, number, goal in cases:
        if stmt.startswith("for"):
            peer_stmts = {p: "for s in shorts: " + peers[p].format(t="s") for p in ("re", "re2")}
        else:
            peer_stmts = {p: peers[p].format(t=name) for p in ("re", "re2")}
        t = time_cases([Case("ours", stmt.format(t=name), number=number, env=env)] +
                       [Case(p, peer_stmt, number=number, env=env) for p, peer_stmt in peer_stmts.items()],
                       title=case)
        ratio_rows.append((case, t["ours"].median / t["re"].median, t["ours"].median / t["re2"].median, goal))

    # A 10 MB non-ASCII str against its own first 100000 characters.
    long_rows = []
    # A 2- or 4-byte str may hold lone surrogates anywhere and is searched
    # whole for them; a 1-byte (Latin-1) str cannot hold any.
    for label, filler in [("Latin-1 (accented)", None), ("UCS-2 (Chinese)", "记忆检索 memory "),
                          ("UCS-4 (emoji)", "记忆😀 memory ")]:
        if filler is None:
            big = "".join(rng.choice(["café ", "naïve ", "señor ", "Ünïcode ", "data:image/png;base64,QUJD "])
                          for _ in range(30_000))
        else:
            big = mixed_text(rng, 100_000, 5, 3_000).replace("记忆", filler, 1)
        big = (big * (10_000_000 // len(big) + 1))[:10_000_000]
        env["big"], env["head"] = big, big[:100_000]
        assert core.sanitize_text_content(big) == core.sanitize_text_content(env["head"])
        # The whole str can cost a hundred times its head: calibrated calls per sample.
        t = time_cases([Case("whole", "fn(big)", number=None, env=env), Case("head", "fn(head)", number=None, env=env)],
                       repeat=15, title=f"10 MB {label}")
        long_rows.append((label, t["whole"].median / t["head"].median))

    table = []
    for case, r_re, r_re2, goal in ratio_rows:
        goal_text = f"<= {goal:.1f}x vs re" if goal else "-"
        table.append((case, f"{r_re:.3f}x", f"{r_re2:.3f}x", goal_text, yes_no(r_re <= goal) if goal else "-"))
    print_markdown("## Text sanitizer (ours / peer, medians of 9 interleaved runs; lower is faster for us)",
                   ["case", "ours / re", "ours / re2", "goal", "met"], table)
    print_markdown("## Long input (ours on the whole str / ours on its first 100000 characters)",
                   ["case", "ratio", "goal", "met"],
                   [(f"10 MB {label}", f"{ratio:.3f}x", "<= 1.2x", yes_no(ratio <= 1.2)) for label, ratio in long_rows])

if __name__ == "__main__":
    main()
