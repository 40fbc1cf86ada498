// Splitting the lookup reply and reading its entries as addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/server_discovery.h"

namespace {

using Strings = std::vector<std::string>;

// The cases show that each character in the delimiter string splits on its own and that empty runs
// never become tokens, so doubled, leading and trailing delimiters add nothing. An empty delimiter
// string splits on line breaks, and "\r\n" counts as one break.
TEST(SplitStringTest, TokensAreNonEmptyRunsBetweenDelimiters) {
  struct Case {
    const char* name;
    std::string text;
    std::string delims;
    Strings tokens;
  };
  const Case cases[] = {
      {"two addresses", "10.0.0.1;10.0.0.2", ";", {"10.0.0.1", "10.0.0.2"}},
      {"doubled, leading and trailing", ";;A;;;B;;", ";", {"A", "B"}},
      {"line break stays in the last entry", "A;B\r\n", ";", {"A", "B\r\n"}},
      {"nothing is trimmed", " A ; B ", ";", {" A ", " B "}},
      {"no delimiter", "A", ";", {"A"}},
      {"empty text", "", ";", {}},
      {"only delimiters", ";;;", ";", {}},
      {"empty delimiters mean line breaks", "A\r\nB\n\nC", "", {"A", "B", "C"}},
      {"several delimiter characters", "A,B;C", ",;", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings out;
    // The list starts empty here, so the returned count equals the number of tokens, which holds
    // only in this case.
    EXPECT_EQ(proto::SplitString(c.text, c.delims, &out), static_cast<int>(c.tokens.size()));
    EXPECT_EQ(out, c.tokens);
  }
}

// The return is the list's size after appending, not the number of new tokens: 1 old entry plus
// "A" and "B" gives 3.
TEST(SplitStringTest, AppendsToTheListWithoutClearingIt) {
  Strings out = {"old"};
  EXPECT_EQ(proto::SplitString("A;B", ";", &out), 3);
  EXPECT_EQ(out, (Strings{"old", "A", "B"}));
}

// An entry is usable only when all of it reads as an IPv4 address. Trailing blanks and line breaks
// are let through, but leading blanks and glued or trailing text are not. The shorthand "127.1"
// fills its middle octets with zeros.
TEST(ServerEntryTest, OnlyIpv4AddressesAreUsable) {
  struct Case {
    const char* name;
    std::string entry;
    bool usable;
    const char* dotted;
  };
  const Case cases[] = {
      {"dotted", "10.1.2.3", true, "10.1.2.3"},
      {"trailing line break", "10.1.2.3\r\n", true, "10.1.2.3"},
      {"shorthand", "127.1", true, "127.0.0.1"},
      {"long trailing blanks stored short", "10.1.2.3" + std::string(400, ' '), true, "10.1.2.3"},
      {"trailing text", "10.1.2.3 x", false, ""},
      {"text glued on", "10.1.2.3x", false, ""},
      {"octet too large", "256.1.1.1", false, ""},
      {"host name", "ptt.example.com", false, ""},
      {"html", "<html><body>Not Found</body></html>", false, ""},
      {"leading blank", " 10.1.2.3", false, ""},
      {"empty", "", false, ""},
      {"embedded NUL", std::string("10.1\0.2.3", 9), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dotted;
    EXPECT_EQ(proto::ServerEntryAddress(c.entry, &dotted), c.usable);
    // The dotted output is checked only for usable entries; for refused ones its contents are left
    // unspecified.
    if (c.usable) {
      EXPECT_EQ(dotted, c.dotted);
    }
  }
}

}  // namespace
