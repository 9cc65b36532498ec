#include <HttpTools/url/Url.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Items = qz::Url::QueryParameters;
using Segs = std::vector<std::string>;

struct ParseCase {
  const char* text;
  bool normalize;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int ipType;
  uint16_t port;
  Segs path;
  Items query;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, FillsEveryField) {
  const ParseCase& c = GetParam();
  qz::Url url;
  std::string error = "untouched";
  ASSERT_TRUE(url.fromEncodedUtf8String(c.text, &error, c.normalize)) << c.text << ": " << error;
  EXPECT_EQ(error, "untouched") << "no message on success";
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.user, c.user);
  EXPECT_EQ(url.password, c.password);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.ipAddress.getType(), c.ipType);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.pathSegments, c.path);
  EXPECT_EQ(url.queryParameters, c.query);
  EXPECT_TRUE(url.authDbName.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, UrlParse, ::testing::Values(
  // schemes and hosts, kept as written unless normalised
  ParseCase{"http://example.org", false, "http", "", "", "example.org", 0, 0, {}, {}},
  ParseCase{"HTTP://MyHost/A", false, "HTTP", "", "", "MyHost", 0, 0, {"A"}, {}},
  ParseCase{"HTTP://MyHost/A", true, "http", "", "", "myhost", 0, 0, {"A"}, {}},
  ParseCase{"couchdb+ssl://db.local:6984/", false, "couchdb+ssl", "", "", "db.local", 0, 6984, {""}, {}},
  // credentials: the first ':' splits, the rest stays in the password, nothing is decoded
  ParseCase{"http://u:p@h/", false, "http", "u", "p", "h", 0, 0, {""}, {}},
  ParseCase{"http://user:@host/", false, "http", "user", "", "host", 0, 0, {""}, {}},
  ParseCase{"http://:pw@host", false, "http", "", "pw", "host", 0, 0, {}, {}},
  ParseCase{"http://a:b:c@h", false, "http", "a", "b:c", "h", 0, 0, {}, {}},
  ParseCase{"http://us%40er:p%3Aw@h", false, "http", "us%40er", "p%3Aw", "h", 0, 0, {}, {}},
  ParseCase{"HTTP://U:P@H", true, "http", "U", "P", "h", 0, 0, {}, {}},
  // IP literals: IPv4 as written, IPv6 in canonical bracketed form
  ParseCase{"http://10.0.0.1:8080/x", false, "http", "", "", "10.0.0.1", 1, 8080, {"x"}, {}},
  ParseCase{"http://[::1]:8080/", false, "http", "", "", "[::1]", 2, 8080, {""}, {}},
  ParseCase{"http://[0:0:0:0:0:0:0:1]/", false, "http", "", "", "[::1]", 2, 0, {""}, {}},
  ParseCase{"http://[2001:DB8::A]/", false, "http", "", "", "[2001:db8::a]", 2, 0, {""}, {}},
  ParseCase{"http://[::FFFF:10.0.0.1]/", false, "http", "", "", "[::ffff:10.0.0.1]", 2, 0, {""}, {}},
  ParseCase{"http://[v1.fut]/", false, "http", "", "", "[v1.fut]", 0, 0, {""}, {}},
  ParseCase{"http://[v1.a:b]:2/", false, "http", "", "", "[v1.a:b]", 0, 2, {""}, {}},
  ParseCase{"http://999.1.1.1/", false, "http", "", "", "999.1.1.1", 0, 0, {""}, {}},
  // ports: strtoll base 0, out of range gives 0, no default from the scheme
  ParseCase{"https://h/", false, "https", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h:010/", false, "http", "", "", "h", 0, 8, {""}, {}},
  ParseCase{"http://h:08/", false, "http", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h:65535/", false, "http", "", "", "h", 0, 65535, {""}, {}},
  ParseCase{"http://h:65536/", false, "http", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h:99999/", false, "http", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h:99999999999999999999999/", false, "http", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h:/", false, "http", "", "", "h", 0, 0, {""}, {}},
  // paths: segments decoded, empty ones kept, '+' literal
  ParseCase{"http://[::1]:8080/a%20b/c?x=1+2&y", false, "http", "", "", "[::1]", 2, 8080, {"a b", "c"},
            {{"x", "1 2"}, {"y", ""}}},
  ParseCase{"http://h/a//b/", false, "http", "", "", "h", 0, 0, {"a", "", "b", ""}, {}},
  ParseCase{"http://h//a", false, "http", "", "", "h", 0, 0, {"", "a"}, {}},
  ParseCase{"http://h/a+b/%2F/%C3%A9", false, "http", "", "", "h", 0, 0, {"a+b", "/", "\xC3\xA9"}, {}},
  ParseCase{"http://h/A%2f/B", true, "http", "", "", "h", 0, 0, {"A/", "B"}, {}},
  // query: decoded, '+' a blank, order and duplicates kept, empty items dropped
  ParseCase{"http://h?a=1&a=2&b", false, "http", "", "", "h", 0, 0, {}, {{"a", "1"}, {"a", "2"}, {"b", ""}}},
  ParseCase{"http://h/?k%3D=v%26w&=x&&", false, "http", "", "", "h", 0, 0, {""}, {{"k=", "v&w"}, {"", "x"}}},
  ParseCase{"http://h/?a=b=c", false, "http", "", "", "h", 0, 0, {""}, {{"a", "b=c"}}},
  ParseCase{"http://h/?a=x%00y&b%00c=d", false, "http", "", "", "h", 0, 0, {""}, {{"a", std::string("x\0y", 3)}, {std::string("b\0c", 3), "d"}}},
  ParseCase{"http://h/?", false, "http", "", "", "h", 0, 0, {""}, {}},
  ParseCase{"http://h/?Q=%41", true, "http", "", "", "h", 0, 0, {""}, {{"Q", "A"}}},
  // fragment dropped
  ParseCase{"http://host/#frag", false, "http", "", "", "host", 0, 0, {""}, {}},
  ParseCase{"http://host/p?q=1#frag", false, "http", "", "", "host", 0, 0, {"p"}, {{"q", "1"}}},
  // what uriparser accepts without an authority
  ParseCase{"mailto:someone", false, "mailto", "", "", "", 0, 0, {"someone"}, {}},
  ParseCase{"relative/path", false, "", "", "", "", 0, 0, {"relative", "path"}, {}}
));
// clang-format on

struct FailCase {
  const char* text;
  const char* message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.text; }

class UrlParseFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(UrlParseFailure, EmptiesTheUrlAndReportsWhy) {
  const FailCase& c = GetParam();
  // Start from a full URL: nothing of it may survive the failed parse.
  qz::Url url;
  ASSERT_TRUE(url.fromEncodedUtf8String("https://old:secret@old.host:1/a?b=c", nullptr, false));
  std::string error;
  EXPECT_FALSE(url.fromEncodedUtf8String(c.text, &error, false));
  EXPECT_EQ(error, c.message);
  EXPECT_FALSE(url.isValid());
  EXPECT_EQ(url, qz::Url());
  EXPECT_TRUE(url.queryParameters.empty());

  // Without a place for the message it goes to the log under "url".
  qztest::LogCapture cap;
  qz::Url logged;
  EXPECT_FALSE(logged.fromEncodedUtf8String(c.text, nullptr, true));
  EXPECT_TRUE(cap.has("url", c.message)) << cap.dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, UrlParseFailure, ::testing::Values(
  FailCase{"http://user@host/", "invalid url user info, ':' is missing"},
  FailCase{"http://%3A@host/", "invalid url user info, ':' is missing"},
  FailCase{"http://h:0x50/", "fail to parse uri UriParser syntax error @13"},
  FailCase{"http://h:80x/", "fail to parse uri UriParser syntax error @12"},
  FailCase{"http://[::1/", "fail to parse uri UriParser syntax error @11"},
  FailCase{"http://a b/", "fail to parse uri UriParser syntax error @8"},
  FailCase{":nope", "fail to parse uri UriParser syntax error @0"},
  FailCase{"http://h/%", "fail to parse uri UriParser syntax error @10"},
  FailCase{"http://h/%zz", "fail to parse uri UriParser syntax error @10"}
));
// clang-format on

TEST(UrlParse, StopsAtTheFirstZeroByte) {
  qz::Url url;
  ASSERT_TRUE(url.fromEncodedUtf8String(std::string("http://h/a\0b c", 14), nullptr, false));
  EXPECT_EQ(url.pathSegments, Segs({"a"}));
}

TEST(UrlParse, ReparseReplacesEverything) {
  qz::Url url("http://u:p@a:1/x/y?q=1");
  ASSERT_TRUE(url.fromEncodedUtf8String("https://b", nullptr, false));
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "b");
  EXPECT_TRUE(url.user.empty() && url.password.empty());
  EXPECT_EQ(url.port, 0);
  EXPECT_TRUE(url.pathSegments.empty());
  EXPECT_TRUE(url.queryParameters.empty());
  EXPECT_FALSE(url.ipAddress.isValid());
}

TEST(UrlParse, TextConstructorLogsAndLeavesEmptyUrlOnFailure) {
  qztest::LogCapture cap;
  qz::Url bad(std::string("http://user@host/"));
  EXPECT_FALSE(bad.isValid());
  EXPECT_TRUE(cap.has("url", "invalid url user info, ':' is missing"));
  qz::Url good(std::string("http://h:81/p"));
  EXPECT_TRUE(good.isValid());
  EXPECT_EQ(good.port, 81);
}

TEST(UrlClear, Strategies) {
  struct Case {
    int strategy;
    const char* scheme;
    const char* host;
    uint16_t port;
  };
  for (const Case& c : {Case{qz::Url::ClearAll, "", "", 0}, Case{qz::Url::ClearToLocalHttp, "http", "127.0.0.1", 80},
                        Case{qz::Url::ClearToLocalHttps, "https", "127.0.0.1", 443}, Case{7, "", "", 0}}) {
    qz::Url url("https://u:p@example.org:9/a?b=c");
    url.authDbName = "admin";
    url.clearUrl(static_cast<qz::Url::ClearStrategy>(c.strategy));
    EXPECT_EQ(url.scheme, c.scheme) << c.strategy;
    EXPECT_EQ(url.host, c.host) << c.strategy;
    EXPECT_EQ(url.port, c.port) << c.strategy;
    EXPECT_TRUE(url.user.empty() && url.password.empty() && url.authDbName.empty());
    EXPECT_TRUE(url.pathSegments.empty() && url.queryParameters.empty());

    qz::Url built(static_cast<qz::Url::ClearStrategy>(c.strategy));
    EXPECT_EQ(built, url);
  }
}

TEST(UrlClear, KeepsTheIpAddressField) {
  qz::Url url("http://10.1.2.3/");
  url.clearUrl(qz::Url::ClearToLocalHttp);
  EXPECT_EQ(url.ipAddress.getAddressAsString(false), "10.1.2.3");
}

TEST(UrlEquality, ComparesAddressNotQuery) {
  const qz::Url base("http://u:p@h:81/a/b?x=1");
  struct Case {
    const char* other;
    bool equal;
  };
  for (const Case& c :
       {Case{"http://u:p@h:81/a/b?x=1", true}, Case{"http://u:p@h:81/a/b?y=2&z", true},
        Case{"http://u:p@h:81/a/b", true}, Case{"http://u:p@h:81/a/b#f", true}, Case{"https://u:p@h:81/a/b", false},
        Case{"HTTP://u:p@h:81/a/b", false}, Case{"http://U:p@h:81/a/b", false}, Case{"http://u:P@h:81/a/b", false},
        Case{"http://u:p@H:81/a/b", false}, Case{"http://u:p@h:82/a/b", false}, Case{"http://u:p@h/a/b", false},
        Case{"http://u:p@h:81/a", false}, Case{"http://u:p@h:81/a/b/", false}, Case{"http://u:p@h:81/a/B", false},
        Case{"http://h:81/a/b", false}}) {
    qz::Url other{std::string(c.other)};
    EXPECT_EQ(base == other, c.equal) << c.other;
    EXPECT_EQ(base != other, !c.equal) << c.other;
  }
  qz::Url withDb(base);
  withDb.authDbName = "admin";
  EXPECT_EQ(withDb, base);
  qz::Url withIp(base);
  withIp.ipAddress.fromStringAddress("1.2.3.4", qz::IpAddress::IPT_IPv4);
  EXPECT_EQ(withIp, base);
}

TEST(UrlCopy, CopiesAndAssignsEveryField) {
  qz::Url a("http://u:p@[::1]:5/x?k=v");
  a.authDbName = "db";
  for (int mode = 0; mode < 4; ++mode) {
    qz::Url src(a);
    qz::Url b("https://longer-user-name:longer-password@other/zz");
    if (mode == 0)
      b = src;
    else if (mode == 1)
      b = std::move(src);
    else if (mode == 2)
      b = qz::Url(src);
    else {
      qz::Url moved(std::move(src));
      b = moved;
    }
    EXPECT_EQ(b, a) << mode;
    EXPECT_EQ(b.authDbName, "db");
    EXPECT_EQ(b.queryParameters, a.queryParameters);
    EXPECT_TRUE(b.ipAddress == a.ipAddress);
    EXPECT_EQ(b.ipAddress.getType(), qz::IpAddress::IPT_IPv6);
    if (mode == 1) {
      EXPECT_TRUE(src.password.empty());
      EXPECT_FALSE(src.isValid());
    }
  }
}

} // namespace
