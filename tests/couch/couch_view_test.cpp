#include <HttpTools/couch/CouchView.h>

#include <HttpTools/couch/CouchConnectionParameters.h>
#include <HttpTools/couch/CouchView_p.h>
#include <HttpTools/couch/ViewResultStreamParser_p.h>
#include <HttpTools/frame/HttpToolsLib.h>
#include <HttpTools/http/HttpConnection.h>
#include <HttpTools/http/HttpHelpers.h>
#include <HttpTools/platform/qzJson.h>

#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/ViewReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using qz::qzVariant;
using qz::couch::CouchConnectionParameters;
using qz::couch::ViewResultStreamParser;

namespace {

// The rows taken, "id key value|" each, keys and values as JSON.
struct Rows {
  std::string rows;
  std::atomic<int> seen{0};
  static bool Take(const std::string& id, qzVariant& key, qzVariant& value, void* userData) {
    auto* self = static_cast<Rows*>(userData);
    self->rows += id + " " + key.toString() + " " + value.toString() + "|";
    return ++self->seen, true;
  }
};
// Rows whose strings hold every byte the cutter reacts to, in key and value.
const std::vector<std::string> kRowTexts = {
    R"({"id":"plain","key":"a","value":1})",
    R"({"id":"braces{}","key":"}{","value":"{{{"})",
    R"({"id":"brackets","key":["]","[["],"value":{"x":"]]]"}})",
    R"({"id":"quote\"inside","key":"\"","value":"say \"hi\""})",
    R"({"id":"backslash-quote","key":"\\\"}","value":"\\\\"})",
    R"({"id":"nested","key":[1,[2,[3,{"k":[4]}]]],"value":{"a":{"b":{"c":[{"d":null}]}}}})",
    R"({"value":{"rev":"1-abc"},"key":null,"id":"members-in-another-order"})",
    R"({"id":"unicode\u00e9\u20ac","key":"\/slash","value":[-12.5e3,true,false]})",
};

// CouchDB's layout: a header line, rows separated by ",\r\n", a "\r\n]}" trailer. pouchdb-server's:
// all on one line, the rows array not necessarily last.
std::string layout(const std::vector<std::string>& rows, bool couch) {
  std::string s = "{\"total_rows\":" + std::to_string(rows.size()) + ",\"offset\":0,\"rows\":[" + (couch ? "\r\n" : "");
  for (size_t i = 0; i < rows.size(); ++i)
    s += (i ? (couch ? ",\r\n" : ",") : "") + rows[i];
  return s + (couch ? "\r\n]}\n" : "],\"update_seq\":\"7-g1AAAA{[\\\"x\\\"]}\"}");
}

const bool kNotCancelled = false;

} // namespace

TEST(CouchConnectionParameters, BuildFromDbUrlAndDerivedUrls) {
  const std::tuple<std::string, bool, std::string, std::string> cases[] = {
      // URL, ok, db, server URL when ok
      {"https://u:p@couch.example.com:6984/prefix/my%20db", true, "my db", "https://u:p@couch.example.com:6984/prefix"},
      {"http://127.0.0.1:5984", false, "", ""},
      {"/only/a/path", false, "path", ""}, // parses, but names no server
  };
  for (const auto& [url, ok, db, server] : cases) {
    CouchConnectionParameters params;
    std::string name = "stale";
    const bool built = CouchConnectionParameters::BuildFromDbUrl(&params, &name, url);
    EXPECT_EQ(std::tuple(built, name, built ? params.toEncodedUrl() : ""), std::tuple(ok, db, server)) << url;
  }
  const CouchConnectionParameters server(qz::Url("http://admin:pw@127.0.0.1:5984/couch?ignored=1"));
  const std::string db = "http://admin:pw@127.0.0.1:5984/couch/db";
  EXPECT_EQ(server.toDatabaseUrl("db", {{"include_docs", "true"}, {"key", "\"a b\""}}).toEncodedUrl(),
            db + "?include_docs=true&key=%22a%20b%22");
  EXPECT_EQ(server.toDocumentUrl("db", "a/b c", {}).toEncodedUrl(), db + "/a%2Fb%20c");
  EXPECT_EQ(server.toDesignDocumentUrl("db", "app", {}).toEncodedUrl(), db + "/_design/app");
  EXPECT_EQ(qz::couch::BuildViewUrl(server, "db", "", "", 0).toEncodedUrl(), db + "/_all_docs?limit=0");
  EXPECT_EQ(qz::couch::BuildViewUrl(server, "db", "app", "v", -1).toEncodedUrl(), db + "/_design/app/_view/v");
}

