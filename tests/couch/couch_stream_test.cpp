#include <HttpTools/couch/ChangesFeed.h>

#include <HttpTools/couch/ChangesFeedParser_p.h>
#include <HttpTools/couch/CouchConnectionParameters.h>
#include <HttpTools/couch/CouchDocuments.h>
#include <HttpTools/couch/CouchFind.h>
#include <HttpTools/couch/CouchView.h>
#include <HttpTools/couch/CouchView_p.h>
#include <HttpTools/couch/ViewResultStreamParser_p.h>
#include <HttpTools/frame/HttpToolsLib.h>
#include <HttpTools/http/HttpConnection.h>
#include <HttpTools/http/HttpConnectionPool.h>
#include <HttpTools/http/HttpHelpers.h>
#include <HttpTools/platform/qzJson.h>

#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/ViewReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>

// Options by designated initializers: the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using qz::qzVariant;
using qz::qzVariantMapImpl;
using namespace qz::couch;

namespace {

// Feeds `text` in pieces of `piece` bytes: "seq id revs... [deleted] [doc]|..." then "@last_seq".
std::string ParseInPieces(const std::string& text, size_t piece, std::string& error) {
  std::string out, last;
  ChangesFeedParser parser(
      [&](Change& c) {
        out += c.seq + " " + c.id;
        for (const auto& r : c.revs)
          out += " " + r;
        out += std::string(c.deleted ? " deleted" : "") + (c.doc.isNull() ? "" : " " + c.doc.toString()) + "|";
        return true;
      },
      [&](const std::string& seq) { last = seq; });
  for (size_t at = 0; at < text.size() && error.empty(); at += piece)
    if (!parser.feed(text.data() + at, std::min(piece, text.size() - at)))
      error = parser.error();
  return out + "@" + last;
}

// Every layout, seq form and fault, fed at every chunking.
TEST(ChangesFeedParser, LayoutsAndSeqsAtEveryChunkingAndMalformedFeedsStopIt) {
  const std::string a = R"({"seq":1,"id":"a","changes":[{"rev":"1-x"}]})";
  const std::string b = R"({"seq":2,"id":"b","changes":[{"rev":"2-y"}],"deleted":true})";
  const std::string c = R"({"seq":3,"id":"c","changes":[{"rev":"1-z"}],"doc":{"_id":"c","s":"}{ ][ \"q\" \\"}})";
  const std::string abc = R"(1 a 1-x|2 b 2-y deleted|3 c 1-z {"_id":"c","s":"}{ ][ \"q\" \\"}|@)";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // the feed, its changes, a part of the error
      {"{\"results\":[\r\n" + a + ",\r\n" + b + ",\r\n" + c + "\r\n],\r\n\"last_seq\":3,\"pending\":0}\n", abc + "3",
       ""},
      {"\n" + a + "\n\n\n" + b + "\n" + c + "\n\n" + R"({"last_seq":3})" + "\n", abc + "3", ""}, // with heartbeats
      {a + "\n" + b + "\n" + c + "\n", abc, ""}, // continuous, cut short
      {R"({"pending":0,"last_seq":3,"results":[)" + a + "," + b + "," + c + "]}", abc + "3", ""},
      {R"({"results":[{"seq":"12-g1AAAA\"x","id":"a","changes":[]},)"
       R"({"seq":[4,"abc"],"id":"b","changes":[]}],"last_seq":"13-g1AAAB"})",
       R"(12-g1AAAA"x a|[4,"abc"] b|@13-g1AAAB)", ""},
      {R"({"results":[{"id":"a","seq":12345678901234567890},{"seq":1.0e3,"id":"b"}],"last_seq":1e30})",
       "12345678901234567890 a|1.0e3 b|@1e30", ""},
      {"{\"seq\":9007199254740993,\"id\":\"a\",\"doc\":{\"seq\":1}}\n{\"last_seq\":9007199254740993}",
       R"(9007199254740993 a {"seq":1}|@9007199254740993)", ""},
      // Under seq_interval most rows have no seq: they are changes, not checkpoints.
      {R"({"results":[{"seq":null,"id":"a"},{"seq":"7-x","id":"b"}],"last_seq":"7-x"})", " a|7-x b|@7-x", ""},
      {"<html>proxy error</html>", "@", "unexpected byte"},
      {R"({"error":"not_found","reason":"missing"})", "@", "not_found: missing"},
      {R"({"results":[{"seq":1,"changes":[]}],"last_seq":1})", "@", "without id"},
      {R"({"results":[{"seq":1,"id":"a",}],"last_seq":1})", "@", "invalid json"},
      {R"({"results":]})", "@", "unbalanced"},
      {R"({"results":[],"last_seq":null})", "@", "null last_seq"},
  };
  for (const auto& [text, changes, error] : cases)
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), text.size()}) {
      std::string got;
      EXPECT_EQ(ParseInPieces(text, piece, got), changes) << "pieces of " << piece << ": " << text;
      EXPECT_TRUE(error.empty() ? got.empty() : got.find(error) != std::string::npos) << got;
    }
}

