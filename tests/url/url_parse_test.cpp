#include <HttpTools/url/Url.h>
#include <HttpTools/url/Url_p.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// scheme|user|password|host|ip type|port|[segment]...|[key=value]..., a zero byte shown as \0.
std::string Describe(const qz::Url& u) {
  std::string s = u.scheme + "|" + u.user + "|" + u.password + "|" + u.host + "|" +
                  std::to_string(u.ipAddress.getType()) + "|" + std::to_string(u.port) + "|";
  for (const std::string& seg : u.pathSegments)
    s += "[" + seg + "]";
  s += "|";
  for (const auto& [key, value] : u.queryParameters)
    s += "[" + key + "=" + value + "]";
  std::string out;
  for (char c : s)
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

TEST(UrlParse, FillsEveryFieldAndReplacesTheOldValue) {
  // clang-format off
  const std::tuple<const char*, bool, const char*> cases[] = {
    // schemes and hosts, kept as written unless normalised
    {"http://example.org", false, "http|||example.org|0|0||"},
    {"HTTP://MyHost/A", false, "HTTP|||MyHost|0|0|[A]|"},
    {"HTTP://MyHost/A", true, "http|||myhost|0|0|[A]|"},
    {"couchdb+ssl://db.local:6984/", false, "couchdb+ssl|||db.local|0|6984|[]|"},
    // credentials: the first ':' splits, then each side is decoded; normalising leaves them alone
    {"http://user:@host/", false, "http|user||host|0|0|[]|"},
    {"http://:pw@host", false, "http||pw|host|0|0||"},
    {"http://a:b:c@h", false, "http|a|b:c|h|0|0||"},
    {"http://us%40er:p%3Aw@h", false, "http|us@er|p:w|h|0|0||"},
    {"http://u%3Ax:p%25%40+@h", false, "http|u:x|p%@+|h|0|0||"},
    {"HTTP://U:P@H", true, "http|U|P|h|0|0||"},
    // IP literals: IPv4 as written, IPv6 in canonical bracketed form, the rest plain host names
    {"http://10.0.0.1:8080/x", false, "http|||10.0.0.1|1|8080|[x]|"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", false, "http|||[::1]|2|8080|[]|"},
    {"http://[2001:DB8::A]/", false, "http|||[2001:db8::a]|2|0|[]|"},
    {"http://[::FFFF:10.0.0.1]/", false, "http|||[::ffff:10.0.0.1]|2|0|[]|"},
    {"http://[v1.a:b]:2/", false, "http|||[v1.a:b]|0|2|[]|"},
    {"http://999.1.1.1/", false, "http|||999.1.1.1|0|0|[]|"},
    // ports: strtoll base 0, out of range gives 0, no default from the scheme
    {"http://h:010/", false, "http|||h|0|8|[]|"},
    {"http://h:08/", false, "http|||h|0|0|[]|"},
    {"http://h:65535/", false, "http|||h|0|65535|[]|"},
    {"http://h:65536/", false, "http|||h|0|0|[]|"},
    {"http://h:0177777/", false, "http|||h|0|65535|[]|"},
    {"http://h:0000000000000000000000200000/", false, "http|||h|0|0|[]|"},
    {"http://h:99999999999999999999999/", false, "http|||h|0|0|[]|"},
    {"https://h:/", false, "https|||h|0|0|[]|"},
    // paths: segments decoded, empty ones kept, '+' literal
    {"http://h/a%20b/c?x=1+2&y", false, "http|||h|0|0|[a b][c]|[x=1 2][y=]"},
    {"http://h/a//b/", false, "http|||h|0|0|[a][][b][]|"},
    {"http://h//a", false, "http|||h|0|0|[][a]|"},
    {"http://h/a+b/%2F/%C3%A9", false, "http|||h|0|0|[a+b][/][\xC3\xA9]|"},
    {"http://h/A%2f/B", true, "http|||h|0|0|[A/][B]|"},
    // query: decoded, '+' a blank, order and duplicates kept, empty items dropped; fragment dropped
    {"http://h?a=1&a=2&b", false, "http|||h|0|0||[a=1][a=2][b=]"},
    {"http://h/?k%3D=v%26w&=x&&", false, "http|||h|0|0|[]|[k==v&w][=x]"},
    {"http://h/?a=b=c", false, "http|||h|0|0|[]|[a=b=c]"},
    {"http://h/?a=x%00y&b%00c=d", false, "http|||h|0|0|[]|[a=x\\0y][b\\0c=d]"},
    {"http://h/?Q=%41", true, "http|||h|0|0|[]|[Q=A]"},
    {"http://host/p?q=1#frag", false, "http|||host|0|0|[p]|[q=1]"},
    // what uriparser accepts without an authority
    {"mailto:someone", false, "mailto||||0|0|[someone]|"},
    {"relative/path", false, "||||0|0|[relative][path]|"}};
  // clang-format on
  for (const auto& [text, normalize, fields] : cases) {
    qz::Url url("https://old:secret@10.9.9.9:1/a?b=c");
    url.authDbName = "admin";
    std::string error = "untouched";
    ASSERT_TRUE(url.fromEncodedUtf8String(text, &error, normalize)) << text << ": " << error;
    // No message on success, the database name gone.
    EXPECT_EQ(Describe(url) + error + url.authDbName, fields + std::string("untouched"))
        << text << (normalize ? " (normalised)" : "");
  }
  qz::Url url;
  ASSERT_TRUE(url.fromEncodedUtf8String(std::string("http://h/a\0b c", 14), nullptr, false));
  EXPECT_EQ(Describe(url), "http|||h|0|0|[a]|") << "stops at the first zero byte";
}

TEST(UrlParse, FailureEmptiesTheUrlAndReportsWhy) {
  for (const auto& [text, message] : {std::pair{"http://user@host/", "invalid url user info, ':' is missing"},
                                      {"http://%3A@host/", "invalid url user info, ':' is missing"},
                                      {"http://h:0x50/", "fail to parse uri UriParser syntax error @13"},
                                      {"http://[::1/", "fail to parse uri UriParser syntax error @11"},
                                      {"http://a b/", "fail to parse uri UriParser syntax error @8"},
                                      {":nope", "fail to parse uri UriParser syntax error @0"},
                                      {"http://h/%zz", "fail to parse uri UriParser syntax error @10"}}) {
    // Nothing of the previous full URL may survive the failed parse.
    qz::Url url("https://old:secret@old.host:1/a?b=c");
    std::string error;
    EXPECT_FALSE(url.fromEncodedUtf8String(text, &error, true)) << text;
    EXPECT_EQ(Describe(url) + error, std::string("||||0|0||") + message) << text;

    // Without a place for the message (the text constructor) it goes to the log under "url".
    qztest::LogCapture cap;
    EXPECT_FALSE(qz::Url(std::string(text)).isValid());
    EXPECT_TRUE(cap.has("url", message)) << cap.dump();
  }
}

TEST(UrlClear, StrategiesKeepOnlyTheIpAddressField) {
  for (const auto& [strategy, fields] : {std::pair<int, const char*>{qz::Url::ClearAll, "||||1|0||"},
                                         {qz::Url::ClearToLocalHttp, "http|||127.0.0.1|1|80||"},
                                         {qz::Url::ClearToLocalHttps, "https|||127.0.0.1|1|443||"},
                                         {7, "||||1|0||"}}) {
    qz::Url url("https://u:p@10.1.2.3:9/a?b=c");
    url.authDbName = "admin";
    url.clearUrl(static_cast<qz::Url::ClearStrategy>(strategy));
    EXPECT_EQ(Describe(url) + url.authDbName, fields) << strategy;
    EXPECT_EQ(qz::Url(static_cast<qz::Url::ClearStrategy>(strategy)), url);
  }
}

TEST(UrlEquality, ComparesAddressNotQuery) {
  const qz::Url base("http://u:p@h:81/a/b?x=1");
  for (const char* equal : {"http://u:p@h:81/a/b?y=2&z", "http://u:p@h:81/a/b#f"})
    EXPECT_EQ(base, qz::Url(std::string(equal)));
  for (const char* other : {"https://u:p@h:81/a/b", "HTTP://u:p@h:81/a/b", "http://U:p@h:81/a/b", "http://u:P@h:81/a/b",
                            "http://u:p@H:81/a/b", "http://u:p@h/a/b", "http://u:p@h:81/a", "http://u:p@h:81/a/b/",
                            "http://u:p@h:81/a/B", "http://h:81/a/b"})
    EXPECT_FALSE(base == qz::Url(std::string(other))) << other;
  qz::Url other(base);
  other.authDbName = "admin";
  other.ipAddress.fromStringAddress("1.2.3.4", qz::IpAddress::IPT_IPv4);
  EXPECT_EQ(other, base) << "neither the database name nor the resolved address counts";
}

// Stricter than ==: any field, the database name and the address's port included, tells values
// apart, and an assignment (with reused buffers) always yields the same value.
TEST(UrlSameValue, EveryFieldCounts) {
  qz::Url base("http://u:p@h:81/a/b?x=1&y=2");
  base.authDbName = "db";
  base.ipAddress.fromStringAddress("10.0.0.1", qz::IpAddress::IPT_IPv4);
  const std::vector<std::pair<const char*, std::function<void(qz::Url&)>>> edits{
      {"scheme", [](qz::Url& u) { u.scheme = "https"; }},
      {"user", [](qz::Url& u) { u.user = "v"; }},
      {"password", [](qz::Url& u) { u.password.clear(); }},
      {"host", [](qz::Url& u) { u.host = "H"; }},
      {"database", [](qz::Url& u) { u.authDbName.clear(); }},
      {"port", [](qz::Url& u) { u.port = 82; }},
      {"segment", [](qz::Url& u) { u.pathSegments.back() = "c"; }},
      {"segment count", [](qz::Url& u) { u.pathSegments.push_back(""); }},
      {"query value", [](qz::Url& u) { u.queryParameters.back().second = "3"; }},
      {"query order", [](qz::Url& u) { u.queryParameters.reverse(); }},
      {"address", [](qz::Url& u) { u.ipAddress.fromStringAddress("10.0.0.2", qz::IpAddress::IPT_IPv4); }},
      {"address family", [](qz::Url& u) { u.ipAddress.fromStringAddress("::ffff:10.0.0.1", qz::IpAddress::IPT_IPv6); }},
      {"no address", [](qz::Url& u) { u.ipAddress.clear(); }},
  };
  for (const auto& [name, edit] : edits) {
    qz::Url other(base);
    ASSERT_TRUE(qz::url_impl::IsSameUrlValue(other, base)) << name;
    edit(other);
    EXPECT_FALSE(qz::url_impl::IsSameUrlValue(other, base)) << name;
    EXPECT_FALSE(qz::url_impl::IsSameUrlValue(base, other)) << name;
    other = base; // into the edited value's buffers
    EXPECT_TRUE(qz::url_impl::IsSameUrlValue(other, base)) << name;
  }
  // The port inside the resolved address is part of its value too.
  sockaddr_in withPort = *base.ipAddress.getIPv4Sockaddr();
  withPort.sin_port = htons(8080);
  qz::Url other(base);
  other.ipAddress.fromIPv4(&withPort);
  EXPECT_FALSE(qz::url_impl::IsSameUrlValue(other, base));
  EXPECT_TRUE(qz::url_impl::IsSameUrlValue(qz::Url(), qz::Url()));
}

TEST(UrlCopy, CopiesAndMovesEveryFieldAndEmptiesTheSource) {
  qz::Url a("http://u:p@[::1]:5/x?k=v");
  a.authDbName = "db";
  qz::Url b("https://longer-user-name:longer-password@other/zz"), c("https://other2/");
  b = a;
  c = std::move(b);
  const qz::Url d(std::move(c));
  EXPECT_EQ(Describe(d) + " " + d.authDbName, Describe(a) + " db");
  EXPECT_EQ(Describe(b) + " " + Describe(c), "||||0|0|| ||||0|0||") << "moved-from objects are empty";
}

} // namespace
