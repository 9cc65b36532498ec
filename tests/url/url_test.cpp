#include <HttpTools/url/Url.h>
#include <HttpTools/url/Url_p.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>

namespace {

using qz::url_impl::IsSameUrlValue;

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
    {"HTTP://MyHost/A", false, "HTTP|||MyHost|0|0|[A]|"}, {"HTTP://MyHost/A", true, "http|||myhost|0|0|[A]|"},
    {"couchdb+ssl://db.local:6984/", false, "couchdb+ssl|||db.local|0|6984|[]|"},
    // credentials: the first ':' splits, then each side is decoded; normalising leaves them alone
    {"http://:pw@host", false, "http||pw|host|0|0||"}, {"http://a:b:c@h", false, "http|a|b:c|h|0|0||"},
    {"http://u%3Ax:p%25%40+@h", false, "http|u:x|p%@+|h|0|0||"}, {"HTTP://U:P@H", true, "http|U|P|h|0|0||"},
    // IP literals: IPv4 as written, IPv6 in canonical bracketed form, the rest plain host names
    {"http://10.0.0.1:8080/x", false, "http|||10.0.0.1|1|8080|[x]|"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", false, "http|||[::1]|2|8080|[]|"},
    {"http://[::FFFF:10.0.0.1]/", false, "http|||[::ffff:10.0.0.1]|2|0|[]|"},
    {"http://[v1.a:b]:2/", false, "http|||[v1.a:b]|0|2|[]|"}, {"http://999.1.1.1/", false, "http|||999.1.1.1|0|0|[]|"},
    // ports: strtoll base 0, out of range gives 0, no default from the scheme
    {"http://h:010/", false, "http|||h|0|8|[]|"}, {"http://h:08/", false, "http|||h|0|0|[]|"},
    {"http://h:65535/", false, "http|||h|0|65535|[]|"}, {"http://h:65536/", false, "http|||h|0|0|[]|"},
    {"https://h:/", false, "https|||h|0|0|[]|"},
    // paths: segments decoded, empty ones kept, '+' literal
    {"http://h/a%20b/c?x=1+2&y", false, "http|||h|0|0|[a b][c]|[x=1 2][y=]"},
    {"http://h/a//b/", false, "http|||h|0|0|[a][][b][]|"}, {"http://h/A%2f/B", true, "http|||h|0|0|[A/][B]|"},
    {"http://h/a+b/%2F/%C3%A9", false, "http|||h|0|0|[a+b][/][\xC3\xA9]|"},
    // query: decoded, '+' a blank, order and duplicates kept, empty items dropped; fragment dropped
    {"http://h?a=1&a=2&b", false, "http|||h|0|0||[a=1][a=2][b=]"}, {"http://h/?Q=%41", true, "http|||h|0|0|[]|[Q=A]"},
    {"http://h/?k%3D=v%26w&=x&&", false, "http|||h|0|0|[]|[k==v&w][=x]"},
    {"http://h/?a=x%00y&b%00c=d#f", false, "http|||h|0|0|[]|[a=x\\0y][b\\0c=d]"},
    // what uriparser accepts without an authority
    {"mailto:someone", false, "mailto||||0|0|[someone]|"}, {"relative/path", false, "||||0|0|[relative][path]|"}};
  // clang-format on
  for (const auto& [text, normalize, fields] : cases) {
    qz::Url url("https://old:secret@10.9.9.9:1/a?b=c");
    url.authDbName = "admin";
    std::string error = "untouched";
    ASSERT_TRUE(url.fromEncodedUtf8String(text, &error, normalize)) << text << ": " << error;
    // No message on success, the database name gone.
    EXPECT_EQ(Describe(url) + error + url.authDbName, fields + std::string("untouched")) << text << normalize;
  }
  qz::Url url;
  ASSERT_TRUE(url.fromEncodedUtf8String(std::string("http://h/a\0b c", 14), nullptr, false));
  EXPECT_EQ(Describe(url), "http|||h|0|0|[a]|") << "stops at the first zero byte";
}