TEST(ChangesFeedParser, RefusedChangeStopsAndResetStartsOver) {
  int calls = 0;
  ChangesFeedParser parser([&](Change&) { return ++calls != 2; }, nullptr);
  const std::string feed = R"({"seq":1,"id":"a"}{"seq":2,"id":"b"}{"seq":3,"id":"c"})";
  const bool fed = parser.feed(feed.data(), feed.size());
  EXPECT_EQ(std::tuple(fed, parser.refused(), calls), std::tuple(false, true, 2));
  parser.reset();
  const std::string partial = R"({"seq":4,"id":"d","changes":[{"rev":)";
  EXPECT_TRUE(parser.feed(partial.data(), partial.size()) && parser.pendingBytes() > 0);
  parser.reset(); // the connection was cut: the partial change is dropped
  EXPECT_TRUE(parser.feed(feed.data() + 18, 18) && calls == 3) << calls;
}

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
    R"({"value":{"rev":"1-abc"},"key":"\u00e9\/","id":"members-in-another-order"})",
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

TEST(CouchConnectionParameters, BuildFromDbUrlAndDerivedUrls) {
  CouchConnectionParameters params;
  std::string name;
  ASSERT_TRUE(CouchConnectionParameters::BuildFromDbUrl(&params, &name, "https://u:p@h:6984/prefix/my%20db"));
  EXPECT_EQ(name + " " + params.toEncodedUrl(), "my db https://u:p@h:6984/prefix");
  EXPECT_FALSE(CouchConnectionParameters::BuildFromDbUrl(&params, &name, "http://127.0.0.1:5984")); // no database
  const CouchConnectionParameters server(qz::Url("http://admin:pw@127.0.0.1:5984/couch?ignored=1"));
  const std::string db = "http://admin:pw@127.0.0.1:5984/couch/db";
  EXPECT_EQ(server.toDatabaseUrl("db", {{"include_docs", "true"}, {"key", "\"a b\""}}).toEncodedUrl(),
            db + "?include_docs=true&key=%22a%20b%22");
  EXPECT_EQ(server.toDocumentUrl("db", "a/b c", {}).toEncodedUrl(), db + "/a%2Fb%20c");
  EXPECT_EQ(server.toDesignDocumentUrl("db", "app", {}).toEncodedUrl(), db + "/_design/app");
  EXPECT_EQ(qz::couch::BuildViewUrl(server, "db", "", "", 0).toEncodedUrl(), db + "/_all_docs?limit=0");
  EXPECT_EQ(qz::couch::BuildViewUrl(server, "db", "app", "v", -1).toEncodedUrl(), db + "/_design/app/_view/v");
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
    for (size_t at = 1 + rng() % 7; at < text.size(); from = at, at += 1 + rng() % (round % 2 ? 7 : 97)) {
      ASSERT_TRUE(parser.feed(text.data() + from, at - from));
      // Of well-formed rows only the partial one is kept after a feed.
      ASSERT_TRUE(text != base || parser.buffer().size() <= 100) << parser.buffer();
    }
    ASSERT_TRUE(parser.feed(text.data() + from, text.size() - from));
    ASSERT_EQ(std::tuple(got, parser.braceCounter(), parser.squareBracketCounter()), std::tuple(want, braces, squares))
        << text;
    ASSERT_LE(parser.buffer().size(), text.size());
  }
}

