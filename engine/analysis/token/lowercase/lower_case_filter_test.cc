#include "engine/analysis/token/lowercase/lower_case_filter.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/registry/cache.h"
#include "engine/registry/registry.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::lowercase {
namespace {

std::string Utf8(char32_t c) {
  unsigned char buf[4];
  const uint32_t n = ::trovix::unicode::EncodeRune(c, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

struct Lowered {
  std::string text;
  bool in_place;  // the result is a prefix of the term's own bytes
};

Lowered Lower(std::string& term, TokenStream& storage) {
  const std::span<char> out = LowerCaseTerm(term, storage);
  return {std::string(out.data(), out.size()), out.data() == term.data()};
}

TEST(LowerCaseTermTest, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool in_place;
  };
  const Case kCases[] = {
      {"empty", "", "", true},
      {"ascii", "Hello WORLD 42", "hello world 42", true},
      {"accents are kept", "ÉTÉ", "été", true},
      {"sharp s has no simple upper-case pair", "Straße", "straße", true},
      {"final sigma", "ΣΟΦΟΣ", "σοφος", true},
      {"sigma alone ends the term", "Σ", "ς", true},
      {"sigma before another letter", "ΣΑ", "σα", true},
      {"small sigma stays", "σ", "σ", true},
      {"shrinking letter moves the rest down", "İstanbul", "istanbul", true},
      {"several shrinks", "İİx", "iix", true},
      {"kelvin sign shrinks from three bytes to one", "\u212AELVIN", "kelvin",
       true},
      {"growing letter needs a new buffer", "ȺB", "ⱥb", false},
      {"grows after a shrink", "İȾA", "iⱦa", false},
      // The rest after a growing letter is mapped one code point at a time:
      // no final-sigma rule there, and invalid bytes become U+FFFD.
      {"no final sigma after growth", "ȺΣ", "ⱥσ", false},
      {"invalid byte after growth", "Ⱥ\xFF", "ⱥ\uFFFD", false},
      {"invalid bytes kept in place",
       "A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       true},
      {"invalid bytes after a shrink", "İ\x80Z", "i\x80z", true},
      {"nul byte", std::string("A\0B", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TokenStream storage;
    std::string term = c.input;
    const Lowered got = Lower(term, storage);
    EXPECT_EQ(got.text, c.output);
    EXPECT_EQ(got.in_place, c.in_place);
  }
}

// Every code point, alone and before another letter, against ICU's simple
// lower-case mapping (alone, Σ takes its final form).
TEST(LowerCaseTermTest, AgreesWithIcuForEveryCodePoint) {
  TokenStream storage;
  int failures = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && failures < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string lower = Utf8(static_cast<char32_t>(u_tolower(c)));
    std::string alone = Utf8(c);
    std::string followed = Utf8(c) + "Q";
    const std::string expected_alone = c == 0x03A3 ? "ς" : lower;
    if (Lower(alone, storage).text != expected_alone ||
        Lower(followed, storage).text != lower + "q") {
      ADD_FAILURE() << "U+" << std::hex << c;
      ++failures;
    }
  }
}

// The filter rewrites the analysed buffer itself and leaves offsets,
// positions and types alone.
TEST(LowerCaseFilterTest, RewritesTheTokenizedBufferInPlace) {
  std::string buffer = "L'HOMME a DIT : « ÉTÉ » ȺB İstanbul";
  const std::string original = buffer;
  tokenizer::unicode::UnicodeTokenizer tokenizer;
  TokenStream tokens = tokenizer.Tokenize(buffer);
  std::vector<Token> before;
  for (const Token* t : tokens) before.push_back(*t);

  LowerCaseFilter filter;
  const TokenStream out = filter.Filter(std::move(tokens));

  std::vector<std::string> terms;
  for (const Token* t : out) terms.emplace_back(t->text());
  EXPECT_EQ(terms, (std::vector<std::string>{"l'homme", "a", "dit", "été", "ⱥb",
                                             "istanbul"}));
  ASSERT_EQ(out.size(), before.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Start, before[i].Start);
    EXPECT_EQ(out[i].End, before[i].End);
    EXPECT_EQ(out[i].Position, before[i].Position);
    EXPECT_EQ(out[i].Type, before[i].Type);
  }
  // In-place terms are the buffer's bytes; the grown one lives elsewhere
  // and leaves the buffer's bytes as they were.
  EXPECT_EQ(out[0].Term.data(), buffer.data());
  EXPECT_EQ(buffer.substr(0, 13), "l'homme a dit");
  EXPECT_EQ(out[4].Term.data() < buffer.data() ||
                out[4].Term.data() >= buffer.data() + buffer.size(),
            true);
  EXPECT_EQ(buffer.substr(out[4].Start, 3), original.substr(out[4].Start, 3));
  // "İstanbul" became one byte shorter: its term is the first 8 bytes.
  EXPECT_EQ(buffer.substr(out[5].Start, 8), "istanbul");
}

TEST(LowerCaseFilterTest, RegistersOnceUnderItsName) {
  RegisterLowerCaseFilter();
  RegisterLowerCaseFilter();  // a second call must not register a duplicate
  const registry::TokenFilterConstructor ctor =
      registry::TokenFilterConstructorByName("to_lower");
  ASSERT_TRUE(ctor);
  registry::Cache cache;
  auto a = ctor(registry::Config(), cache);
  auto b = LowerCaseFilterConstructor(registry::Config(), cache);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get()) << "one shared instance";
}

}  // namespace
}  // namespace trovix::analysis::token::lowercase