// Rows arriving in big chunks: only the partial row is kept between feeds.
TEST(ViewResultStreamParser, OnlyTheUnconsumedTailBuffered) {
  std::vector<std::string> rows;
  for (int i = 0; i < 5000; ++i)
    rows.push_back(R"({"value":{"text":"some {[ text ]}","n":)" + std::to_string(i) + R"(},"key":["k",)" +
                   std::to_string(i) + R"(],"id":"doc)" + std::to_string(i) + "\"}"); // members in any order
  const std::string text = layout(rows, true);
  const size_t chunk = 4096;
  Rows c;
  ViewResultStreamParser parser(&Rows::Take, &c, &kNotCancelled);
  for (size_t at = 0; at < text.size(); at += chunk) {
    ASSERT_TRUE(parser.feed(text.data() + at, std::min(chunk, text.size() - at)));
    // Only the partial row (at most one row plus its separator) is left after a feed.
    ASSERT_LE(parser.buffer().size(), rows.back().size() + 4);
    ASSERT_LT(parser.buffer().capacity(), 4 * chunk);
  }
  EXPECT_EQ(c.seen, 5000);
  EXPECT_TRUE(c.rows.ends_with("|doc4999 [\"k\",4999] {\"n\":4999,\"text\":\"some {[ text ]}\"}|"));
}

TEST(ViewResultStreamParser, RandomChunkingsOfMutatedInputsAgreeWithByteWiseRule) {
  std::mt19937 rng(20221107);
  // Noise, and both layouts with bytes replaced or a piece cut out: no rows where no row is cut.
  const std::string alphabet = "{}[]\"\\\\,:ab ";
  const std::string base = layout(kRowTexts, true) + layout(kRowTexts, false);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 3 == 0) { // noise
      for (size_t n = rng() % 301; n; --n)
        text += alphabet[rng() % alphabet.size()];
    } else { // a few bytes replaced, sometimes a piece cut out
      text = base;
      for (int m = int(rng() % 4); m; --m)
        text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
      if (round % 3 == 2)
        text.erase(rng() % text.size(), rng() % 40);
    }
    int32_t braces = 0, squares = 0;
    const std::vector<std::string> want = qztest::ReferenceCutViewRows(text, &braces, &squares);
    std::vector<std::string> got;
    ViewResultStreamParser parser(nullptr, nullptr, &kNotCancelled);
    parser.setRowTextFunction(
        [](const char* row, size_t length, void* out) {
          return static_cast<std::vector<std::string>*>(out)->emplace_back(row, length), true;
        },
        &got);
    size_t from = 0;
    for (size_t at = 1 + rng() % 7; at < text.size(); from = at, at += 1 + rng() % (round % 2 ? 7 : 97))
      ASSERT_TRUE(parser.feed(text.data() + from, at - from));
    ASSERT_TRUE(parser.feed(text.data() + from, text.size() - from));
    ASSERT_EQ(std::tuple(got, parser.braceCounter(), parser.squareBracketCounter()), std::tuple(want, braces, squares))
        << text;
    ASSERT_LE(parser.buffer().size(), text.size());
  }
}