TEST(ViewResultStreamParser, BadRowStopsWithItsLogLines) {
  const std::string missing = "Error while parsing result, missing '";
  // The row, the rows counted (not one that is not json), the log lines ("" stands for the "On error" line).
  const std::tuple<std::string, int64_t, std::vector<std::string>> cases[] = {
      {R"({"key":"nope","error":"not_found"})", 2, {"", missing + "id", missing + "value"}},
      {R"({"other":{"id":1,"key":2,"value":3}})", 2, {"", missing + "id", missing + "key", missing + "value"}},
      {R"({"id":"a","key":1,"value":tru})", 1, {"Error while parsing result, invalid json"}},
  };
  for (const auto& [row, rowCount, log] : cases) {
    std::vector<std::string> want;
    for (const auto& l : log)
      want.push_back(l.empty() ? "On error BracketCounter 2, SquareBracketCounter 1, cancelflag 0"
                               : l + (l.starts_with(missing) ? "' entry in json " : " ") + row);
    for (bool couch : {true, false}) {
      const std::string text = layout({kRowTexts[0], row, kRowTexts[1]}, couch);
      const size_t cut = text.find(row) + 5;
      qztest::LogCapture cap;
      Rows c;
      ViewResultStreamParser parser(&Rows::Take, &c, &kNotCancelled);
      EXPECT_FALSE(parser.feed(text.data(), cut) && parser.feed(text.data() + cut, text.size() - cut)) << row;
      EXPECT_EQ(std::tuple(c.seen.load(), parser.rowCount(), cap.texts()), std::tuple(1, rowCount, want));
      EXPECT_TRUE(cap.has("couchdb", want.back()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Behaviours pouchdb-server cannot show, on the in-process server.

class CouchOnTestServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() { qz::initializeHttpTools(true, qz::http::HNRP_Whatever, qz::http::PP_NoProxy); }
  static void TearDownTestSuite() { qz::terminateHttpTools(); }

  void startServer() { ASSERT_TRUE(srv.start()) << srv.lastError(); }
  CouchConnectionParameters server() const { return CouchConnectionParameters(qz::Url(srv.baseUrl())); }
  static qzVariantMapImpl Json(const std::string& text) {
    qzVariantMapImpl m;
    qz::json::Json2Variant::Convert(text, m);
    return m;
  }
  static std::string Line(const std::string& seq, const std::string& id) {
    return R"({"seq":")" + seq + R"(","id":")" + id + R"(","changes":[{"rev":"1-a"}]})" + "\n";
  }
  // A view of 1000 rows, one per write, each after `delayMs`.
  void routeSlowView(int delayMs) {
    srv.route("GET", "/db/_design/slow/_view/rows", [this, delayMs](const httplib::Request&, httplib::Response& res) {
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/json", [this, n, delayMs](size_t, httplib::DataSink& sink) {
        if (*n == 1000 || srv.stopping()) {
          sink.write("\r\n]}", 4);
          sink.done();
          return true;
        }
        srv.sleepUnlessStopping(delayMs);
        const std::string row = std::string(*n ? ",\r\n" : "{\"rows\":[\r\n") + R"({"id":"r","key":1,"value":null})";
        ++*n;
        return sink.write(row.data(), row.size());
      });
    });
  }
  bool fetch(Rows& got, const CouchConnectionParameters& at, const std::string& design, const std::string& view,
             const std::vector<std::string>* keys = nullptr, unsigned retryMs = 0, const bool* cancel = nullptr) {
    return qz::couch::FetchCouchDbView(connection, at, "db", design, view, keys, &Rows::Take, &got, -1, retryMs,
                                       cancel);
  }

  qztest::TestHttpServer srv;
  qz::http::HttpConnectionPool pool;
  std::atomic<int> attempt{0};
  qz::http::HttpConnection connection{false}; // gone first: no kept-alive connection for the server to wait on
};

TEST_F(CouchOnTestServer, CutFeedAndHeartbeatSilenceReconnectFromTheCheckpoint) {
  // A selector feed: 429 asking for 1 s, 503 asking for a day (capped at backoffMaxMs); then a, b
  // (its seq null under seq_interval: the checkpoint stays at a's), half of c, and the connection
  // drops; then c and silence (no heartbeat); then d and heartbeats.
  srv.route("POST", "/db/_changes", [this](const httplib::Request&, httplib::Response& res) {
    const int n = ++attempt;
    if (n <= 2) {
      res.status = n == 1 ? 429 : 503;
      res.set_header("Retry-After", n == 1 ? "1" : "86400");
      return res.set_content(R"({"error":"too_many_requests","reason":"later"})", "application/json");
    }
    res.set_chunked_content_provider("application/json", [this, n](size_t, httplib::DataSink& sink) {
      const std::string out = n == 3
                                  ? Line("1-g1", "a") + R"({"seq":null,"id":"b"})" + "\n" + R"({"seq":"3-g1","id":"c)"
                                  : Line(n == 4 ? "3-g1" : "4-g1", n == 4 ? "c" : "d");
      sink.write(out.data(), out.size());
      while (n > 3 && srv.sleepUnlessStopping(100))
        if (n > 4)
          sink.write("\n", 1);
      return false;
    });
  });
  startServer();
  ChangesOptions o{.continuous = true, .heartbeatMs = 200, .selector = R"({"type":"x"})", .seqInterval = 2};
  o.backoffInitialMs = 10;
  o.backoffMaxMs = 1500;
  ChangesFeedListener feed(pool, server(), "db", o);
  std::string ids, error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(feed.run([&](const Change& c) { return ids += c.id, c.id != "d"; }, &error, nullptr)) << error;
  const auto took = std::chrono::steady_clock::now() - start; // Retry-After as asked, up to the cap
  EXPECT_TRUE(took >= std::chrono::milliseconds(2400) && took < std::chrono::seconds(10));
  // d was refused: not a checkpoint
  EXPECT_EQ(std::tuple(ids, feed.lastSeq(), feed.reconnectCount()), std::tuple("abcd", "3-g1", 4u));
  const std::string q = "/db/_changes?feed=continuous&since=", hb = "&heartbeat=200&seq_interval=2&filter=_selector";
  std::vector<std::string> targets;
  for (const auto& r : srv.requests())
    targets.push_back(r.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{q + "0" + hb, q + "0" + hb, q + "0" + hb, q + "1-g1" + hb, q + "3-g1" + hb}));
  EXPECT_EQ(Json(srv.lastRequest().body), Json(R"({"selector":{"type":"x"}})")); // sent again on each reconnect
}

