#!/usr/bin/env python3
"""Generates a synthetic catalogue and a query set for the benchmarks.

usage: gen_catalogue.py QUOTES SEED CATALOGUE.json QUERIES.txt
                        [--words FILE] [--queries N]

CATALOGUE.json is a quotes.json of QUOTES records: each quote has 5 to 25
words in one to three sentences, with commas, elided articles (l', d', qu')
and capitalised sentence starts; each key is 11 characters like a YouTube
video key. Words follow a Zipf law (exponent 1.1) over the word list in an
order shuffled by SEED: the French word list of scripts/setup
(/usr/share/dict/french, Debian package wfrench) when it is installed,
otherwise made-up French-like words.

QUERIES.txt holds N queries (default 1000), one a line, of 1 to 4 words
(35, 35, 20 and 10 %), drawn by frequency from the words of the catalogue.
In 10 % of them one word is replaced by a made-up word found in no quote.

The same arguments give byte-identical files on every machine that has the
same word list (or none).
"""

import argparse
import bisect
import itertools
import json
import os
import random
import sys

WORD_LIST = "/usr/share/dict/french"
ZIPF_EXPONENT = 1.1
ELISIONS = ["l'", "d'", "qu'", "j'", "n'", "s'", "c'"]
KEY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
QUERY_LENGTHS = [1, 2, 3, 4]
QUERY_LENGTH_WEIGHTS = [35, 35, 20, 10]
ABSENT_SHARE = 0.10


def made_up_word(rnd, syllables):
    onsets = ["b", "c", "d", "f", "g", "j", "l", "m", "n", "p", "r", "s", "t", "v",
              "ch", "gr", "pl", "tr", "br", "qu"]
    vowels = ["a", "e", "i", "o", "u", "é", "è", "ou", "ai", "eau", "on", "an"]
    codas = ["", "", "", "s", "r", "t", "x", "nt"]
    return "".join(rnd.choice(onsets) + rnd.choice(vowels) for _ in range(syllables)) + rnd.choice(codas)


def vocabulary(rnd, path):
    """The words in Zipf rank order: the list's words shuffled, or made-up ones."""
    words = []
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            seen = set()
            for line in f:
                w = line.strip().lower()
                if w and all(c.isalpha() for c in w) and w not in seen:
                    seen.add(w)
                    words.append(w)
        words.sort()  # independent of the file's own order
    if not words:
        seen = set()
        while len(words) < 200000:
            w = made_up_word(rnd, rnd.randint(1, 4))
            if w not in seen:
                seen.add(w)
                words.append(w)
    rnd.shuffle(words)
    return words


def zipf_cumulative(n):
    return list(itertools.accumulate(1.0 / (rank ** ZIPF_EXPONENT) for rank in range(1, n + 1)))


def sentence(rnd, words):
    """`words` as one sentence: capitalised, maybe a comma, an elision, a stop."""
    out = list(words)
    if len(out) > 1 and rnd.random() < 0.3:
        at = rnd.randrange(len(out))
        if out[at][0] in "aeiouéèh":
            out[at] = rnd.choice(ELISIONS) + out[at]
    if len(out) > 4 and rnd.random() < 0.5:
        at = rnd.randrange(1, len(out) - 1)
        out[at] += ","
    out[0] = out[0][0].upper() + out[0][1:]
    return " ".join(out) + rnd.choice([".", ".", ".", "!", "?", "…"])


def quote(rnd, vocab, cumulative):
    n = rnd.randint(5, 25)
    words = [vocab[bisect.bisect_left(cumulative, rnd.random() * cumulative[-1])]
             for _ in range(n)]
    parts = min(rnd.randint(1, 3), n // 2 or 1)
    cuts = sorted(rnd.sample(range(1, n), parts - 1)) if parts > 1 else []
    bounds = [0] + cuts + [n]
    return " ".join(sentence(rnd, words[a:b]) for a, b in zip(bounds, bounds[1:])), words


def key(rnd):
    return "".join(rnd.choice(KEY_ALPHABET) for _ in range(11))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("quotes", type=int)
    ap.add_argument("seed", type=int)
    ap.add_argument("catalogue")
    ap.add_argument("queries")
    ap.add_argument("--words", default=WORD_LIST,
                    help="word list, one word a line (default %(default)s; '' for made-up words)")
    ap.add_argument("--queries", dest="query_count", type=int, default=1000,
                    help="number of queries (default %(default)s)")
    args = ap.parse_args()

    rnd = random.Random(args.seed)
    vocab = vocabulary(rnd, args.words)
    cumulative = zipf_cumulative(len(vocab))

    counts = {}
    with open(args.catalogue, "w", encoding="utf-8") as out:
        out.write("[\n")
        for i in range(args.quotes):
            text, words = quote(rnd, vocab, cumulative)
            for w in words:
                counts[w] = counts.get(w, 0) + 1
            record = json.dumps({"quote": text, "youtube_key": key(rnd)}, ensure_ascii=False)
            out.write(record + (",\n" if i + 1 < args.quotes else "\n"))
        out.write("]\n")

    used = sorted(counts)
    used_cumulative = list(itertools.accumulate(counts[w] for w in used))
    with open(args.queries, "w", encoding="utf-8") as out:
        for _ in range(args.query_count):
            n = rnd.choices(QUERY_LENGTHS, QUERY_LENGTH_WEIGHTS)[0]
            words = [used[bisect.bisect_left(used_cumulative, rnd.random() * used_cumulative[-1])]
                     for _ in range(n)] if used else []
            if rnd.random() < ABSENT_SHARE or not words:
                absent = made_up_word(rnd, 3) + "q"
                while absent in counts:
                    absent = made_up_word(rnd, 3) + "q"
                if words:
                    words[rnd.randrange(len(words))] = absent
                else:
                    words = [absent]
            out.write(" ".join(words) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