TEST(UrlParse, FailureEmptiesTheUrlAndReportsWhy) {
  for (const auto& [text, message] : {std::pair{"http://user@host/", "invalid url user info, ':' is missing"},
                                      {"http://%3A@host/", "invalid url user info, ':' is missing"},
                                      {"http://h:0x50/", "fail to parse uri UriParser syntax error @13"}}) {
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
// apart, and a copy (with reused buffers) or a move always yields the same value.
TEST(UrlSameValue, EveryFieldCountsAndCopiesAndMovesKeepThem) {
  qz::Url base("http://u:p@h:81/a/b?x=1&y=2");
  base.authDbName = "db";
  base.ipAddress.fromStringAddress("10.0.0.1", qz::IpAddress::IPT_IPv4);
  sockaddr_in withPort = *base.ipAddress.getIPv4Sockaddr();
  withPort.sin_port = htons(8080);
  std::vector<std::pair<std::string, std::function<void(qz::Url&)>>> edits{
      {"port", [](qz::Url& u) { u.port = 82; }},
      {"segment", [](qz::Url& u) { u.pathSegments.back() = "c"; }},
      {"query", [](qz::Url& u) { u.queryParameters.back().second = "3"; }},
      {"address", [](qz::Url& u) { u.ipAddress.fromStringAddress("10.0.0.2", qz::IpAddress::IPT_IPv4); }},
      {"address port", [&](qz::Url& u) { u.ipAddress.fromIPv4(&withPort); }},
      {"no address", [](qz::Url& u) { u.ipAddress.clear(); }},
  };
  for (auto field : {&qz::Url::scheme, &qz::Url::user, &qz::Url::password, &qz::Url::host, &qz::Url::authDbName})
    edits.emplace_back("text field " + std::to_string(edits.size()), [field](qz::Url& u) { u.*field += "x"; });
  for (const auto& [name, edit] : edits) {
    qz::Url other(base);
    ASSERT_TRUE(IsSameUrlValue(other, base)) << name;
    edit(other);
    EXPECT_FALSE(IsSameUrlValue(other, base) || IsSameUrlValue(base, other)) << name;
    other = base; // into the edited value's buffers
    EXPECT_TRUE(IsSameUrlValue(other, base)) << name;
  }
  // Moves carry every field and leave the source empty.
  qz::Url other(base), moved("https://longer-user-name:longer-password@other/zz");
  moved = std::move(other);
  EXPECT_TRUE(IsSameUrlValue(qz::Url(std::move(moved)), base) && IsSameUrlValue(other, qz::Url()) &&
              IsSameUrlValue(moved, qz::Url()));
}

using Items = qz::Url::QueryParameters;
using Segs = std::vector<std::string>;

TEST(UrlEncoding, EncodeKeepsOnlyUnreservedAndDecodeLeavesPlusAndBadEscapes) {
  // plain, encoded, and whether encoding gives that text (false: a text only decoding accepts)
  // clang-format off
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"", "", true}, {"AZaz09-._~", "AZaz09-._~", true}, {"a b/c?d", "a%20b%2Fc%3Fd", true},
      {"\xC3\xA9", "%C3%A9", true}, {std::string("\r\0\xFF", 3), "%0D%00%FF", true},
      {"+&=%:@!*'()[]#$,;", "%2B%26%3D%25%3A%40%21%2A%27%28%29%5B%5D%23%24%2C%3B", true},
      {"a+b c", "a+b%20c", false}, {"\xC3\xA9", "%C3%a9", false}, {"%zz%", "%zz%", false}, {"%4", "%4", false},
      {"%A", "%%41", false}, {"%41", "%2541", false}, {std::string("a\0A", 3), std::string("a\0%41", 5), false}};
  // clang-format on
  for (const auto& [plain, encoded, encodes] : cases) {
    EXPECT_EQ(qz::Url::UrlDecodeToUtf8String(encoded), plain) << encoded;
    EXPECT_TRUE(!encodes || qz::Url::UrlEncodeFromUtf8String(plain) == encoded) << encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  const std::string encoded = qz::Url::UrlEncodeFromUtf8String(all);
  EXPECT_EQ(encoded.size(), 66u + 3u * 190u) << "66 unreserved bytes";
  EXPECT_EQ(qz::Url::UrlDecodeToUtf8String(encoded), all);
}

TEST(UrlEncoding, QueryPostAndPathEncodings) {
  const Items items{{"a", "x y"}, {"b", "1&2"}, {"", ""}, {"k=", "=v"}};
  EXPECT_EQ(qz::Url::ToQueryEncoding(items) + " " + qz::Url::ToPostEncoding(items),
            "a=x%20y&b=1%262&=&k%3D=%3Dv a=x y&b=1&2&=&k===v");
  EXPECT_EQ(qz::Url::ToQueryEncoding({}) + qz::Url::ToPostEncoding({}) + qz::Url::ToEncodedPath({}), "");
  EXPECT_EQ(qz::Url::ToEncodedPath({"db", "my doc", "a/b"}) + " " + qz::Url::ToEncodedPath({"", "x", ""}),
            "db/my%20doc/a%2Fb /x/");
  // Dot segments stay segments: a client would otherwise remove them (and reach the parent).
  EXPECT_EQ(qz::Url::ToEncodedPath({".", "a.", "..", "..."}), "%2E/a./%2E%2E/...");
  qz::Url back;
  ASSERT_TRUE(back.fromEncodedUtf8String(qz::Url("http://h").toUrl("mydb", "..", {}).toEncodedUrl(), nullptr, true));
  EXPECT_EQ(back.pathSegments, (Segs{"mydb", ".."}));
  EXPECT_EQ(qz::Url("http://h/a%20b/c").getEncodedPath(), "a%20b/c");
}

TEST(UrlPath, SplittingSkipsEmptyPieces) {
  // text; segments by setEncodedPath and FromEncodedPath; segments by setNonEncodedPath
  const std::tuple<std::string, Segs, Segs> cases[] = {{"/db//my%20doc/", {"db", "my doc"}, {"db", "my%20doc"}},
                                                       {"a%2Fb/c+d", {"a/b", "c+d"}, {"a%2Fb", "c+d"}}};
  for (const auto& [text, encoded, nonEncoded] : cases) {
    qz::Url url("http://h/old/path"), raw("http://h/old/path");
    url.setEncodedPath(text);
    raw.setNonEncodedPath(text);
    Segs out{"stale"};
    qz::Url::FromEncodedPath(text, out);
    EXPECT_EQ(std::tuple(url.pathSegments, out, raw.pathSegments), std::tuple(encoded, encoded, nonEncoded)) << text;
  }
}

// A parsed URL with credentials set as callers do: on the headers, or with a database on the query.
qz::Url Make(const char* text, const char* user = nullptr, const char* pw = "", const char* db = nullptr) {
  qz::Url u{std::string(text)};
  if (user && db)
    u.setCredentialsOnQueryParameter(user, pw, db);
  else if (user)
    u.setCredentialsOnHttpHeaders(user, pw);
  return u;
}

TEST(UrlRender, EncodedAndDisplayableForms) {
  // clang-format off
  const std::tuple<qz::Url, const char*, const char*> cases[] = {
    {qz::Url(), "://", "://"},
    {Make("http://h:8080/a%20b", "u ser", "p@ss:w"), "http://u%20ser:p%40ss%3Aw@h:8080/a%20b",
     "http://u%20ser:*******@h:8080/a%20b"},
    {Make("http://h", "", "p"), "http://h", "http://h"},
    {Make("https://db:443/x", "u s", "p&w=d", "ad min"), "https://db:443/x?user=u%20s&password=p%26w%3Dd&authdbname=ad%20min",
     "https://db:443/x?user=********&password=********&authdbname=ad%20min"},
    {Make("http://h", "u", "p", ""), "http://u:p@h", "http://u:*******@h"}, // no database: on the headers
    {Make("http://h?a=1", "u", "p", "db"), "http://h?a=1&user=u&password=p&authdbname=db",
     "http://h?a=1&user=********&password=********&authdbname=db"},
    {Make("http://h", "u", "", "db"), "http://h", "http://h"},
    {Make("http://h?client_secret=s&mypassword=x&pwd=y&PWD=z&Password=w&q=v+v"),
     "http://h?client_secret=s&mypassword=x&pwd=y&PWD=z&Password=w&q=v%20v",
     "http://h?client_secret=********&mypassword=********&pwd=********&PWD=z&Password=w&q=v%20v"},
    {Make("http://[::1]:1//a/"), "http://[::1]:1//a/", "http://[::1]:1//a/"},
  };
  // clang-format on
  for (const auto& [url, encoded, displayable] : cases)
    EXPECT_EQ(url.toEncodedUrl() + " " + url.toDisplayableUrl(), std::string(encoded) + " " + displayable);
}

} // namespace
