#!/usr/bin/python3
"""A plain reference of CLIP's tokenizer for ASCII text, written from its
definition and independent of the engine's C++ tokenizer: the ids that
clip_merges_test.cpp expects for CLIP's published merges table come from it.

clip_tokenizer_reference.py TABLE TEXT...
    TABLE is bpe_simple_vocab_16e6.txt.gz; prints each TEXT with its ids
    (without the start and end tokens, 49406 and 49407).

The vocabulary: the 256 byte symbols (printable Latin-1 bytes stand for
themselves, the others are moved past 255), the same with "</w>" appended,
one token per merge (the first 49152 - 256 - 2 entries after the version
line), then <|startoftext|> and <|endoftext|>: 49408 tokens. A text is
lower-cased with its white space collapsed, split into special tokens,
contractions, letter runs, single digits and runs of other characters; each
piece is made of byte symbols, "</w>" marks its last one, and the pair of
lowest merge rank is joined everywhere until no pair has a rank.
"""
import gzip
import re
import sys


def byte_symbols():
    printable = list(range(ord('!'), ord('~') + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0x100))
    symbol = {b: chr(b) for b in printable}
    moved = [b for b in range(256) if b not in symbol]
    for n, b in enumerate(moved):
        symbol[b] = chr(256 + n)
    return symbol, printable + moved


def load(path, vocab_size=49408):
    lines = gzip.open(path).read().decode('utf-8').split('\n')
    merges = [tuple(line.split()) for line in lines[1:1 + vocab_size - 512 - 2]]
    symbol, order = byte_symbols()
    tokens = [symbol[b] for b in order]
    tokens += [t + '</w>' for t in tokens]
    tokens += [a + b for a, b in merges]
    tokens += ['<|startoftext|>', '<|endoftext|>']
    return symbol, {t: i for i, t in enumerate(tokens)}, {m: i for i, m in enumerate(merges)}


def bpe(symbols, ranks):
    parts = symbols[:-1] + [symbols[-1] + '</w>']
    while len(parts) > 1:
        ranked = [(ranks[(parts[i], parts[i + 1])], i) for i in range(len(parts) - 1)
                  if (parts[i], parts[i + 1]) in ranks]
        if not ranked:
            break
        _, at = min(ranked)
        first, second = parts[at], parts[at + 1]
        joined, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and parts[i] == first and parts[i + 1] == second:
                joined.append(first + second)
                i += 2
            else:
                joined.append(parts[i])
                i += 1
        parts = joined
    return parts


PIECES = re.compile(r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[a-z]+|[0-9]|[^\sa-z0-9]+")


def encode(text, symbol, vocab, ranks):
    ids = []
    for piece in PIECES.findall(re.sub(r'\s+', ' ', text).strip().lower()):
        if piece in vocab and piece.startswith('<|'):
            ids.append(vocab[piece])
        else:
            ids += [vocab[p] for p in bpe([symbol[b] for b in piece.encode('utf-8')], ranks)]
    return ids


if __name__ == '__main__':
    symbol, vocab, ranks = load(sys.argv[1])
    for text in sys.argv[2:]:
        print(repr(text), encode(text, symbol, vocab, ranks))
