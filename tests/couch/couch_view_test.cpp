#include <HttpTools/couch/CouchView.h>

#include <HttpTools/couch/CouchView_p.h>
#include <HttpTools/couch/ViewResultStreamParser_p.h>
#include <HttpTools/frame/HttpToolsLib.h>
#include <HttpTools/http/HttpConnection.h>
#include <HttpTools/http/HttpHelpers.h>
#include <HttpTools/platform/qzJson.h>

#include "support/LogCapture.h"
#include "support/PouchDbTest.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

using qz::qzVariant;
using qz::couch::CouchConnectionParameters;

namespace {

struct Rows {
  std::map<std::string, std::pair<qzVariant, qzVariant>> byId;
  std::vector<std::string> ids; // in arrival order
  size_t acceptCount = SIZE_MAX;
  std::atomic<int> seen{0};
  static bool Take(const std::string& id, qzVariant& key, qzVariant& value, void* userData) {
    auto* self = static_cast<Rows*>(userData);
    ++self->seen;
    if (self->ids.size() >= self->acceptCount)
      return false;
    self->ids.push_back(id);
    self->byId[id] = {key, value};
    return true;
  }
};

// Documents whose strings hold the bytes the row cutter reacts to.
const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"d1", R"({"k":"alpha","v":1})"},
    {"d2", R"({"k":"}{ ][","v":"{{ \"quoted\" }} \"}\""})"},
    {"d3", R"({"k":"back\\slash\\","v":["\\","\\\""]})"},
    {"d4", R"({"k":["nested",{"x":[1,{"y":"]"}]}],"v":{"a":{"b":null}}})"},
    {"d5", R"({"k":"\u00e9t\u00e9","v":null})"},
};

struct ViewFetch {
  CouchConnectionParameters params;
  qz::http::HttpConnection connection{false};
  bool fetch(Rows& got, const std::string& db, const std::string& design, const std::string& view,
             const std::vector<std::string>* keys = nullptr, long limit = -1, unsigned retryMs = 0,
             const bool* cancel = nullptr) {
    return qz::couch::FetchCouchDbView(connection, params, db, design, view, keys, &Rows::Take, &got, limit, retryMs,
                                       cancel);
  }
};

class CouchViewOnPouchDb : public qztest::PouchDbTest, public ViewFetch {
protected:
  void SetUp() override {
    PouchDbTest::SetUp();
    params = server();
    ASSERT_EQ(s_server->request(
                  "PUT", "/" + db + "/_design/app",
                  R"({"views":{"by_k":{"map":"function(doc){ if (doc.k !== undefined) emit(doc.k, doc.v); }"}}})"),
              201);
    for (const auto& [id, body] : kDocs)
      ASSERT_EQ(s_server->request("PUT", "/" + db + "/" + id, body), 201);
    qz::qzLog::SetCategoryEnabled("couchdb", true);
  }
  void TearDown() override { qz::qzLog::SetCategoryEnabled("couchdb", false); }
};

} // namespace

// One connection for all cases: failures leave it usable.
TEST_F(CouchViewOnPouchDb, LimitsKeysAndFailuresWithTheirLogLines) {
  const std::vector<std::string> all = {"_design/app", "d1", "d2", "d3", "d4", "d5"}; // in id order
  const auto allDocs = [](int n) { return "Fetch " + std::to_string(n) + " doc(s) from view _design//_view/ in "; };
  const std::string byK = "Fetch 2 doc(s) from view _design/app/_view/by_k in ";
  const auto failed = [](std::string v) { return "Error while fetching view " + v + " of document app "; };
  const std::string missing =
      R"(Error while parsing result, missing 'id' entry in json {"key":"nope","error":"not_found"})";
  struct Case {
    std::string design, view;
    std::vector<std::string> keys; // none: no keys query
    long limit;
    size_t accept; // rows taken before refusing
    std::vector<std::string> ids;
    std::string log; // the line, or the start of the only line
  };
  const std::vector<Case> cases = {
      {"app", "by_k", {"alpha", "}{ ][", "back\\slash\\"}, -1, 2, {"d1", "d2"}, failed("by_k")},
      {"app", "nope", {}, -1, SIZE_MAX, {}, failed("nope")},
      {"", "", {"d1", "nope"}, -1, SIZE_MAX, {"d1"}, missing},
      {"", "", {}, -1, SIZE_MAX, all, allDocs(6)},
      {"", "", {}, 0, SIZE_MAX, {}, allDocs(0)},
      {"", "", {}, 2, SIZE_MAX, {"_design/app", "d1"}, allDocs(2)},
      {"", "", {}, 100, SIZE_MAX, all, allDocs(6)},
      {"", "", {"d3", "d1"}, -1, SIZE_MAX, {"d3", "d1"}, allDocs(2)},
      {"app", "by_k", {"}{ ][", "back\\slash\\"}, -1, SIZE_MAX, {"d2", "d3"}, byK}, // keys escaped in the body
  };
  for (const auto& c : cases) {
    qztest::LogCapture cap;
    Rows got;
    got.acceptCount = c.accept;
    const bool ok = c.log.starts_with("Fetch ");
    EXPECT_EQ(fetch(got, db, c.design, c.view, c.keys.empty() ? nullptr : &c.keys, c.limit), ok) << c.log;
    EXPECT_EQ(got.ids, c.ids) << c.log;
    if (c.log == byK) { // keys and values as the documents emit them, through the cutter's bytes
      EXPECT_EQ(got.byId["d2"], std::pair(qzVariant("}{ ]["), qzVariant("{{ \"quoted\" }} \"}\""))) << c.log;
      EXPECT_EQ(got.byId["d3"].second.toList().size(), 2u);
    }
    EXPECT_EQ(size_t(got.seen), c.ids.size() + (c.accept < SIZE_MAX)) << c.log; // nothing after a refusal
    EXPECT_TRUE(cap.hasPrefix(c.log)) << cap.dump();
    if (!c.log.starts_with("Error while parsing")) {
      EXPECT_EQ(cap.size(), 1u) << cap.dump();
    }
  }
}

