// Text analysis: how the engine turns bytes into terms.
//
// An `Analyzer` (analyzer.h) runs char filters, one `Tokenizer` and token
// filters over a buffer and yields a `TokenStream` of `Token`s (token.h)
// whose terms usually view that buffer. `TokenFrequency` (freq.h) turns a
// stream into per-term statistics, `TokenFrequencies`, which composite
// fields merge with `MergeAll` and the inverted index turns into rows.
// `TokenMap` (token_map.h) is the word set stop filters consult;
// `DateTimeParser` (datetime.h) recognises dates for the mapping.
//
// Concrete components live in sub-folders (tokenizer/, token/, lang/,
// analyzer/, datetime/) and are known by name through the registries and
// per-mapping caches of engine/registry/.
#pragma once

#include "engine/analysis/analyzer.h"
#include "engine/analysis/datetime.h"
#include "engine/analysis/freq.h"
#include "engine/analysis/runes.h"
#include "engine/analysis/token.h"
#include "engine/analysis/token_map.h"