TEST_F(CouchOnTestServer, ClientErrorsEndTheRunAndRetriesRunOut) {
  srv.route("GET", "/gone/_changes", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("Connection", "close"); // nothing kept alive for the server to wait on when it stops
    res.set_content(R"({"error":"not_found","reason":"Database does not exist."})", "application/json");
  });
  startServer();
  const ChangesOptions o{.backoffInitialMs = 10, .maxRetries = 2};
  std::string error;
  EXPECT_FALSE(ChangesFeedListener(pool, server(), "gone", o).run([](const Change&) { return true; }, &error));
  EXPECT_NE(error.find("not_found: Database does not exist."), std::string::npos) << error;
  EXPECT_EQ(srv.requestCount(), 1u); // not retried
  srv.stop();                        // nothing listens any more
  EXPECT_FALSE(ChangesFeedListener(pool, server(), "db", o).run([](const Change&) { return true; }, &error));
  EXPECT_NE(error.find("giving up after 3"), std::string::npos) << error;
}

TEST_F(CouchOnTestServer, StopAndCancelEndAQuietFollowOrAWaitPromptly) {
  // One change, then nothing at all: libcurl's own loop would look at the flags only once a second.
  srv.route("GET", "/db/_changes", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      const std::string first = Line("1-q", "a");
      sink.write(first.data(), first.size());
      while (srv.sleepUnlessStopping(50)) {
      }
      return false;
    });
  });
  srv.route("GET", "/slow/_changes", [this](const httplib::Request&, httplib::Response& res) {
    ++attempt;
    res.status = 429;
    res.set_header("Retry-After", "3600");
  });
  startServer();
  // Once one change (or answer) is in and the transfer has been quiet a while, `end` returns at once.
  auto promptly = [](const std::atomic<int>& seen, const std::function<void()>& end) {
    for (int i = 0; i < 1000 && seen.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(seen.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350)); // quiet: what is measured
    const auto t0 = std::chrono::steady_clock::now();
    end();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  };
  ChangesFeedListener feed(pool, server(), "db", {.continuous = true});
  std::atomic<int> seen{0};
  ASSERT_TRUE(feed.start([&](const Change&) { return ++seen, true; }));
  EXPECT_FALSE(feed.start([](const Change&) { return true; }));
  promptly(seen, [&] { feed.stop(); });
  EXPECT_EQ(std::tuple(feed.isRunning(), feed.lastRunOk(), feed.lastSeq()), std::tuple(false, true, "1-q"));

  bool cancel = false;
  std::atomic<bool> runOk{false};
  seen = 0;
  std::thread runner([&] { runOk = feed.run([&](const Change&) { return ++seen, true; }, nullptr, &cancel); });
  promptly(seen, [&] {
    std::atomic_ref<bool>(cancel).store(true);
    runner.join();
  });
  EXPECT_TRUE(runOk.load());

  // A wait of an hour for Retry-After (capped at ten minutes) ends too.
  ChangesFeedListener slow(pool, server(), "slow", {.backoffMaxMs = 600000});
  ASSERT_TRUE(slow.start([](const Change&) { return true; }));
  promptly(attempt, [&] { slow.stop(); });
  EXPECT_EQ(attempt.load(), 1);
}