// The in-process server for what a real one does not do on demand: stall or stream slowly, and
// show the request it received.
class CouchViewOnTestServer : public ::testing::Test, public ViewFetch {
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

  qztest::TestHttpServer m_http;
  std::atomic<int> m_delayMs{0};
};

TEST_F(CouchViewOnTestServer, CancelFromAnotherThreadStopsQuietly) {
  m_delayMs = 5;
  // The test server would otherwise gzip the body and hold it back until the end.
  connection.addCommonHeader("Accept-Encoding: identity");
  bool cancel = false;
  Rows got;
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && got.seen < 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic_ref<bool>(cancel).store(true);
  });
  qztest::LogCapture cap;
  EXPECT_FALSE(fetch(got, "db", "slow", "rows", nullptr, -1, 5000, &cancel));
  canceller.join();
  EXPECT_GE(got.ids.size(), 10u);
  EXPECT_LT(got.ids.size(), 1000u);
  EXPECT_EQ(cap.size(), 0u) << cap.dump();
}

TEST_F(CouchViewOnTestServer, TimeOutRetriesWithinItsBudgetAndSendsCredentials) {
  m_delayMs = 5000; // stalls until the client gives up
  params = CouchConnectionParameters(qz::Url("http://reader:secret@127.0.0.1:" + std::to_string(m_http.port())));
  auto& params = connection.editConnectionParameters();
  params.lowSpeedLimit = 1;
  params.lowSpeedTime = 1;
  {
    qztest::LogCapture cap;
    Rows got;
    EXPECT_FALSE(fetch(got, "db", "slow", "rows"));
    EXPECT_TRUE(connection.isLastCallTimedOut());
    EXPECT_EQ(m_http.requestCount(), 1u);
    EXPECT_EQ(m_http.lastRequest().header("Authorization"), "Basic cmVhZGVyOnNlY3JldA=="); // reader:secret
    EXPECT_EQ(cap.size(), 0u) << cap.dump();
  }
  m_http.resetCounters();
  qztest::LogCapture cap;
  Rows got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch(got, "db", "slow", "rows", nullptr, -1, 1500));
  EXPECT_GE(m_http.requestCount(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(cap.has("couchdb", "Timeout while fetching view rows of document slow")) << cap.dump();
}

// A PUT, then a keyed view whose POST is answered 307, then a plain view, all on one connection:
// the redirected POST sends the view's own keys again (the rewind reaches the view's body, not
// the finished PUT's), and the GET after it carries nothing of the POST.
[[gnu::noinline]] bool putThroughHelpers(qz::http::HttpConnection& c, const std::string& url) {
  return qz::http::HttpHelpers::HttpPut(c, qz::Url(url), std::string(64, 'p'), 200);
}

TEST_F(CouchViewOnTestServer, KeyedViewRedirectedAfterAPutOnTheSameConnection) {
  ASSERT_TRUE(putThroughHelpers(connection, m_http.url("/db/_all_docs")));
  const std::vector<std::string> keys{"a", "b"};
  Rows got;
  ASSERT_TRUE(fetch(got, "db", "moved", "v", &keys)) << connection.getLastErrorMsg();
  EXPECT_EQ(got.ids, (std::vector<std::string>{"a", "b"}));
  auto seen = m_http.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/db/_all_docs");
  EXPECT_EQ(seen.body, R"({"keys":["a","b"]})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  Rows plain;
  ASSERT_TRUE(fetch(plain, "db", "", "")) << connection.getLastErrorMsg();
  seen = m_http.lastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("Content-Type"), "");
  EXPECT_EQ(m_http.connectionCount(), 1u);
}