TEST(ViewResultStreamParser, BadRowStopsWithItsLogLines) {
  const std::string missing = "Error while parsing result, missing '";
  // The row, the cancel flag (only reported in the "On error" line), the rows counted (not one that
  // is not json), the log lines ("" stands for the "On error" line).
  const std::tuple<std::string, bool, int64_t, std::vector<std::string>> cases[] = {
      {R"({"key":"nope","error":"not_found"})", false, 2, {"", missing + "id", missing + "value"}},
      {R"({"key":1,"value":2})", true, 2, {"", missing + "id"}},
      {R"({"other":{"id":1,"key":2,"value":3}})", false, 2, {"", missing + "id", missing + "key", missing + "value"}},
      {R"({"id":"a","key":1,"value":tru})", false, 1, {"Error while parsing result, invalid json"}},
  };
  for (const auto& [row, cancel, rowCount, log] : cases) {
    std::vector<std::string> want;
    for (const auto& l : log)
      want.push_back(l.empty() ? "On error BracketCounter 2, SquareBracketCounter 1, cancelflag " +
                                     std::to_string(int(cancel))
                               : l + (l.starts_with(missing) ? "' entry in json " : " ") + row);
    for (bool couch : {true, false}) {
      const std::string text = layout({kRowTexts[0], row, kRowTexts[1]}, couch);
      const size_t cut = text.find(row) + 5;
      qztest::LogCapture cap;
      Rows c;
      ViewResultStreamParser parser(&Rows::Take, &c, &cancel);
      EXPECT_FALSE(parser.feed(text.data(), cut) && parser.feed(text.data() + cut, text.size() - cut)) << row;
      EXPECT_EQ(std::tuple(c.seen.load(), parser.rowCount(), cap.texts()), std::tuple(1, rowCount, want));
      EXPECT_TRUE(cap.has("couchdb", want.back()));
    }
  }
}

// The in-process server for what a real one does not do on demand: stall or stream slowly, and
// show the request it received.
class CouchViewOnTestServer : public ::testing::Test {
protected:
  void SetUp() override {
    qz::initializeHttpTools(true, qz::http::HNRP_Whatever, qz::http::PP_NoProxy);
    // 1000 rows, one per write, each after m_delayMs.
    m_http.route("GET", "/db/_design/slow/_view/rows", [this](const httplib::Request&, httplib::Response& res) {
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/json", [this, n](size_t, httplib::DataSink& sink) {
        if (*n == 1000 || m_http.stopping()) {
          sink.write("\r\n]}", 4);
          sink.done();
          return true;
        }
        m_http.sleepUnlessStopping(m_delayMs);
        const std::string row = (*n ? ",\r\n" : "{\"total_rows\":1000,\"offset\":0,\"rows\":[\r\n") +
                                ("{\"id\":\"r" + std::to_string(*n)) + "\",\"key\":" + std::to_string(*n) +
                                ",\"value\":null}";
        ++*n;
        return sink.write(row.data(), row.size());
      });
    });
    m_http.route("POST", "/db/_design/moved/_view/v", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/db/_all_docs");
    });
    m_http.route("*", "/db/_all_docs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"rows":[{"id":"a","key":"a","value":1},{"id":"b","key":"b","value":2}]})",
                      "application/json");
    });
    ASSERT_TRUE(m_http.start()) << m_http.lastError();
    params = CouchConnectionParameters(qz::Url(m_http.baseUrl()));
  }
  void TearDown() override {
    connection.clearConnection(); // no kept-alive connection for the server to wait on
    m_http.stop();
    qz::terminateHttpTools();
  }

  bool fetch(Rows& got, const std::string& db, const std::string& design, const std::string& view,
             const std::vector<std::string>* keys = nullptr, long limit = -1, unsigned retryMs = 0,
             const bool* cancel = nullptr) {
    return qz::couch::FetchCouchDbView(connection, params, db, design, view, keys, &Rows::Take, &got, limit, retryMs,
                                       cancel);
  }

  CouchConnectionParameters params;
  qz::http::HttpConnection connection{false};
  qztest::TestHttpServer m_http;
  std::atomic<int> m_delayMs{0};
};

