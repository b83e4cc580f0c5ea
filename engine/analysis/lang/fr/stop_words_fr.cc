/*
 * Holds the French stop words as embedded text and registers the French components: the list as a
 * token map, a stop filter over it, and the elision filter. The stop filter gets its map from the
 * cache by name, so registration must come before any lookup. The list has no elided forms:
 * "qu'il" is not an entry, but "il" is, which is what the elision filter leaves of it.
 */
#include "engine/analysis/lang/fr/stop_words_fr.h"

#include <mutex>

#include "engine/analysis/lang/fr/elision_fr.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/registry/cache.h"

namespace trovix::analysis::lang::fr {

const std::string_view FrenchStopWords = R"(| French stop words
| Very frequent function words that carry little meaning of their own and
| would otherwise fill the results of any query that contains them. The
| list is short on purpose: words that often matter in a query are kept
| (pas, rien, tout, plus, jamais, bien, sans, avant, apres, quand, comme),
| and so are the forms of etre and avoir other than the commonest ones,
| since "ete" is also a season and "avoir" a noun.
|
| Words are lower case and without diacritics. Everything on a line after
| a vertical bar is a comment.

| Articles and contracted articles
le
la
les
un
une
des
du
de
au
aux

| Prepositions
a
en
dans
par
pour
sur
sous
avec
chez
vers

| Conjunctions and relatives
et
ou
mais
donc
ni
que
qui
dont
si

| Personal pronouns
je
tu
il
elle
on
nous
vous
ils
elles
me
te
se
moi
toi
lui
leur
leurs
y

| Possessives and demonstratives
mon
ma
mes
ton
ta
tes
son
sa
ses
notre
nos
votre
vos
ce
cet
cette
ces
ca

| Negation and the commonest verb forms
ne
est
sont
ai
ont
)";

namespace {

errors::Result<std::shared_ptr<const TokenMap>> TokenMapConstructor(
    const registry::Config&, registry::Cache&) {
  std::shared_ptr<TokenMap> words = NewTokenMap();
  // If the text fails to parse, the error is returned and no map is handed out.
  TROVIX_RETURN_IF_ERROR(words->LoadBytes(FrenchStopWords));
  return std::shared_ptr<const TokenMap>(std::move(words));
}

errors::Result<std::shared_ptr<const TokenFilter>> StopTokenFilterConstructor(
    const registry::Config&, registry::Cache& cache) {
  // This name is looked up among token maps, so it does not lead back to the filter being built
  // under the same name.
  auto words = cache.TokenMapNamed(kStopName);
  if (!words.ok()) return words.status();
  return std::shared_ptr<const TokenFilter>(
      token::stop::NewStopTokensFilter(*words));
}

}  // namespace

void RegisterFrenchComponents() {
  static std::once_flag once;
  // The body runs once per process; a caller arriving meanwhile waits until all three components
  // are registered.
  std::call_once(once, [] {
    registry::RegisterTokenMap(kStopName, TokenMapConstructor);
    registry::RegisterTokenFilter(kStopName, StopTokenFilterConstructor);
    registry::RegisterTokenFilter(kElisionName, ElisionFilterConstructor);
  });
}

}  // namespace trovix::analysis::lang::fr
