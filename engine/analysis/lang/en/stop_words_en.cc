/*
 * Holds the English stop words as embedded text and offers them through the registries under one
 * shared name. The token map constructor parses the text into a map, and the filter constructor
 * builds a stop filter over the map that the cache returns for that name. Registration hands both
 * constructors to their registries, so it has to run before a cache is asked for either component.
 */
#include "engine/analysis/lang/en/stop_words_en.h"

#include <mutex>

#include "engine/analysis/token/stop/stop.h"
#include "engine/registry/cache.h"

namespace trovix::analysis::lang::en {

// Words start their lines; everything after a '|' is commentary and never
// becomes a word, so the notes below may name words that are deliberately
// left out.
const std::string_view EnglishStopWords = R"(| English stop words
| These are the words removed from English text before indexing: very
| frequent function words that carry little meaning of their own. The list
| is kept short on purpose, so that searches for ordinary content words are
| never hurt by it. Everything on a line after a vertical bar is a comment.
|
| Words that look like function words but are kept, because they often
| matter in a query: us, will, shall, can, may, might, must, mine, one,
| every, many, now, never, also, just, like, well, new.
|
| All words are lower case; filters lower-case tokens before this list is
| consulted. Contracted forms are written with the ASCII apostrophe only.

| Personal pronouns, by person and number
i
me
my
myself
we
our
ours
ourselves
you
your
yours
yourself
yourselves
he
him
his
himself
she
her
hers
herself
it
its
itself
they
them
their
theirs
themselves

| Interrogative and demonstrative pronouns
what
which
who
whom
this
that
these
those

| Forms of the auxiliary verbs
am
is
are
was
were
be
been
being
have
has
had
having
do
does
did
doing

| Modal verbs (those listed at the top as kept are absent on purpose)
would
should
could
ought

| Contracted pronoun and verb pairs
i'm
you're
he's
she's
it's
we're
they're
i've
you've
we've
they've
i'd
you'd
he'd
she'd
we'd
they'd
i'll
you'll
he'll
she'll
we'll
they'll

| Contracted negations
isn't
aren't
wasn't
weren't
hasn't
haven't
hadn't
doesn't
don't
didn't
won't
wouldn't
shan't
shouldn't
can't
cannot      | one word, unlike "can not"
couldn't
mustn't

| Other contractions
let's
that's
who's
what's
here's
there's
when's
where's
why's
how's

| Articles
a
an
the

| Conjunctions
and
but
if
or
because
as
until
while

| Prepositions
of
at
by
for
with
about
against
between
into
through
during
before
after
above
below
to
from
up
down
in
out
on
off
over
under

| Adverbs of time, place and manner
again
further
then
once
here
there
when
where
why
how

| Quantifiers and determiners
all
any
both
each
few
more
most
other
some
such

| Negation and restriction
no
nor
not
only
own
same
so
than
too
very
)";

errors::Result<std::shared_ptr<const TokenMap>> TokenMapConstructor(
    const registry::Config&, registry::Cache&) {
  std::shared_ptr<TokenMap> words = NewTokenMap();
  // A parse error leaves the function here, and the partly filled map is released with the local
  // pointer.
  TROVIX_RETURN_IF_ERROR(words->LoadBytes(EnglishStopWords));
  // The map is filled through a pointer to non-const and handed out as a pointer to const, so its
  // holders cannot add words through it.
  return std::shared_ptr<const TokenMap>(std::move(words));
}

errors::Result<std::shared_ptr<const TokenFilter>> StopTokenFilterConstructor(
    const registry::Config&, registry::Cache& cache) {
  // The map is looked up by name instead of being built here, so it must already be registered
  // when this constructor runs, not when the filter is registered.
  auto words = cache.TokenMapNamed(kStopName);
  // The result holds a map only on success, so this check must stay ahead of the *words below.
  if (!words.ok()) return words.status();
  return std::shared_ptr<const TokenFilter>(
      token::stop::NewStopTokensFilter(*words));
}

void RegisterEnglishComponents() {
  static std::once_flag once;
  // Concurrent first callers wait here until the body has finished, so none of them returns before
  // both names are registered.
  std::call_once(once, [] {
    registry::RegisterTokenMap(kStopName, TokenMapConstructor);
    registry::RegisterTokenFilter(kStopName, StopTokenFilterConstructor);
  });
}

}  // namespace trovix::analysis::lang::en