TEST_F(CouchOnTestServer, UploaderRetriesBusyAnswersAndGetterAccountsForEveryId) {
  // Batches close at 3 documents or 100 bytes; the first answer is 429 asking for a 1 s pause,
  // the second 503, then each batch is answered per item, "locked" documents with 403.
  srv.route("POST", "/db/_bulk_docs", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = ++attempt;
    res.status = n == 1 ? 429 : n == 2 ? 503 : 201;
    if (n == 1)
      res.set_header("Retry-After", "1");
    std::string out;
    qzVariantMapImpl body = Json(req.body);
    for (const auto& d : body["docs"].toList()) {
      const std::string id = d.toMap().at("_id").toString();
      out += (out.empty() ? "[" : ",") + (id.starts_with("locked")
                                              ? R"({"id":")" + id + R"(","error":"forbidden","reason":"read only"})"
                                              : R"({"ok":true,"id":")" + id + R"(","rev":"1-a"})");
    }
    res.set_content(n <= 2 ? "" : out + "]", "application/json");
  });
  // The getter: a row, a missing id, a failed one, and no row at all for the last.
  srv.route("POST", "/db/_all_docs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rows":[{"key":"a","id":"a","value":{"rev":"1-x"},"doc":{"_id":"a"}},)"
                    R"({"key":"b","error":"not_found"},{"key":"c","error":"internal_error","reason":"boom"}]})",
                    "application/json");
  });
  startServer();
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  {
    DocumentUploader up(pool, server(), "db", 1, 3, 100);
    for (const char* id : {"a", "b", "locked-1", "c", "d"})
      ASSERT_TRUE(up.add(qzVariantMapImpl{{"_id", id}, {"n", 1}}));
    ASSERT_TRUE(up.add(qzVariantMapImpl{{"_id", "big"}, {"pad", std::string(150, 'x')}}));
    EXPECT_FALSE(up.flush(&error));
    EXPECT_EQ(std::tuple(error, up.uploaded()),
              std::tuple("1 document(s) not stored, first locked-1: forbidden: read only", 5u));
    EXPECT_EQ(up.failures(), (std::vector<std::pair<std::string, std::string>>{{"locked-1", "forbidden: read only"}}));
    EXPECT_FALSE(up.add(qzVariantMapImpl{{"x", std::numeric_limits<double>::quiet_NaN()}}));
  }
  // As Retry-After asked, and no more: the 503 is followed by the backoff's own short delay.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(took >= std::chrono::milliseconds(950) && took < std::chrono::milliseconds(1900));
  // The first batch three times (429, 503, stored), then {c, d} (the big one did not fit), then big alone.
  const std::string first = R"({"docs":[{"_id":"a","n":1},{"_id":"b","n":1},{"_id":"locked-1","n":1}]})";
  std::vector<std::string> bodies;
  for (const auto& r : srv.requests())
    bodies.push_back(r.body.size() > 150 ? "big" : r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{first, first, first, R"({"docs":[{"_id":"c","n":1},{"_id":"d","n":1}]})",
                                              "big"}));
  DocumentGetter getter(pool, server(), "db", 1);
  std::vector<std::string> got, missing;
  EXPECT_FALSE(getter.get(
      {"a", "b", "c", "d"}, [&](const std::string& id, qzVariant&) { got.push_back(id); }, &missing, &error, nullptr));
  EXPECT_EQ(std::tuple(got, missing), std::tuple(std::vector<std::string>{"a"}, std::vector<std::string>{"b"}));
  EXPECT_NE(error.find("c: internal_error: boom (and 1 more id(s) not read)"), std::string::npos) << error;
}

