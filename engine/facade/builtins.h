// Registration of every built-in component: analyzers, tokenizers, filters,
// token maps, date-time parsers, index types and stores.
#pragma once

namespace trovix {

// Calls every component library's register function. Idempotent and
// thread-safe (each register function is); building Config calls it first.
void RegisterBuiltins();

}  // namespace trovix