TEST_F(CouchViewOnTestServer, TimeOutRetriesWithinItsBudgetAndSendsCredentials) {
  m_delayMs = 5000; // stalls until the client gives up
  params = CouchConnectionParameters(qz::Url("http://reader:secret@127.0.0.1:" + std::to_string(m_http.port())));
  connection.editConnectionParameters().lowSpeedLimit = 1;
  connection.editConnectionParameters().lowSpeedTime = 1;
  for (unsigned retryMs : {0u, 1500u}) {
    m_http.resetCounters();
    qztest::LogCapture cap;
    Rows got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(got, "db", "slow", "rows", nullptr, -1, retryMs));
    EXPECT_TRUE(connection.isLastCallTimedOut());
    EXPECT_EQ(m_http.lastRequest().header("Authorization"), "Basic cmVhZGVyOnNlY3JldA=="); // reader:secret
    if (retryMs == 0) {
      EXPECT_EQ(m_http.requestCount(), 1u);
      EXPECT_EQ(cap.size(), 0u) << cap.dump();
    } else {
      EXPECT_GE(m_http.requestCount(), 2u);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(retryMs));
      EXPECT_TRUE(cap.has("couchdb", "Timeout while fetching view rows of document slow")) << cap.dump();
    }
  }
}

// A PUT, then a keyed view whose POST is answered 307, then a plain view, all on one connection:
// the redirected POST sends the view's own keys again (the rewind reaches the view's body, not
// the finished PUT's), and the GET after it carries nothing of the POST. Then a slow view that
// another thread cancels.
// Out of line: the PUT's body is gone from the stack once the view is asked for.
[[gnu::noinline]] bool putThroughHelpers(qz::http::HttpConnection& c, const std::string& url) {
  return qz::http::HttpHelpers::HttpPut(c, qz::Url(url), std::string(64, 'p'), 200);
}

TEST_F(CouchViewOnTestServer, KeyedViewRedirectedAfterAPutThenACancelOnTheSameConnection) {
  ASSERT_TRUE(putThroughHelpers(connection, m_http.url("/db/_all_docs")));
  const std::vector<std::string> keys{"a", "b"};
  auto last = [this] {
    const auto r = m_http.lastRequest();
    return std::vector<std::string>{r.method, r.path, r.body, r.header("Content-Type")};
  };
  Rows got, plain;
  ASSERT_TRUE(fetch(got, "db", "moved", "v", &keys)) << connection.getLastErrorMsg();
  EXPECT_EQ(got.rows, "a a 1|b b 2|");
  EXPECT_EQ(last(), (std::vector<std::string>{"POST", "/db/_all_docs", R"({"keys":["a","b"]})", "application/json"}));
  ASSERT_TRUE(fetch(plain, "db", "", "")) << connection.getLastErrorMsg();
  EXPECT_EQ(last(), (std::vector<std::string>{"GET", "/db/_all_docs", "", ""}));
  EXPECT_EQ(m_http.connectionCount(), 1u);

  m_delayMs = 5;
  // The test server would otherwise gzip the body and hold it back until the end.
  connection.addCommonHeader("Accept-Encoding: identity");
  bool cancel = false;
  Rows slow;
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && slow.seen < 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic_ref<bool>(cancel).store(true);
  });
  qztest::LogCapture cap;
  EXPECT_FALSE(fetch(slow, "db", "slow", "rows", nullptr, -1, 5000, &cancel));
  canceller.join();
  EXPECT_TRUE(slow.seen >= 10 && slow.seen < 1000) << slow.seen;
  EXPECT_EQ(cap.size(), 0u) << cap.dump(); // quietly
}