TEST_F(CouchOnTestServer, FindFollowsBookmarksUpToTheLimit) {
  srv.route("POST", "/db/_find", [](const httplib::Request& req, httplib::Response& res) {
    const qzVariantMapImpl q = Json(req.body);
    if (q.at("selector").toMap().count("bad")) {
      res.status = 400;
      return res.set_content(R"({"error":"invalid_operator","reason":"Invalid operator: $bad"})", "application/json");
    }
    const std::string from = q.count("bookmark") ? q.at("bookmark").toString() : "b0";
    const int page = from[1] - '0', limit = int(q.at("limit").toInt64());
    std::string docs;
    for (int i = page * 3; i < std::min(7, page * 3 + limit); ++i)
      docs += std::string(docs.empty() ? "" : ",") + R"({"_id":"d)" + std::to_string(i) + "\"}";
    res.set_content(R"({"docs":[)" + docs + R"(],"bookmark":"b)" + std::to_string(page + 1) + "\"}",
                    "application/json");
  });
  startServer();
  const std::pair<long, std::string> cases[] = {
      // limit; the ids, then the bookmark and limit of each request (never a skip)
      {-1, "d0d1d2d3d4d5d6 / -3 b1 3 b2 3 "},
      {5, "d0d1d2d3d4 / -3 b1 2 "},
      {6, "d0d1d2d3d4d5 / -3 b1 3 "},
      {0, " / "}, // nothing asked for, nothing sent
  };
  for (const auto& [limit, want] : cases) {
    srv.resetCounters();
    std::string ids, error;
    FindStats stats;
    EXPECT_TRUE(FindDocuments(
        pool, server(), "db", {.selector = R"({"n":{"$gt":0}})", .limit = limit, .pageSize = 3},
        [&](qzVariant& doc) { return ids += doc.toMap().at("_id").toString(), true; }, &stats, &error, nullptr))
        << error;
    ids += stats.pagedBySkip ? " by skip / " : " / ";
    for (const auto& req : srv.requests()) {
      const qzVariantMapImpl body = Json(req.body);
      ids += (body.count("skip") ? "skip " : "") +
             (body.count("bookmark") ? body.at("bookmark").toString() + " " : "-") + body.at("limit").toString() + " ";
    }
    EXPECT_EQ(ids, want) << limit;
  }
  std::string error, invalid; // refused by the server, and not sent at all
  EXPECT_FALSE(FindDocuments(
      pool, server(), "db", {.selector = R"({"bad":{"$bad":1}})"}, [](qzVariant&) { return true; }, nullptr, &error,
      nullptr));
  EXPECT_FALSE(FindDocuments(pool, server(), "db", {.selector = "[]"}, nullptr, nullptr, &invalid, nullptr));
  EXPECT_EQ(error + " / " + invalid,
            "_find in db: invalid_operator: Invalid operator: $bad / the selector is not a JSON object");
}

using CouchViewOnTestServer = CouchOnTestServer;

TEST_F(CouchViewOnTestServer, TimeOutRetriesWithinItsBudgetAndSendsCredentials) {
  routeSlowView(5000); // stalls until the client gives up
  startServer();
  const CouchConnectionParameters reader(qz::Url("http://reader:secret@127.0.0.1:" + std::to_string(srv.port())));
  connection.editConnectionParameters().lowSpeedLimit = 1;
  connection.editConnectionParameters().lowSpeedTime = 1;
  for (unsigned retryMs : {0u, 1500u}) {
    srv.resetCounters();
    qztest::LogCapture cap;
    Rows got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(got, reader, "slow", "rows", nullptr, retryMs));
    EXPECT_TRUE(connection.isLastCallTimedOut());
    EXPECT_EQ(srv.lastRequest().header("Authorization"), "Basic cmVhZGVyOnNlY3JldA=="); // reader:secret
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(retryMs));
    // Retried only with a budget, and only then logged.
    EXPECT_EQ(std::tuple(srv.requestCount() > 1, cap.size() > 0), std::tuple(retryMs > 0, retryMs > 0)) << cap.dump();
    EXPECT_TRUE(retryMs == 0 || cap.has("couchdb", "Timeout while fetching view rows of document slow"));
  }
}

// A PUT, then a keyed view whose POST is answered 307, then a plain view, all on one connection:
// the redirected POST sends the view's own keys again (the rewind reaches the view's body, not
// the finished PUT's), and the GET after it carries nothing of the POST. Then a slow view that
// another thread cancels. The PUT is out of line: its body is gone from the stack by then.
[[gnu::noinline]] bool putThroughHelpers(qz::http::HttpConnection& c, const std::string& url) {
  return qz::http::HttpHelpers::HttpPut(c, qz::Url(url), std::string(64, 'p'), 200);
}

TEST_F(CouchViewOnTestServer, KeyedViewRedirectedAfterAPutThenACancelOnTheSameConnection) {
  routeSlowView(5);
  srv.route("POST", "/db/_design/moved/_view/v", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/db/_all_docs");
  });
  srv.route("*", "/db/_all_docs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rows":[{"id":"a","key":"a","value":1},{"id":"b","key":"b","value":2}]})", "application/json");
  });
  startServer();
  ASSERT_TRUE(putThroughHelpers(connection, srv.url("/db/_all_docs")));
  const std::vector<std::string> keys{"a", "b"};
  auto last = [this] {
    const auto r = srv.lastRequest();
    return std::vector<std::string>{r.method, r.path, r.body, r.header("Content-Type")};
  };
  Rows got, plain;
  ASSERT_TRUE(fetch(got, server(), "moved", "v", &keys)) << connection.getLastErrorMsg();
  EXPECT_EQ(got.rows, "a a 1|b b 2|");
  EXPECT_EQ(last(), (std::vector<std::string>{"POST", "/db/_all_docs", R"({"keys":["a","b"]})", "application/json"}));
  ASSERT_TRUE(fetch(plain, server(), "", "")) << connection.getLastErrorMsg();
  EXPECT_EQ(last(), (std::vector<std::string>{"GET", "/db/_all_docs", "", ""}));
  EXPECT_EQ(srv.connectionCount(), 1u);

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
  EXPECT_FALSE(fetch(slow, server(), "slow", "rows", nullptr, 5000, &cancel));
  canceller.join();
  EXPECT_TRUE(slow.seen >= 10 && slow.seen < 1000) << slow.seen;
  EXPECT_EQ(cap.size(), 0u) << cap.dump(); // quietly
}

} // namespace
